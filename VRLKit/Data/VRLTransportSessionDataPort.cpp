/*
 * Passes data frames between a session and a delegate, in both directions. Sends go straight to
 * the session, while received frames go to whichever delegate is stored at that moment, read under
 * the mutex.
 */
#include "VRLKit/Data/VRLTransportSessionDataPort.h"

#include "VRLSdwan/Session/VRLTransportSession.h"

std::shared_ptr<VRLTransportSessionDataPort> VRLTransportSessionDataPort::create(
    std::shared_ptr<VRLTransportSession> session) {
    // Refusing null here lets the other methods use session_ unchecked.
    if (!session) return nullptr;
    return std::shared_ptr<VRLTransportSessionDataPort>(new VRLTransportSessionDataPort(std::move(session)));
}

void VRLTransportSessionDataPort::sendData(shared_const_buffer data, shared_const_buffer context, short seq) {
    session_->sendData(std::move(data), std::move(context), seq);
}

void VRLTransportSessionDataPort::sendData(shared_const_buffer data, shared_const_buffer context, short seq,
                                           long long to) {
    session_->sendData(std::move(data), std::move(context), seq, to);
}

void VRLTransportSessionDataPort::setDataDelegate(std::shared_ptr<VRLDataTransportDelegate> delegate) {
    // Read before the move below, which leaves `delegate` empty.
    const bool attach = static_cast<bool>(delegate);
    {
        vrl::LockGuard lk(mutex_);
        delegate_ = std::move(delegate);
    }
    // Attached after the delegate is stored, so the first frame finds its target, and outside the
    // lock, so the session may call back.
    session_->setDataDelegate(attach ? shared_from_this() : nullptr);
}

void VRLTransportSessionDataPort::didReceiveData(std::shared_ptr<VRLTransportSession>, shared_const_buffer payload,
                                                 shared_const_buffer context, short seq, long long uid) {
    // The copy keeps the target alive during the call, and calling it unlocked lets it change the
    // delegate from inside.
    std::shared_ptr<VRLDataTransportDelegate> target;
    {
        vrl::LockGuard lk(mutex_);
        target = delegate_;
    }
    if (target) target->didReceiveData(shared_from_this(), std::move(payload), std::move(context), seq, uid);
}

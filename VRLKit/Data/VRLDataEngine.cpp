/*
 * Carries data frames between the transport session and their local consumers. An outgoing frame
 * gets a sequence number, from one counter for broadcasts and another for unicasts, and goes to
 * the transport with its serialised context. An incoming frame is routed by the type in its
 * context: to a whiteboard on the main queue, to the registered raw handler, or to the delegate.
 * started_ gates both directions, and Start() attaches the engine to whichever transport is set by
 * then. mutex_ guards the shared pointers, maps and counters, and is released before frames are
 * sent or handed to a consumer.
 */
#include "VRLKit/Data/VRLDataEngine.h"

#include <chrono>
#include <thread>

#include "VRLKit/Data/VRLAbstractWhiteboard.h"
#include "VRLKit/Data/VRLPrintableHead.h"
#include "VRLKit/Data/VRLTransportSessionDataPort.h"
#include "VRLKit/Data/VRLWhiteboardCommand.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLLogText.h"
#include "VRLSdwan/Utils/VRLSampledLog.h"

namespace {

// The head of a frame for a debug line: printable, with control bytes escaped.
std::string logHead(const shared_const_buffer& data) {
    const std::string head = guessASCIIPrintableOrHexPrint(data.bytes(), data.size(), VRLDataEngine::kLogHeadBytes);
    return VRLLogText::escape(head, head.size());
}

}  // namespace

// The engine has to be owned by a shared pointer from the beginning, because Start() and
// registerWhiteboard() call shared_from_this().
std::shared_ptr<VRLDataEngine> VRLDataEngine::init() { return std::shared_ptr<VRLDataEngine>(new VRLDataEngine()); }

VRLDataEngine::~VRLDataEngine() = default;

void VRLDataEngine::Start() {
    if (started_.load()) return;
    {
        vrl::RecursiveLockGuard lk(mutex_);
        // Set before the engine becomes the transport's delegate, so a frame delivered at once
        // already passes the check in didReceiveData().
        started_.store(true);
        if (session_) session_->setDataDelegate(shared_from_this());
    }
}

void VRLDataEngine::Stop() {
    if (!started_.load()) return;
    {
        vrl::RecursiveLockGuard lk(mutex_);
        started_.store(false);
        // Whiteboards and the transport are let go, so after a new Start() both have to be set
        // again beforehand or registered anew. Raw handlers, the delegate and the sequence
        // counters are left as they are.
        whiteboards_.clear();
        session_.reset();
    }
}

void VRLDataEngine::setTransportSession(std::shared_ptr<VRLTransportSession> session) {
    setTransportSession(std::shared_ptr<VRLDataTransport>(VRLTransportSessionDataPort::create(std::move(session))));
}

void VRLDataEngine::setTransportSession(std::shared_ptr<VRLDataTransport> session) {
    vrl::RecursiveLockGuard lk(mutex_);
    // Only stores the transport; becoming its data delegate is left to Start(). With a null
    // transport, sends are still numbered and logged but go nowhere.
    session_ = std::move(session);
}

std::shared_ptr<VRLDataTransport> VRLDataEngine::transportSession() const {
    vrl::RecursiveLockGuard lk(mutex_);
    return session_;
}

void VRLDataEngine::setDelegate(std::shared_ptr<VRLDataEngineDelegate> delegate) {
    vrl::RecursiveLockGuard lk(mutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<VRLDataEngineDelegate> VRLDataEngine::delegate() const {
    vrl::RecursiveLockGuard lk(mutex_);
    return delegate_;
}

void VRLDataEngine::sendData(shared_const_buffer data, std::shared_ptr<VRLDataFrameContext> context) {
    if (!started_.load() || !context) return;
    // Held from taking the number to handing over the frame, so concurrent broadcasts reach the
    // transport in sequence order. mutex_ alone would not ensure that, as it is released in
    // between.
    vrl::LockGuard order(broadcastSendMutex_);
    short seq = 0;
    std::shared_ptr<VRLDataTransport> session;
    {
        vrl::RecursiveLockGuard lk(mutex_);
        // The number wraps in 16 bits: after 32767 comes -32768, so a plain comparison does not
        // tell which frame is newer.
        seq = static_cast<short>(++broadcastSeq_);
        session = session_;
    }
    VRL_LOGI("data engine send non-unicast data size %ld, seqid %d, type %d.", static_cast<long>(data.size()), seq,
             static_cast<int>(context->frameType));
    VRL_LOGD("data engine send non-unicast data seqid %d. head 600:%s", seq, logHead(data).c_str());
    if (session) session->sendData(data, context->toData(), seq);
}

void VRLDataEngine::waitUnicastSpacing() {
    // The caller holds unicastSendMutex_, which is what protects this flag and lastUnicastMs_. The
    // flag lets the first unicast go without a wait, whatever the clock reads.
    if (!unicastSent_) return;
    for (;;) {
        // Measured again after each sleep, so waking early only leads to another, shorter sleep.
        // If 5 ms have passed since the last unicast, the sleep is kUnicastSpacingMs - 5,
        // converted from kit clock time to a real wait.
        const int64_t elapsed = vrl::KitClock::steadyMs() - lastUnicastMs_;
        // A clock that went backwards causes no wait.
        if (elapsed < 0 || elapsed >= kUnicastSpacingMs) return;
        const auto remaining = std::chrono::milliseconds(kUnicastSpacingMs - elapsed);
        std::this_thread::sleep_for(vrl::KitClockWaitTraits::to_wait_duration(vrl::KitClock::duration(remaining)));
    }
}

void VRLDataEngine::sendData(shared_const_buffer data, std::shared_ptr<VRLDataFrameContext> context, long long to) {
    if (!started_.load() || !context) return;
    // Kept through the wait below, so unicast senders queue up and each may block its calling
    // thread for the spacing. Broadcasts use another mutex and are not delayed by it.
    vrl::LockGuard order(unicastSendMutex_);
    waitUnicastSpacing();
    short seq = 0;
    std::shared_ptr<VRLDataTransport> session;
    {
        vrl::RecursiveLockGuard lk(mutex_);
        seq = static_cast<short>(++unicastSeq_);
        session = session_;
    }
    VRL_LOGI("data engine send unicast data size %ld, seqid %d, to %lld, type %d. transport:%p",
             static_cast<long>(data.size()), seq, to, static_cast<int>(context->frameType),
             static_cast<void*>(session.get()));
    VRL_LOGD("data engine send unicast data seqid %d, to %lld. head 600:%s", seq, to, logHead(data).c_str());
    if (session) session->sendData(data, context->toData(), seq, to);
    // Taken after the handover, so the gap runs from the end of one send to the start of the next.
    // It is also updated when there was no transport.
    lastUnicastMs_ = vrl::KitClock::steadyMs();
    unicastSent_ = true;
}

// A command that does not serialise (its text passes the length field) has
// no wire form: nothing is sent rather than an empty frame.
void VRLDataEngine::sendCommand(std::shared_ptr<VRLAbstractWhiteboard>, std::shared_ptr<VRLWhiteboardCommand> command) {
    if (!command) return;
    // The whiteboard argument is not used, so the command must already carry its wbid; unlike
    // VRLAbstractWhiteboard::send(), nothing sets it here.
    const shared_const_buffer data = command->toData();
    if (data.empty()) return;
    sendData(data, std::make_shared<VRLDataFrameContext>(VRLDataFrameContext::kTypeWhiteboard));
}

void VRLDataEngine::sendCommand(std::shared_ptr<VRLAbstractWhiteboard>, std::shared_ptr<VRLWhiteboardCommand> command,
                                long long to) {
    if (!command) return;
    const shared_const_buffer data = command->toData();
    if (data.empty()) return;
    sendData(data, std::make_shared<VRLDataFrameContext>(VRLDataFrameContext::kTypeWhiteboard), to);
}

void VRLDataEngine::registerWhiteboard(std::shared_ptr<VRLAbstractWhiteboard> whiteboard, int id) {
    if (!whiteboard) return;
    {
        vrl::RecursiveLockGuard lk(mutex_);
        // The map owns the whiteboard until it is unregistered, replaced under the same id, or the
        // engine stops.
        whiteboards_[id] = whiteboard;
    }
    // A weak pointer, because the engine already owns the whiteboard and a strong one back would
    // keep both alive. Called after the lock is released, since setDelegate() takes the
    // whiteboard's own mutex.
    whiteboard->setDelegate(std::weak_ptr<VRLWhiteboardDelegate>(shared_from_this()));
}

void VRLDataEngine::unRegisterWhiteboard(std::shared_ptr<VRLAbstractWhiteboard> whiteboard, int id) {
    vrl::RecursiveLockGuard lk(mutex_);
    const auto it = whiteboards_.find(id);
    // The object is compared as well as the id, so a late unregistration cannot remove a
    // successor: if A and then B register under 7, unregistering A leaves B in place.
    if (it != whiteboards_.end() && it->second == whiteboard) whiteboards_.erase(it);
}

std::weak_ptr<OXDataRawRecvHandler> VRLDataEngine::registerHandler(std::shared_ptr<OXDataRawRecvHandler> handler,
                                                                   int type) {
    vrl::RecursiveLockGuard lk(mutex_);
    std::weak_ptr<OXDataRawRecvHandler>& slot = rawHandlers_[type];
    // Copied before the slot is overwritten, so that OXDataEngineDataHandler can mark the handler
    // it replaced as unregistered. It is empty on a type's first registration. Slots are weak, so
    // a handler's owner must keep it alive.
    std::weak_ptr<OXDataRawRecvHandler> before = slot;
    slot = handler;
    return before;
}

void VRLDataEngine::didReceiveData(std::shared_ptr<VRLDataTransport>, shared_const_buffer data,
                                   shared_const_buffer contextBytes, short seq, long long from) {
    // Drops frames the transport still delivers after Stop().
    if (!started_.load()) return;
    const auto context = VRLDataFrameContext::initWithData(contextBytes);
    if (!context) return;
    switch (context->frameType) {
        case VRLDataFrameContext::kTypeWhiteboard:
            receiveWhiteboardCommand(data, seq, from);
            break;
        case VRLDataFrameContext::kTypeVideoTransform:
            receiveVideoTransform(data, seq, from);
            break;
        case VRLDataFrameContext::kTypeMessage:
            VRL_LOG_SAMPLED(VRL_LOGW, "receive message data from:%lld but we don't handle it", from);
            break;
        case VRLDataFrameContext::kTypeAppCommand:
        case VRLDataFrameContext::kTypeAppData: {
            VRL_LOGI("received app command/data from %lld. size:%d, seqid:%d, type:%d", from,
                     static_cast<int>(data.size()), seq, static_cast<int>(context->frameType));
            // Called outside the lock: the call manager may send from its handler.
            const auto target = delegate();
            if (target) target->onDataReceived(data, context, from);
            break;
        }
        default:
            VRL_LOG_SAMPLED(VRL_LOGI, "receive data from:%lld with unknown type", from);
            break;
    }
}

void VRLDataEngine::receiveWhiteboardCommand(const shared_const_buffer& data, short seq, long long from) {
    const auto command = VRLWhiteboardCommand::initWithData(data);
    if (!command) {
        VRL_LOG_SAMPLED(VRL_LOGW, "received whiteboard command from %lld but parse data failed. size:%d,seqid:%d", from,
                        static_cast<int>(data.size()), seq);
        return;
    }
    // Set after parsing, so the sender is the one the transport reports, whatever the parsed
    // command held.
    command->sender = from;
    std::shared_ptr<VRLAbstractWhiteboard> whiteboard;
    {
        vrl::RecursiveLockGuard lk(mutex_);
        // Looked up with find(), so unknown ids arriving from other members do not add entries to
        // the map.
        const auto it = whiteboards_.find(command->wbid);
        if (it != whiteboards_.end()) whiteboard = it->second;
    }
    if (!whiteboard) {
        VRL_LOG_SAMPLED(VRL_LOGW,
                        "received whiteboard command from %lld but no valid whiteboard. wbid:%d,size:%d,seqid:%d", from,
                        command->wbid, static_cast<int>(data.size()), seq);
        return;
    }
    VRL_LOGI("received whiteboard command from %lld. wbid:%d, size:%d, seqid:%d", from, command->wbid,
             static_cast<int>(data.size()), seq);
    // The closure holds strong pointers, so the whiteboard stays alive until it runs. A command
    // already queued is therefore still delivered after the whiteboard is unregistered or the
    // engine stops.
    VRLDispatch::sharedInst().runAsyncOnMainQueue([whiteboard, command] { whiteboard->onReceiveCommand(command); });
}

void VRLDataEngine::receiveVideoTransform(const shared_const_buffer& data, short seq, long long from) {
    std::shared_ptr<OXDataRawRecvHandler> handler;
    {
        vrl::RecursiveLockGuard lk(mutex_);
        // The strong pointer keeps the handler alive for the whole call below, even if its owner
        // lets go meanwhile. An expired handler and an empty slot both give null here.
        handler = rawHandlers_[VRLDataFrameContext::kTypeVideoTransform].lock();
    }
    if (!handler) {
        VRL_LOG_SAMPLED(VRL_LOGW, "received video transform cmd but no-handler. from:%lld", from);
        return;
    }
    // Logged before the handler's sender check, so anybody's commands pass
    // here: sampled, and the head is printed only for the sampled one.
    VRL_LOG_SAMPLED(VRL_LOGI, "received video transform cmd from %lld. size:%d, seqid:%d", from,
                    static_cast<int>(data.size()), seq);
    VRL_LOG_SAMPLED(VRL_LOGD, "received video transform cmd from %lld:%s", from, logHead(data).c_str());
    // Outside the engine's lock: the handler (the video engine) takes its own
    // locks and may send, and a receipt must not order those behind ours.
    handler->onReceiveRawData(data, from);
}

/*
 * Routes signals between call control and the current VRLUdpSignal, and swaps that channel on init
 * and logout. Outgoing packets go through send, which queues call signals while there is no
 * channel and repeats them under loss; incoming ones reach receivedSignalPacket, which picks a
 * handler by category. Channel, handlers, keepers and early signals share mutex_, and methods
 * typically copy what they need under it and call the channel or handler after releasing it.
 * Keeper checks run on the dispatcher's serial queue, the keep-connect cycle and channel resets on
 * its main queue. The object must be owned by a shared pointer before init or any of the timers is
 * used.
 */
#include "VRLSdwan/Signal/VRLSignalManagerImpl.h"

#include <algorithm>

#include "VRLSdwan/Crypto/RelayAuthHandler.h"
#include "VRLSdwan/Utils/VRLAccount.h"
#include "VRLSdwan/Signal/VRLSignalPacket.h"
#include "VRLSdwan/Signal/VRLUdpSignal.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/NLock.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLLogText.h"
#include "VRLSdwan/Utils/VRLUtils.h"

VRLSignalManagerImpl::~VRLSignalManagerImpl() {
    VRL_LOGI("sigalmgr dtor.%p", static_cast<const void*>(this));
    releaseAllKeepers();
    if (udpSignal_) {
        udpSignal_->sendUnReg(1, "signalmgr close");
        udpSignal_->setDelegate(nullptr);
    }
}

struct VRLSignalManagerImpl::EarlySignal {
    // A copy of the packet, since the caller's object may be gone by the time init sends it.
    VRLSignalPacket packet;
    int64_t sentAtMs;
};

std::shared_ptr<VRLUdpSignal> VRLSignalManagerImpl::channel() {
    NLock lk(mutex_);
    // The returned copy keeps the channel alive for the caller even if init or onLogout replaces
    // it a moment later.
    return udpSignal_;
}

bool VRLSignalManagerImpl::is_inited() { return channel() != nullptr; }

bool VRLSignalManagerImpl::isConnected() {
    auto ch = channel();
    return ch && ch->registeredCount() > 0;
}

void VRLSignalManagerImpl::init(const RelayList& sessionRelays, const VRLAccount& account,
                                std::shared_ptr<VRLNetworkState> networkState,
                                std::unique_ptr<Corbalith::RelayAuthHandler>& handler) {
    auto self = shared_from_this();
    // The new channel gets its delegate and socket before it is published in udpSignal_, so no
    // other thread can pick up a half-prepared one.
    auto fresh = std::make_shared<VRLUdpSignal>(sessionRelays, account, std::move(networkState), handler);
    fresh->setDelegate(self);
    fresh->setupSocket();
    std::shared_ptr<VRLUdpSignal> old;
    std::vector<std::shared_ptr<EarlySignal>> early;
    // This loop form runs its body once with the lock held and releases it at the end, or on an
    // early return. Publishing the channel and taking the queue in the same step means a
    // concurrent send either lands in `early` or sees the new channel.
    for (NLock lk(mutex_); lk; lk.setUnlock()) {
        old = udpSignal_;
        udpSignal_ = fresh;
        early.swap(early_);
    }
    const int64_t now = vrl::KitClock::steadyMs();
    for (const auto& e : early) {
        // Signals that waited too long are dropped. The age is measured on the steady clock, so a
        // change of the wall time does not alter it.
        if (now - e->sentAtMs > VRLUdpSignal::kHoldUntilRegisteredMs) continue;
        VRL_LOGI("signal sent before the channel was set up goes now: type %d", static_cast<int>(e->packet.type));
        fresh->sendSignal(e->packet);
    }
    if (old) {
        auto keeper = std::make_shared<OldChannelKeeper>();
        keeper->channel = std::move(old);
        keeper->relayCount = sessionRelays.size();
        // The keeper has to be in keepers_ before the check is scheduled, because
        // scheduleKeeperCheck ignores one it does not find there.
        for (NLock lk(mutex_); lk; lk.setUnlock()) keepers_.push_back(keeper);
        scheduleKeeperCheck(keeper, 0);
    }
    VRL_LOGI("signal manager inited for account %lld. %p", static_cast<long long>(account.uid),
             static_cast<const void*>(this));
}

size_t VRLSignalManagerImpl::keptOldChannelsForTesting() {
    NLock lk(mutex_);
    return keepers_.size();
}

void VRLSignalManagerImpl::scheduleKeeperCheck(const std::shared_ptr<OldChannelKeeper>& keeper,
                                               unsigned long long delayMs) {
    std::weak_ptr<VRLSignalManagerImpl> weak = shared_from_this();
    auto& dispatch = VRLDispatch::sharedInst();
    // The lock covers both the search and the storing of the timer. releaseKeeper thus either
    // removes the keeper first, and nothing is armed, or finds the timer and cancels it; a check
    // that fires at once waits until the timer is stored.
    NLock lk(mutex_);
    // A keeper released meanwhile (logout) is not armed again.
    if (std::find(keepers_.begin(), keepers_.end(), keeper) == keepers_.end()) return;
    keeper->timer = dispatch.scheduleOnQueue(
        dispatch.SerialQ, [weak, keeper] { checkOldChannel(weak, keeper); }, delayMs);
}

void VRLSignalManagerImpl::checkOldChannel(const std::weak_ptr<VRLSignalManagerImpl>& weak,
                                           const std::shared_ptr<OldChannelKeeper>& keeper) {
    // The old channel holds the manager as its delegate, so the manager
    // lives as long as the keeper does.
    auto self = weak.lock();
    if (!self) return;
    const void* old = nullptr;
    for (NLock lk(self->mutex_); lk; lk.setUnlock()) {
        if (std::find(self->keepers_.begin(), self->keepers_.end(), keeper) == self->keepers_.end()) return;
        old = keeper->channel.get();
    }
    auto current = self->channel();
    // The first check runs at once with waits at 0 and each later one follows after a second, so
    // the 30th wait ends about 30 s after the replacement. The old channel then goes however few
    // relays have registered.
    if (keeper->waits == kOldChannelWaits) {
        if (current) {
            VRL_LOGI("After 30s, user %lld signal register cnt:%d, release old udp signal obj:%p",
                     static_cast<long long>(current->uid()), current->registeredCount(), old);
        }
        self->releaseKeeper(keeper);
        return;
    }
    const int n = static_cast<int>(keeper->relayCount);
    const int registered = current ? current->registeredCount() : 0;
    // Releases early once the new channel is registered well enough, or when there is no current
    // channel. With 8 relays 3 * n / 4 is 6, so 7 registrations suffice; with 6 relays it is 4, so
    // 5 do; with 4 relays all 4 are needed because of the minimum. An empty relay list releases at
    // the first check.
    if (!current || registered >= n || (registered > kOldChannelMinRegistered && registered > 3 * n / 4)) {
        self->releaseKeeper(keeper);
        return;
    }
    ++keeper->waits;
    self->scheduleKeeperCheck(keeper, kOldChannelWaitMs);
}

// Calling this twice for one keeper is harmless: the second call finds the channel and timer
// already moved out. `keeper` must not refer to an element of keepers_ itself, since the erase
// would overwrite it before its channel and timer are read.
void VRLSignalManagerImpl::releaseKeeper(const std::shared_ptr<OldChannelKeeper>& keeper) {
    std::shared_ptr<VRLUdpSignal> old;
    VRLTimerPtr timer;
    for (NLock lk(mutex_); lk; lk.setUnlock()) {
        keepers_.erase(std::remove(keepers_.begin(), keepers_.end(), keeper), keepers_.end());
        old = std::move(keeper->channel);
        timer = std::move(keeper->timer);
    }
    if (timer) timer->cancel();
    // May drop the last reference to this manager: nothing of it is used after.
    if (old) old->setDelegate(nullptr);
}

void VRLSignalManagerImpl::releaseAllKeepers() {
    std::vector<std::shared_ptr<OldChannelKeeper>> all;
    // Works on a copy because releaseKeeper erases from keepers_ on each call.
    for (NLock lk(mutex_); lk; lk.setUnlock()) all = keepers_;
    for (const auto& k : all) releaseKeeper(k);
}

bool VRLSignalManagerImpl::registerSignalHandler(std::shared_ptr<VRLSignalHandlerProtocol> handler,
                                                 VRLSignalCategory category) {
    NLock lk(mutex_);
    auto it = handlers_.find(category);
    if (it != handlers_.end()) {
        if (auto existing = it->second.lock()) {
            VRL_LOGW("another signal handler already existed: %p for category:%d",
                     static_cast<const void*>(existing.get()), static_cast<int>(category));
        }
    }
    // The newest handler wins and a live predecessor is only logged. The map holds it weakly, so
    // the caller has to keep it alive.
    handlers_[category] = handler;
    return true;
}

bool VRLSignalManagerImpl::unregisterSignalHandler(std::shared_ptr<VRLSignalHandlerProtocol> handler,
                                                   VRLSignalCategory category) {
    NLock lk(mutex_);
    auto it = handlers_.find(category);
    if (it == handlers_.end()) return false;
    auto existing = it->second.lock();
    // A live handler can be removed only by passing that same handler, so a late unregister from a
    // former owner leaves its successor in place. An expired entry may be removed by anyone.
    if (existing && existing != handler) return false;
    handlers_.erase(it);
    return true;
}

void VRLSignalManagerImpl::registerUdpSignalChannel() {
    std::shared_ptr<VRLUdpSignal> ch;
    for (NLock lk(mutex_); lk; lk.setUnlock()) {
        if (!udpSignal_) return;
        const int64_t now = vrl::KitClock::wallMs();
        // A call inside the spacing is dropped, not postponed: after one at 100000 ms, 104999 is
        // ignored and 105000 goes through. resetUdpSignalChannelIfBackground uses the same
        // timestamp, so a reset also holds back a registration and the reverse.
        if (now - lastRegisterTime_ < kRegisterSpacingMs) return;
        lastRegisterTime_ = now;
        ch = udpSignal_;
    }
    ch->registerUdpSignalChannel();
}

void VRLSignalManagerImpl::registerSignalChannel() {
    registerUdpSignalChannel();
    startRegisterUdpSignalChannelTimer();
}

void VRLSignalManagerImpl::startRegisterUdpSignalChannelTimer() {
    std::weak_ptr<VRLSignalManagerImpl> weak = shared_from_this();
    VRLDispatch::sharedInst().scheduleOnMainQueue(
        [weak] {
            auto self = weak.lock();
            // A second start while the cycle is on does nothing, which keeps repeated
            // registerSignalChannel calls from stacking up cycles.
            if (!self || self->registerTimerRunning_) return;
            self->registerTimerRunning_ = true;
            self->keepConnectStep(++self->keepConnectCycle_);
        },
        0);
}

void VRLSignalManagerImpl::startRegisterUdpSignalChannel() { keepConnectStep(keepConnectCycle_.load()); }

void VRLSignalManagerImpl::keepConnectStep(uint64_t cycle) {
    // Without a channel the step only arms the next one, so the cycle outlasts a logout and picks
    // up the channel of the next init.
    if (auto ch = channel()) ch->keepConnect(true);
    std::weak_ptr<VRLSignalManagerImpl> weak = shared_from_this();
    VRLDispatch::sharedInst().scheduleOnMainQueue(
        [weak, cycle] {
            auto self = weak.lock();
            // If cycle 3 is cancelled the counter becomes 4 and a new start makes it 5; the step
            // still armed for 3 sees the difference and ends.
            if (!self || self->keepConnectCycle_ != cycle) return;
            self->keepConnectDueMs_ = -1;
            if (self->registerTimerRunning_) self->keepConnectStep(cycle);
        },
        kKeepConnectMs);
    keepConnectDueMs_ = vrl::KitClock::steadyMs() + static_cast<int64_t>(kKeepConnectMs);
}

void VRLSignalManagerImpl::cancelRegisterUdpSignalChannelTimer() {
    std::weak_ptr<VRLSignalManagerImpl> weak = shared_from_this();
    VRLDispatch::sharedInst().runAsyncOnMainQueue([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->registerTimerRunning_ = false;
        // The armed step belongs to the cancelled cycle: it will end, not run.
        ++self->keepConnectCycle_;
        self->keepConnectDueMs_ = -1;
    });
}

void VRLSignalManagerImpl::sendSignal(VRLSignalPacket& packet) { send(packet, 0, false); }

void VRLSignalManagerImpl::sendCustomSignal(VRLSignalPacket& packet, long long toUid) { send(packet, toUid, true); }

void VRLSignalManagerImpl::send(VRLSignalPacket& packet, long long toUid, bool custom) {
    std::shared_ptr<VRLUdpSignal> ch;
    for (NLock lk(mutex_); lk; lk.setUnlock()) {
        // Only call signals are queued. Custom signals, and call signals beyond the queue's limit,
        // fall through to the warning below and are dropped.
        ch = udpSignal_;
        // Checked and kept in one step, so init cannot take the list between.
        if (!ch && !custom && early_.size() < VRLUdpSignal::kMaxHeldSignals) {
            early_.push_back(std::make_shared<EarlySignal>(EarlySignal{packet, vrl::KitClock::steadyMs()}));
            VRL_LOGI("signal channel not set up yet: the signal goes once it is");
            return;
        }
    }
    if (!ch) {
        if (custom) {
            VRL_LOGW("signal manager not inited (or logout). Cannot send custom signal to %lld", toUid);
        } else {
            VRL_LOGW("signal manager not inited (or logout). Cannot send signal");
        }
        return;
    }
    auto once = [&] { return custom ? ch->sendCustomSignal(packet, toUid) : ch->sendSignal(packet); };
    const bool reached = once();
    int threshold = kFailThreshold;
    const int loss = lossUp_.load();
    // A loss of 60 sends two copies and allows 18 failures, 90 sends three and allows 27, and the
    // initial -1 sends one and allows 9. The threshold grows with the copies so that repeating a
    // signal does not bring the restart closer.
    if (loss >= kSecondCopyLoss) {
        once();
        threshold = 2 * kFailThreshold;
        if (loss >= kThirdCopyLoss) {
            once();
            threshold = 3 * kFailThreshold;
        }
    }
    // Only the result of the first copy counts here; those of the repeats are ignored.
    if (!reached && ch->sendFailCount() >= threshold) {
        VRL_LOGW("Too many send fail: %d. Force restart udp signal for %lld", ch->sendFailCount(),
                 static_cast<long long>(ch->uid()));
        resetUdpSignalChannelIfBackground();
    }
}

void VRLSignalManagerImpl::resetUdpSignalChannelIfBackground() {
    auto self = shared_from_this();
    // The task holds the manager strongly, so it lives until the task has run. The channel is
    // looked up again there, as a logout may have come first.
    VRLDispatch::sharedInst().runAsyncOnMainQueue([self] {
        std::shared_ptr<VRLUdpSignal> ch;
        for (NLock lk(self->mutex_); lk; lk.setUnlock()) {
            if (!self->udpSignal_) return;
            const int64_t now = vrl::KitClock::wallMs();
            // When many sends fail in a row, this lets one restart through per spacing period and
            // ignores the others.
            if (now - self->lastRegisterTime_ < kRegisterSpacingMs) return;
            self->lastRegisterTime_ = now;
            ch = self->udpSignal_;
        }
        // The socket is set up anew before registering, so that the registration goes out on the
        // new one.
        ch->setupSocket();
        ch->registerUdpSignalChannel();
    });
}

void VRLSignalManagerImpl::printSignalChannelStatistics() {
    if (auto ch = channel()) ch->printStatistics();
}

void VRLSignalManagerImpl::onLogout() {
    // Letting the channels go may drop the last other reference.
    const auto keep = weak_from_this().lock();
    // Comes first because it needs the channel that is taken away below.
    printSignalChannelStatistics();
    releaseAllKeepers();
    std::shared_ptr<VRLUdpSignal> ch;
    for (NLock lk(mutex_); lk; lk.setUnlock()) {
        ch = udpSignal_;
        udpSignal_.reset();
        // Nothing of this account may leave with the next one's channel.
        early_.clear();
    }
    if (ch) {
        // Unregisters while the channel is still attached; clearing the delegate afterwards breaks
        // the mutual ownership between channel and manager.
        ch->sendUnReg(1, "user logout");
        ch->setDelegate(nullptr);
    }
    VRL_LOGI("SignalManager logout %p", static_cast<const void*>(this));
}

void VRLSignalManagerImpl::notifyRelayPubChange(const std::string& address, const std::string& key) {
    if (auto ch = channel()) ch->notifyRelayPubChange(address, key);
}

void VRLSignalManagerImpl::receivedSignalPacket(const VRLSignalPacket& packet) {
    VRL_LOGI("receivedSignal from:%lld, packet: %s. %p", static_cast<long long>(packet.from),
             VRLLogText::escape(packet.toString()).c_str(), static_cast<const void*>(this));
    std::shared_ptr<VRLSignalHandlerProtocol> handler;
    bool found = false;
    for (NLock lk(mutex_); lk; lk.setUnlock()) {
        auto it = handlers_.find(packet.category);
        if (it != handlers_.end()) {
            found = true;
            // Locking the weak pointer gives a strong reference that keeps the handler alive
            // during the call. That call is made after mutex_ is released, so a slow handler does
            // not block other users of the manager. `found` tells an expired handler from a
            // category nobody registered.
            handler = it->second.lock();
        }
    }
    if (!found) {
        VRL_LOGW("handler not existed for signal catetory:%d\n", static_cast<int>(packet.category));
        return;
    }
    if (!handler) {
        VRL_LOGW("handler expired for signal catetory:%d\n", static_cast<int>(packet.category));
        return;
    }
    // An exception from a handler ends here as a log line instead of passing into the channel code
    // that delivered the packet.
    try {
        handler->onReceivedSignalPacket(packet);
    } catch (const std::exception& e) {
        VRL_LOGW("signal handler %p handle received packet %s throws exception. %s",
                 static_cast<const void*>(handler.get()), VRLLogText::escape(packet.toString()).c_str(), e.what());
    } catch (...) {
        VRL_LOGW("signal handler %p handle received packet %s throws exception. %s",
                 static_cast<const void*>(handler.get()), VRLLogText::escape(packet.toString()).c_str(), "unknown");
    }
}

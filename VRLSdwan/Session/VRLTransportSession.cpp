/*
 * Ties one member's relay socket, metrix, media queues and delegates into a session that runs from
 * init to close. init needs a session already owned by a shared_ptr; it hooks up the delegates,
 * makes the outgoing queues and starts a timer tick that re-arms itself to drop stale queues,
 * report the layout and send keep-alives. A new participant list prunes the incoming queues, and
 * close takes everything down. mutex_ covers the incoming queues and the list, delegateMutex_ the
 * delegates, and timerMutex_ the arming of the timer; work on objects taken from them is mostly
 * done after unlocking.
 */
#include "VRLSdwan/Session/VRLTransportSession.h"

#include "VRLSdwan/Metrix/UILayoutReportTask.h"
#include "VRLSdwan/Metrix/VRLMetrix.h"
#include "VRLSdwan/Queue/VRLAudioQueueIn.h"
#include "VRLSdwan/Queue/VRLAudioQueueOut.h"
#include "VRLSdwan/Queue/VRLDataQueueIn.h"
#include "VRLSdwan/Queue/VRLDataQueueOut.h"
#include "VRLSdwan/Queue/VRLVideoQueueIn.h"
#include "VRLSdwan/Queue/VRLVideoQueueOut.h"
#include "VRLSdwan/Relay/UdpRelayInfo.h"
#include "VRLSdwan/Relay/VRLUdpSocket.h"
#include "VRLSdwan/Session/VRLUdpSocketSessionSocket.h"
#include "VRLSdwan/Utils/NLock.h"
#include "VRLSdwan/Utils/VRLDeviceInfo.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLRandom.h"
#include "VRLSdwan/icmp/VRLGatewayPinger.h"

namespace {
std::shared_ptr<VRLMetrix> makeMetrix(const std::shared_ptr<UdpRelayInfo>& relays, long long vuid, long long sid) {
    return VRLMetrix::initWithRelayList(relays, vuid, sid);
}

std::shared_ptr<VRLSessionSocket> makeSocket(const std::shared_ptr<VRLMetrix>& metrix,
                                             std::shared_ptr<UdpRelayInfo> relays,
                                             std::unique_ptr<Corbalith::RelayAuthHandler>& authHandler, long long vuid,
                                             long long sid, const std::shared_ptr<VRLNetworkState>& networkState,
                                             bool encrypt) {
    auto socket = VRLUdpSocket::initWithRelayList(metrix, std::move(relays), authHandler, vuid, sid, networkState,
                                                  encrypt);
    return std::make_shared<VRLUdpSocketSessionSocket>(std::move(socket), networkState);
}
}  // namespace

VRLTransportSession::VRLTransportSession(VRLTransportSessionType type, long long sessionId, long long vuid,
                                         RelayList relays, std::unique_ptr<Corbalith::RelayAuthHandler>& authHandler,
                                         int p2pEnabledRatio, std::shared_ptr<boost::asio::io_context> ioContext,
                                         std::shared_ptr<VRLNetworkState> networkState,
                                         std::shared_ptr<VRLUIApplication> uiApp, bool encrypt)
    : VRLTransportSession(type, sessionId, vuid, nullptr, nullptr, std::move(ioContext), std::move(uiApp)) {
    auto relaySet = std::make_shared<UdpRelayInfo>(std::move(relays), p2pEnabledRatio);
    // The metrix comes first because the socket is built with it. Both get the same UdpRelayInfo
    // object, so relaySet is moved away only in the second call.
    metrix_ = makeMetrix(relaySet, vuid, sessionId);
    socket_ = makeSocket(metrix_, std::move(relaySet), authHandler, vuid, sessionId, networkState, encrypt);
}

// ioContext must not be null, since the timer is built on it. The timer reads the member because
// the parameter has been moved from by then, so ioContext_ has to stay declared before timer_.
VRLTransportSession::VRLTransportSession(VRLTransportSessionType type, long long sessionId, long long vuid,
                                         std::shared_ptr<VRLMetrix> metrix, std::shared_ptr<VRLSessionSocket> socket,
                                         std::shared_ptr<boost::asio::io_context> ioContext,
                                         std::shared_ptr<VRLUIApplication> uiApp)
    : sessionType_(type),
      sessionId_(sessionId),
      vuid_(vuid),
      metrix_(std::move(metrix)),
      socket_(std::move(socket)),
      ioContext_(std::move(ioContext)),
      uiApp_(std::move(uiApp)),
      timer_(std::make_shared<vrl::SteadyTimer>(*ioContext_)) {
    audioQIns_.max_load_factor(1.0f);
    videoQIns_.max_load_factor(1.0f);
    dataQIns_.max_load_factor(1.0f);
}

VRLTransportSession::~VRLTransportSession() {
    VRL_LOGI("transport %p dtor", static_cast<void*>(this));
    // close clears started_, so a session closed by its owner is not closed again here. As this
    // path runs inside the destructor, close must not use shared_from_this, which would throw at
    // this point.
    if (started_) close();
    // A count of 1 means the session is the last holder; a higher one shows that something else
    // still keeps the metrix.
    VRL_LOGI("transport metrix :%p, use_cont:%d", static_cast<void*>(metrix_.get()),
             static_cast<int>(metrix_.use_count()));
}

// ---- lifecycle -----------------------------------------------------------

void VRLTransportSession::init() {
    // A second call while running changes nothing. After close the flag is false again, so init
    // would build new outgoing queues and start a new chain of ticks.
    if (started_) return;
    auto self = shared_from_this();
    if (socket_) socket_->setDelegate(self);
    if (metrix_) metrix_->setDelegate(std::weak_ptr<VRLMetrixDelegate>(self));
    audioQOut_ = std::make_shared<VRLAudioQueueOut>();
    audioQOut_->setMetrix(metrix_);
    VRL_LOGI("created %lld audioQOut:%p, transport:%p\n", vuid_, static_cast<void*>(audioQOut_.get()),
             static_cast<void*>(this));
    videoQOut_ = std::make_shared<VRLVideoQueueOut>();
    videoQOut_->setMetrix(metrix_);
    thumbQOut_ = std::make_shared<VRLVideoQueueOut>();
    thumbQOut_->setMetrix(metrix_);
    dataQOut_ = std::make_shared<VRLDataQueueOut>();
    dataQOut_->setMetrix(metrix_);
    // The for statement acts as a scoped lock: its body runs once with mutex_ held, and setUnlock
    // ends the loop.
    for (NLock lk(mutex_); lk; lk.setUnlock()) activeParticipants_.reset();
    inForeground_ = true;
    {
        vrl::LockGuard lk(delegateMutex_);
        uiLayoutReportTask_ = std::make_shared<UILayoutReportTask>(self);
    }
    // Set before arming, because armTick returns without a timer while started_ is false; the
    // other way round the session would never tick.
    started_ = true;
    armTick(kFirstTickMs);
}

void VRLTransportSession::armTick(int64_t delayMs) {
    vrl::LockGuard lk(timerMutex_);
    if (!started_) return;  // close ran meanwhile: the chain ends here
    timer_->expires_after(std::chrono::milliseconds(delayMs));
    waitForTick();
}

void VRLTransportSession::armNextTick(int64_t periodMs) {
    vrl::LockGuard lk(timerMutex_);
    if (!started_) return;
    // The cadence follows the last deadline, not the moment the tick's work
    // ended, so that work never stretches the period; a session that fell
    // behind ticks at once and keeps its cadence from there.
    const auto now = vrl::KitClock::now();
    // With a period of 100, a deadline of 1000 and work that ended at 1030, the next tick is due
    // at 1100, not 1130. Had the work ended at 1250, the tick would be due at once, at 1250, and
    // the one after it at 1350.
    auto next = timer_->expiry() + std::chrono::milliseconds(periodMs);
    if (next < now) next = now;
    timer_->expires_at(next);
    waitForTick();
}

// Callers hold timerMutex_ and have just set the expiry. The error code is ignored, so a cancelled
// wait reaches tick as well; tick then returns at once, because close clears started_ before it
// cancels.
void VRLTransportSession::waitForTick() {
    // The wait holds the session weakly: a session dropped after close is
    // never reached through its timer.
    timer_->async_wait([weak = weak_from_this()](const boost::system::error_code&) {
        if (auto self = weak.lock()) self->tick();
    });
}

void VRLTransportSession::tick() {
    if (!started_) return;
    dropUndeliveredQueues();
    getUILayoutAndReport();
    // Drawn anew each tick, so the two calls come at irregular distances. A mask of n low bits
    // lets them through once in 2^n ticks on average: 7, for instance, would mean one tick in 8.
    if ((vrl::Random::u32() & kBackoffCheckMask) == 0) {
        checkLastSendData();
        startPinger();
    }
    sendKeepAliveIfIdle();
    // Only an early way out when close ran during the work above. The check that counts is the one
    // armNextTick makes under timerMutex_.
    if (!started_) return;
    armNextTick(VRLDeviceInfo::sharedInst().isLowEndDevice() ? kTickLowEndMs : kTickMs);
}

void VRLTransportSession::sendKeepAliveIfIdle() {
    // Without a metrix, last is 0 and idle becomes the whole server time, so the idle test does
    // not hold the keep-alive back.
    const long long last = metrix_ ? metrix_->lastReceiveTimestamp() : 0;
    const int64_t idle = vrl::KitClock::serverMs() - last;
    bool send = idle > kIdleKeepAliveMs;
    // A second, separate threshold for an unmuted member while few microphones are open. It
    // includes its limit, whereas the test above needs idle to be past kIdleKeepAliveMs.
    if (!send && metrix_)
        send = metrix_->micOpenCount.load() <= kOpenMicMembers && idle >= kOpenMicKeepAliveMs && !muted_;
    if (!send) return;
    VRLUdpMessage keepAlive = makeMessage(VRLUdpMessageTypeKeepAlive, 0, shared_const_buffer::EMPTY());
    this->send(keepAlive);
}

void VRLTransportSession::close() {
    // Cleared before timerMutex_ is taken below. An arming that got the lock first has its wait
    // cancelled, and one that gets it later sees false and arms nothing, so no tick chain outlives
    // close.
    started_ = false;
    if (socket_) socket_->stopUdpSocket();
    {
        vrl::LockGuard lk(timerMutex_);
        timer_->cancel();
    }
    VRL_LOGI("transport %lld closed. %p", vuid_, static_cast<void*>(this));
    // Moved out under the lock but closed further down, when no lock of the session is held, so
    // closing it cannot block on delegateMutex_ held by this same thread.
    std::shared_ptr<UILayoutReportTask> task;
    {
        vrl::LockGuard lk(delegateMutex_);
        audioDelegate_.reset();
        videoDelegate_.reset();
        dataDelegate_.reset();
        delegate_.reset();
        task = std::move(uiLayoutReportTask_);
    }
    // Data queues need an explicit stop, which is made after mutex_ is released. These copies keep
    // them alive once the map is cleared.
    std::vector<std::shared_ptr<VRLDataQueueIn>> dataQueues;
    for (NLock lk(mutex_); lk; lk.setUnlock()) {
        for (auto& kv : dataQIns_) dataQueues.push_back(kv.second);
        audioQIns_.clear();
        videoQIns_.clear();
        dataQIns_.clear();
        activeParticipants_.reset();
    }
    for (auto& q : dataQueues) q->stop();
    {
        // The messages kept for resending go together with their counters, so a count never
        // outlives the message it belongs to.
        vrl::LockGuard lk(lastDataMutex_);
        lastDataUmsg_.reset();
        lastDataResendTimes_ = 0;
        lastUnicastDataUmsg_.reset();
        lastUnicastDataResendTimes_ = 0;
    }
    if (task) task->close();
    if (socket_) socket_->setDelegate(nullptr);
    if (metrix_) {
        metrix_->setDelegate(std::weak_ptr<VRLMetrixDelegate>());
        metrix_->setActiveParticipants(nullptr);
    }
    if (socket_) socket_->setActiveParticipants(nullptr);
    closePinger();
}

// ---- delegates -------------------------------------------------------------

void VRLTransportSession::setAudioDelegate(std::shared_ptr<VRLTransportSessionAudioDelegate> d) {
    vrl::LockGuard lk(delegateMutex_);
    audioDelegate_ = std::move(d);
}
void VRLTransportSession::setVideoDelegate(std::shared_ptr<VRLTransportSessionVideoDelegate> d) {
    vrl::LockGuard lk(delegateMutex_);
    videoDelegate_ = std::move(d);
}
void VRLTransportSession::setDataDelegate(std::shared_ptr<VRLTransportSessionDataDelegate> d) {
    vrl::LockGuard lk(delegateMutex_);
    dataDelegate_ = std::move(d);
}
void VRLTransportSession::setDelegate(std::shared_ptr<VRLTransportSessionDelegate> d) {
    vrl::LockGuard lk(delegateMutex_);
    delegate_ = std::move(d);
}
// The getters return a shared_ptr copy. The caller uses the delegate with the lock released, and
// the object stays alive even if close resets the member in the meantime.
std::shared_ptr<VRLTransportSessionAudioDelegate> VRLTransportSession::audioDelegate() const {
    vrl::LockGuard lk(delegateMutex_);
    return audioDelegate_;
}
std::shared_ptr<VRLTransportSessionVideoDelegate> VRLTransportSession::videoDelegate() const {
    vrl::LockGuard lk(delegateMutex_);
    return videoDelegate_;
}
std::shared_ptr<VRLTransportSessionDataDelegate> VRLTransportSession::dataDelegate() const {
    vrl::LockGuard lk(delegateMutex_);
    return dataDelegate_;
}
std::shared_ptr<VRLTransportSessionDelegate> VRLTransportSession::delegate() const {
    vrl::LockGuard lk(delegateMutex_);
    return delegate_;
}
// Shares the delegates' mutex, but close leaves the capacity in place.
void VRLTransportSession::setDecoderCapacity(std::shared_ptr<OXVideoDecoderCapacity> c) {
    vrl::LockGuard lk(delegateMutex_);
    decoderCapacity_ = std::move(c);
}
std::shared_ptr<OXVideoDecoderCapacity> VRLTransportSession::decoderCapacity() const {
    vrl::LockGuard lk(delegateMutex_);
    return decoderCapacity_;
}

// ---- events ------------------------------------------------------------------

void VRLTransportSession::reachabilityChanged() {
    auto self = shared_from_this();
    auto video = videoDelegate();
    if (socket_ && socket_->networkReachable() && video) {
        video->askForIFrameFrom(self, 0, false, nullptr);
        video->askForIFrameFrom(self, 0, true, nullptr);
    }
    // Done whether or not the network is reachable: a restarted pinger can pick its target from
    // the addresses of the network now in use.
    closePinger();
    startPinger();
}

// Takes over a new member list and drops the incoming queues of senders not on it: with queues of
// 1, 2 and 3 and a list of 1 and 3, those of 2 go. A null or empty list is stored and handed to
// the receive budget, but the early return then leaves the queues, the metrix and the socket as
// they were, and dropUndeliveredQueues takes over the clearing.
void VRLTransportSession::setActiveParticipants(std::shared_ptr<const ParticipantMap> participants) {
    // Released outside the lock: a queue's destruction cancels its timers.
    std::vector<std::shared_ptr<void>> removed;
    std::vector<std::shared_ptr<VRLDataQueueIn>> stopped;
    for (NLock lk(mutex_); lk; lk.setUnlock()) {
        activeParticipants_ = participants;
        // The queues' reassembly shares follow the list from here on.
        receiveBudget_->setParticipants(participants);
        if (!participants || participants->empty()) return;
        auto prune = [&](auto& map) {
            for (auto it = map.begin(); it != map.end();) {
                if (participants->count(it->first) == 0) {
                    removed.push_back(it->second);
                    it = map.erase(it);
                } else {
                    ++it;
                }
            }
        };
        prune(videoQIns_);
        prune(audioQIns_);
        // Gathered before pruning, while the map still has them: removed holds plain void
        // pointers, through which stop could not be called.
        for (auto& kv : dataQIns_)
            if (participants->count(kv.first) == 0) stopped.push_back(kv.second);
        prune(dataQIns_);
    }
    for (auto& q : stopped) q->stop();
    // Frees the video and audio queues unless someone else holds them. The data queues live on in
    // stopped until the function returns.
    removed.clear();
    if (metrix_) metrix_->setActiveParticipants(participants);
    if (socket_) socket_->setActiveParticipants(participants);
}

void VRLTransportSession::dropUndeliveredQueues() {
    // Any sender id gets queues before the list: what invented ids send never
    // completes (or completes once, for a tiny frame), and their queues would
    // keep its bytes and the places of members that come later until the list
    // arrives. What a queue delivered earlier buys it nothing once it is quiet.
    const int64_t now = vrl::KitClock::steadyMs();
    // Both times must come from the steady clock. If the limit were 5000, a queue that last
    // delivered at 10000 would stay at 14999 and go at 15000.
    auto undelivered = [now](const auto& q) { return now - q->lastDeliveryMs() >= kUndeliveredQueueMs; };
    // Released outside the lock: a queue's destruction cancels its timers.
    std::vector<std::shared_ptr<void>> removed;
    std::vector<std::shared_ptr<VRLDataQueueIn>> stopped;
    for (NLock lk(mutex_); lk; lk.setUnlock()) {
        // Once a list with members is there, membership alone decides, and setActiveParticipants
        // does the pruning.
        if (activeParticipants_ && !activeParticipants_->empty()) return;
        // One loop for three map types. alsoKeep can spare a quiet queue, and onDrop sees the
        // typed pointer before it is stored as void and erased, which is how data queues get into
        // stopped.
        auto drop = [&](auto& map, auto&& alsoKeep, auto&& onDrop) {
            for (auto it = map.begin(); it != map.end();) {
                if (undelivered(it->second) && !alsoKeep(*it->second)) {
                    onDrop(it->second);
                    removed.push_back(it->second);
                    it = map.erase(it);
                } else {
                    ++it;
                }
            }
        };
        auto keepNone = [](const auto&) { return false; };
        auto nothing = [](const auto&) {};
        // A video queue the layout switched off takes nothing, so delivers
        // nothing; dropping it would only bring a key-frame request with the
        // sender's next packet.
        drop(videoQIns_, [](const VRLVideoQueueIn& q) { return q.videoRequestMode() == VRLVideoQueueIn::kModeNone; },
             nothing);
        drop(audioQIns_, keepNone, nothing);
        drop(dataQIns_, keepNone, [&](const std::shared_ptr<VRLDataQueueIn>& q) { stopped.push_back(q); });
    }
    for (auto& q : stopped) q->stop();
    removed.clear();
}

void VRLTransportSession::onEvent(VRLDeviceStatusEvent event, long long uid) {
    // This event ends here on every path: it goes to the video delegate with the member's info, or
    // is logged when the member, the info or the delegate is absent. The general delegate hears of
    // the other events only.
    if (event == VRLDeviceStatusEventUIOfMeChanged) {
        auto member = metrix_ ? metrix_->getMemberMetrixOf(uid) : nullptr;
        if (!member) {
            VRL_LOGW("cannot find memberui of %lld", uid);
            return;
        }
        auto info = member->getOrRefreshLastMemberUIOfMe(vuid_);
        auto video = videoDelegate();
        if (info && video)
            video->memberUIOfMeInfoChanged(shared_from_this(), uid, info);
        else
            VRL_LOGW("memberui not callback. info: %p, videoDelegate:%p", static_cast<void*>(info.get()),
                     static_cast<void*>(video.get()));
        return;
    }
    if (auto d = delegate()) d->sessionOnEvent(shared_from_this(), event, uid);
}

// ---- the gateway pinger ------------------------------------------------------

void VRLTransportSession::startPinger() {
    // Both callbacks hold the session weakly, so a running pinger does not keep it alive. The
    // first returns an empty target once the session is gone, and the second turns false after
    // close, which clears both started_ and the delegate.
    std::weak_ptr<VRLTransportSession> weak = weak_from_this();
    vrl_pinger::startPinger(
        ioContext_,
        [weak]() -> std::string {
            auto self = weak.lock();
            if (!self || !self->socket_) return std::string();
            std::vector<std::string> hosts;
            if (auto relays = self->socket_->relays()) {
                // Cuts at the last colon, so "host:port" gives "host" and a host with colons of
                // its own keeps them. Without a colon, rfind returns npos and the whole text is
                // taken.
                for (const auto& r : relays->srv_udp_relay_list) hosts.push_back(r.first.substr(0, r.first.rfind(':')));
            }
            return vrl_pinger::chooseTarget(self->socket_->localAddress(), self->socket_->gatewayAddress(), hosts);
        },
        [weak] {
            auto self = weak.lock();
            return self && self->started_ && self->delegate() != nullptr;
        });
}
void VRLTransportSession::closePinger() { vrl_pinger::closePinger(ioContext_.get()); }
// Reads whichever pinger is current, with no check that this session started it. -1 means there is
// none, which keeps that case apart from a measured loss of 0.
int VRLTransportSession::localLoss() const {
    auto p = vrl_pinger::current();
    return p ? p->localLoss() : -1;
}
int VRLTransportSession::localRtt() const {
    auto p = vrl_pinger::current();
    return p ? p->localRtt() : -1;
}

// The call state machine: its structure and the work done when the call
// enters or leaves a state.
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "VRLKit/Call/Ports/VRLCallAudioPort.h"
#include "VRLKit/Call/StateMachine/VRLEvent.h"
#include "VRLKit/Call/StateMachine/VRLState.h"
#include "VRLKit/Call/StateMachine/VRLStateMachine.h"
#include "VRLKit/Call/StateMachine/VRLTransition.h"
#include "VRLKit/Call/VRLCallInfo.h"
#include "VRLKit/Call/VRLCallManager.h"
#include "VRLKit/Call/VRLCallSignal.h"
#include "VRLKit/Call/VRLCallStates.h"
#include "VRLKit/Call/VRLCallTypes.h"
#include "VRLKit/CallQuality/CorP2PInfo.h"
#include "VRLKit/CallQuality/VRLCallQuality.h"
#include "VRLKit/CallQuality/VRLRealTimeReport.h"
#include "VRLKit/Data/VRLDataEngine.h"
#include "VRLSdwan/Core/VRLSdwan.h"
#include "VRLSdwan/Login/VRLLoginManager.h"
#include "VRLSdwan/Login/VRLProcessLogins.h"
#include "VRLSdwan/Session/VRLTransportSession.h"
#include "VRLSdwan/Signal/VRLSignalManager.h"
#include "VRLSdwan/Signal/VRLSignalPacket.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

// A state or event callback that runs `work` on the manager while it lives.
template <typename Target, typename Work>
auto bound(const std::weak_ptr<VRLCallManager>& weak, Work work) {
    // The machine's callbacks hold the manager weakly: the manager keeps the machine in
    // `stateMachine`, so a strong pointer here would tie the two in a cycle. The lock also keeps
    // the manager alive while `work` runs. `Target` selects the state or the event signature; the
    // state or event itself is not passed on.
    return [weak, work](std::shared_ptr<Target>, std::shared_ptr<VRLTransition> t) {
        if (const auto self = weak.lock()) work(*self, t);
    };
}

// A missing transition or destination counts as not leading to InCall, so the exit handlers then
// take the path that stops the video.
bool leadsToInCall(const std::shared_ptr<VRLTransition>& t) {
    const auto to = t ? t->getDestinationState() : nullptr;
    return to && to->name == VRLCallStateIncall;
}

}  // namespace

// Builds the machine in a fixed order: fresh call record, states and events, their callbacks, then
// publication and activation. The manager must already be owned by a shared_ptr, since
// shared_from_this() throws otherwise, so this cannot run from its constructor.
void VRLCallManager::setupStateMachine() {
    auto self = shared_from_this();
    const auto machine = VRLStateMachine::init();
    callInfo = std::make_shared<VRLCallInfo>();
    auto parts = VRLCallStateMachineParts::make();
    const std::weak_ptr<VRLCallManager> weak = self;
    using T = std::shared_ptr<VRLTransition>;

    // The exits from Calling and Called receive the transition because their work depends on where
    // the call goes next. The other state callbacks do the same work whatever the transition.
    parts.idle->willEnterStateBlock = bound<VRLState>(weak, [](VRLCallManager& m, const T&) { m.willEnterIdle(); });
    parts.idle->didEnterStateBlock = bound<VRLState>(weak, [](VRLCallManager& m, const T&) { m.didEnterIdle(); });
    parts.calling->didEnterStateBlock = bound<VRLState>(weak, [](VRLCallManager& m, const T&) { m.didEnterCalling(); });
    parts.calling->willExitStateBlock =
        bound<VRLState>(weak, [](VRLCallManager& m, const T& t) { m.willExitCalling(t); });
    parts.called->didEnterStateBlock = bound<VRLState>(weak, [](VRLCallManager& m, const T&) { m.didEnterCalled(); });
    parts.called->willExitStateBlock =
        bound<VRLState>(weak, [](VRLCallManager& m, const T& t) { m.willExitCalled(t); });
    parts.incall->willEnterStateBlock = bound<VRLState>(weak, [](VRLCallManager& m, const T&) { m.willEnterInCall(); });
    parts.incall->willExitStateBlock = bound<VRLState>(weak, [](VRLCallManager& m, const T&) { m.willExitInCall(); });
    for (const auto& event : parts.events) {
        const std::string& n = event->name;
        // `work` is a plain function pointer, so the handlers below must be lambdas without
        // captures. Whatever they need comes through the manager and the transition, and nothing
        // in the machine can refer to this loop's variables.
        auto will = [&](void (*work)(VRLCallManager&, const T&)) { event->willFireEventBlock = bound<VRLEvent>(weak, work); };
        auto did = [&](void (*work)(VRLCallManager&, const T&)) { event->didFireEventBlock = bound<VRLEvent>(weak, work); };
        if (n == VRLCallEventInvite) {
            will([](VRLCallManager& m, const T& t) { m.willFireInvite(t); });
            did([](VRLCallManager& m, const T&) { m.didFireInvite(); });
        } else if (n == VRLCallEventAccept) {
            will([](VRLCallManager& m, const T&) { m.willFireAccept(); });
        } else if (n == VRLCallEventReject) {
            will([](VRLCallManager& m, const T&) { m.willFireReject(); });
        } else if (n == VRLCallEventCancel) {
            will([](VRLCallManager& m, const T&) { m.willFireCancel(); });
        } else if (n == VRLCallEventEnd) {
            will([](VRLCallManager& m, const T& t) { m.willFireEnd(t); });
        } else if (n == VRLCallEventRecvInvite) {
            will([](VRLCallManager& m, const T& t) { m.willFireRecvInvite(t); });
            did([](VRLCallManager& m, const T&) { m.didFireRecvInvite(); });
        } else if (n == VRLCallEventRecvSidCreated) {
            will([](VRLCallManager& m, const T& t) { m.willFireRecvSidCreated(t); });
        } else if (n == VRLCallEventRecvRing) {
            will([](VRLCallManager& m, const T& t) { m.willFireRecvRing(t); });
        } else if (n == VRLCallEventRecvAccept) {
            will([](VRLCallManager& m, const T& t) { m.willFireRecvAccept(t); });
            did([](VRLCallManager& m, const T&) { m.didFireRecvAccept(); });
        } else if (n == VRLCallEventRecvReject) {
            will([](VRLCallManager& m, const T& t) { m.willFireRecvReject(t); });
        } else if (n == VRLCallEventRecvCancel) {
            will([](VRLCallManager& m, const T&) { m.willFireRecvCancel(); });
        } else if (n == VRLCallEventRecvBusy) {
            will([](VRLCallManager& m, const T&) { m.willFireRecvBusy(); });
        } else if (n == VRLCallEventRecvEnd) {
            will([](VRLCallManager& m, const T& t) { m.willFireRecvEnd(t); });
        } else if (n == VRLCallEventInviteMember) {
            // Inviting and kicking members share one handler, and the string tells it which of the
            // two was fired.
            will([](VRLCallManager& m, const T& t) { m.willFireMemberOperation(t, "invite"); });
        } else if (n == VRLCallEventKickMember) {
            will([](VRLCallManager& m, const T& t) { m.willFireMemberOperation(t, "kick"); });
        } else if (n == VRLCallEventRecvMemberState) {
            will([](VRLCallManager& m, const T& t) { m.willFireRecvMemberState(t); });
        } else if (n == VRLCallEventTimeoutCalling) {
            // Both ringing time-outs share one handler. The calling side passes the cancel signal
            // and true, the called side the reject signal and false.
            will([](VRLCallManager& m, const T&) { m.willFireTimeout(VRLCallSignalCancel, true); });
        } else if (n == VRLCallEventTimeoutCalled) {
            will([](VRLCallManager& m, const T&) { m.willFireTimeout(VRLCallSignalReject, false); });
        }
    }
    parts.addTo(*machine);
    // Published before activation, because activating enters Idle and so already runs callbacks on
    // this manager. The atomic store lets another thread that loads the pointer atomically see
    // either the old value or the fully wired machine.
    std::atomic_store(&stateMachine, machine);
    machine->activate();
}

void VRLCallManager::willEnterIdle() {
    const auto s = facade();
    if (s && s->loginManager) VRL_LOGI("Will enter Idle state.");
}

// Entered on activation as well as after a call, so the first part must work without a call having
// run. The second part, from the timer check on, closes the books of a call.
void VRLCallManager::didEnterIdle() {
    const auto s = facade();
    if (s && s->loginManager) VRL_LOGI("Did enter Idle state.");
    // Cleared before publishing, because publishCallSession() reads the session id from callInfo.
    // In the other order the id of the finished call would be published again.
    callInfo->clear();
    publishCallSession();
    setCallPeers(nullptr);
    bool hadTimers = false;
    {
        // Timers double as the sign that a call existed: Calling and Called each arm one on entry,
        // so even a call that was never answered leaves an entry here. The map must therefore be
        // looked at before cancelAllTimers().
        vrl::LockGuard lk(callMutex_);
        hadTimers = !timers.empty();
    }
    // A machine that never left Idle (its activation, or an event refused in
    // Idle) has no call to report.
    if (!hadTimers) return;
    cancelAllTimers();
    if (s && s->signalManager) s->signalManager->printSignalChannelStatistics();
    // Stall periods still open would be missing from the end report.
    const int64_t now = vrl::KitClock::wallMs();
    callQuality->audioCatonModel.endAllWithTime(now);
    callQuality->videoCatonModel.endAllWithTime(now);
    // False marks the end report, true the start report sent from willEnterInCall(). callInfo is
    // already cleared here, so details of the call have to be in callQuality by now;
    // stopInCallQuality() puts the closing figures there as the call leaves InCall.
    reportCallDataToServer(false);
}

void VRLCallManager::didEnterCalling() {
    callQuality->setBeginTimeToJoinSessionIndicators(vrl::KitClock::wallMs());
    VRL_LOGI("Did enter Calling state. sid: %lld", static_cast<long long>(callInfo->sessionId));
    if (callInfo->mediaType == VRLCallMediaTypeVideo) {
        // The devices are prepared on a separate thread while the peer is still ringing, so that
        // opening them does not hold up this state change.
        startPrepareDevicesThread("PrepareDevicesCalling");
        if (const auto video = getVideoPort()) video->setDelegate(shared_from_this());
    }
    // A multiparty call has its own ringing limit. The timer is armed for audio and video alike,
    // as didEnterIdle() relies on it to recognise that a call took place.
    armTimer("callingTimeoutTimer",
             callInfo->mode == VRLCallModeMultiparty ? kCallingTimeoutMultipartyMs : kCallingTimeoutMs,
             &VRLCallManager::callingTimeout);
}

void VRLCallManager::willExitCalling(const std::shared_ptr<VRLTransition>& t) {
    VRL_LOGI("Will exit Calling state.");
    // An answered call keeps the video engine and its delegate as they are, since
    // willEnterInCall() goes on with them. On every other way out the engine is stopped and the
    // delegate removed.
    if (leadsToInCall(t)) return;
    if (const auto video = getVideoPort()) {
        video->Stop();
        video->setDelegate(nullptr);
    }
}

// Describes the call for the quality reports from the current callInfo and account. Without a
// login manager the account fields keep their default values; without the facade the description
// is left as it was.
void VRLCallManager::fillCallDescription() {
    const auto s = facade();
    if (!s) return;
    VRLAccount account;
    if (s->loginManager) account = s->loginManager->activeAccount();
    callQuality->setToCallDescript(s->appID(), account.countryCode, callInfo->uid, account.specialAccountId,
                                   callInfo->networkKind, callInfo->mediaType, 0);
}

void VRLCallManager::didEnterCalled() {
    // Filled in already while ringing, because a call that is refused or times out never reaches
    // willEnterInCall() but still gets an end report. If the call is answered, the description is
    // filled in a second time there.
    fillCallDescription();
    VRL_LOGI("Did enter called state.");
    if (callInfo->mediaType == VRLCallMediaTypeVideo) startPrepareDevicesThread("PrepareDevicesCalled");
    armTimer("calledTimeoutTimer", kCalledTimeoutMs, &VRLCallManager::calledTimeout);
}

// Stops the video unless the call was answered. Unlike willExitCalling() it removes no delegate,
// because didEnterCalled() sets none.
void VRLCallManager::willExitCalled(const std::shared_ptr<VRLTransition>& t) {
    VRL_LOGI("Will exit called state.");
    if (leadsToInCall(t)) return;
    if (const auto video = getVideoPort()) video->Stop();
}

// Turns an answered call into a running one: identify it for the reports, open the media session,
// hand that to the engines, then arm the periodic checks. It runs inside the machine's firing, so
// a failure must not end the call directly from here.
void VRLCallManager::willEnterInCall() {
    auto self = shared_from_this();
    const auto s = facade();
    // What the process's other stacks take for the user's own call (the
    // share participant accepts an invitation into it that names the user).
    // A caller publishes the session it placed or joined at once; a callee
    // only here, once it has answered: a caller must not be able to name a
    // user whose device merely rings.
    publishCallSession();
    fillCallDescription();
    callQuality->setUuid(VRLSignalPacket::newUuid());
    callQuality->setSidToCallDescript(callInfo->sessionId);
    startInCallQuality();
    // The start report needs the session id and the report id set above.
    reportCallDataToServer(true);
    VRL_LOGI("%lld :%lld will enter incall state.", static_cast<long long>(callInfo->uid),
             static_cast<long long>(callInfo->sessionId));

    std::shared_ptr<VRLTransportSession> session;
    try {
        // A missing facade, an exception and a null result all leave `session` null, and the
        // branch below treats them alike.
        if (s)
            session =
                s->newTransportSession(callInfo->sessionId, callInfo->relays, VRLTransportSessionTypeDefault, true);
    } catch (const std::exception& e) {
        VRL_LOGE("transport session for %lld not made: %s", static_cast<long long>(callInfo->sessionId), e.what());
    }
    const auto audio = getAudioPort();
    const auto video = getVideoPort();
    if (session) {
        {
            // Stored before the engines start, so that session() already finds it when their
            // callbacks come in. The lock covers just the assignment; the calls into the session
            // and the engines are made without it.
            vrl::LockGuard lk(callMutex_);
            transportSession = session;
        }
        session->setDelegate(self);
        session->setInitNet(callInfo->networkKind);
        session->setActiveParticipants(callInfo->activeParticipants());
        updateTransformPeers();
        // Each engine is given the session before Start(), so it has a transport from its first
        // moment.
        if (audio) {
            audio->setTransportSession(session);
            audio->setCallMediaType(callInfo->mediaType);
            audio->Start();
            audio->setDelegate(self);
        }
        // An audio call leaves the playout as the application set it.
        if (callInfo->mediaType == VRLCallMediaTypeVideo) {
            if (audio) audio->setSpeaker(true);
            if (video) {
                video->setTransportSession(session);
                video->Start();
                video->setDelegate(self);
            }
        }
        if (const auto data = getDataEngine()) {
            data->setTransportSession(session);
            data->Start();
            data->setDelegate(self);
        }
    } else {
        // Without a media session the call cannot carry anything: it is
        // ended from the queue once this firing is over.
        VRL_LOGE("no transport session for call %lld, ending it", static_cast<long long>(callInfo->sessionId));
        // The lambda holds the manager strongly, so it lives until the queue gets to the hang-up.
        // The rest of this function still runs, and the timers below are armed in this case too.
        post([self] { self->hangupOnQueue(); });
    }
    // Cancelled for multiparty calls only, whereas willExitInCall() starts the timer again after a
    // call of either mode.
    if (callInfo->mode == VRLCallModeMultiparty && s && s->signalManager) {
        s->signalManager->cancelRegisterUdpSignalChannelTimer();
    }
    // Starts from now, so that a time left over from an earlier call is not taken for silence in
    // this one. This uses the server clock, not the wall clock of the quality figures; the two
    // must not be compared.
    if (audio) audio->setLastAudioTime(vrl::KitClock::serverMs());
    if (session) {
        std::vector<std::string> addresses;
        for (const auto& relay : callInfo->relays) addresses.push_back(relay.first);
        callQuality->setToCallDescript(video ? video->getVideoCodecCategory() : VideoCodecCategory{}, addresses);
    }
    armTimer("callStatusChangeTimer", kCallStatusPeriodMs, &VRLCallManager::callStatusChange);
    armTimer("keepAlivedStateTimer", kKeepAlivePeriodMs, &VRLCallManager::keepAlivedState);
    armTimer("incallTimeoutTimer", kInCallTimeoutMs, &VRLCallManager::incallTimeout);
    armTimer("checkPeerTimeout", kPeerCheckPeriodMs, &VRLCallManager::checkPeerTimeout);
    VRL_LOGI("Adding temp keepalive check.");
    std::shared_ptr<NamedTimer> keepAlive;
    {
        vrl::LockGuard lk(callMutex_);
        // Must follow armTimer(): operator[] would otherwise insert an empty entry and hand the
        // watchdog a null timer. The pointer is copied out so that the watchdog starts without the
        // lock held.
        keepAlive = timers["keepAlivedStateTimer"];
    }
    startKeepAliveWatchdog(keepAlive);
}

void VRLCallManager::willExitInCall() {
    // Comes first, while the session and the engines still hold the figures of the call; the
    // posted clean-up takes them down.
    stopInCallQuality();
    const auto s = facade();
    if (s && s->signalManager) s->signalManager->startRegisterUdpSignalChannelTimer();
    VRL_LOGI("%lld :%lld will exit incall state.", static_cast<long long>(callInfo->uid),
             static_cast<long long>(callInfo->sessionId));
    // Raised before the post, so there is no moment at which the call has left InCall with its
    // clean-up neither flagged nor done. cleanupAfterCall() lowers it on both of its ways out.
    cleanupPending.store(true);
    auto self = shared_from_this();
    post([self] { self->cleanupAfterCall(); });
}

void VRLCallManager::startInCallQuality() {
    callQuality->startCpuAndNetworkQuality();
    if (const auto p2p = callQuality->p2pInfo()) p2p->start(vrl::KitClock::wallMs());
    const auto s = facade();
    const std::vector<std::string> servers = s ? s->getRealreports() : std::vector<std::string>();
    const auto report = callQuality->realTimeReport;
    // Without a report server the report stays stopped for this call.
    if (servers.empty() || !report) return;
    const uint32_t pick = std::random_device{}();
    // One server is drawn per call, which spreads calls over the list. With 3 servers a draw of 7
    // gives 7 % 3 = 1, the second one. The check for an empty list above also prevents a division
    // by zero.
    report->setServerAddr(servers[pick % servers.size()]);
    report->start(callInfo->sessionId);
}

void VRLCallManager::stopInCallQuality() {
    // Read now because the clean-up stops the audio engine later; the level goes into the end
    // report.
    if (const auto audio = getAudioPort()) callQuality->setDenoiseLevel(audio->getDenoiseLevel());
    callQuality->setEndTimeToCallDescript();
    // The session is closed only by the clean-up posted after this firing,
    // so its counters still hold the whole call.
    if (const auto s = session()) {
        callQuality->setP2pTrafficToCoreIndicators(s->totalTrafficP2pInBytes(), s->totalTrafficP2pForwardOutBytes());
        // A figure the session does not set stays -1, and the collector
        // keeps its own value for that direction.
        long long inAverage = -1, inMax = -1, inTotal = -1;
        long long outAverage = -1, outMax = -1, outTotal = -1;
        s->statisticsTrafficInBytes(inAverage, inMax, inTotal);
        s->statisticsTrafficOutBytes(outAverage, outMax, outTotal);
        callQuality->setTrafficIndicator(inAverage, inMax, inTotal, outAverage, outMax, outTotal);
    }
    if (const auto p2p = callQuality->p2pInfo()) p2p->end(vrl::KitClock::wallMs());
    callQuality->stopCpuAndNetworkQuality();
    if (const auto report = callQuality->realTimeReport) report->stop();
}

// Publishes the current session id under the login manager's owner key. It is called with the
// running call's id on entering InCall and again after callInfo was cleared on entering Idle,
// which replaces that id.
void VRLCallManager::publishCallSession() {
    const auto s = facade();
    if (!s || !s->loginManager) return;
    VRLProcessLogins::setSession(VRLProcessLogins::ownerOf(s->loginManager.get()), callInfo->sessionId);
}

void VRLCallManager::cleanupAfterCall() {
    std::shared_ptr<VRLTransportSession> session;
    {
        vrl::LockGuard lk(callMutex_);
        // Moved out under the lock, so session() finds nothing from here on, while the close below
        // runs without the lock and cannot block other users of callMutex_.
        session = std::move(transportSession);
        transportSession.reset();
    }
    // Reached when the call never got a session. The flag has to be lowered here too, or the
    // clean-up would look pending for good.
    if (!session) {
        VRL_LOGI("transportSession is null");
        cleanupPending.store(false);
        return;
    }
    session->close();
    // Removed after close(), so that events raised by the closing can still reach the manager.
    session->setDelegate(nullptr);
    session.reset();
    if (const auto audio = getAudioPort()) {
        audio->Stop();
        audio->setDelegate(nullptr);
    }
    if (const auto video = getVideoPort()) {
        video->Stop();
        video->setDelegate(nullptr);
    }
    recordingAnnounced.store(false);
    if (const auto data = getDataEngine()) {
        data->Stop();
        data->setDelegate(nullptr);
    }
    VRL_LOGI("callmanager call clean finish");
    // Lowered once the session is closed and the engines are stopped; the frame report that
    // follows is not covered by the flag.
    cleanupPending.store(false);
    // The engines are stopped: the frame logs of the call are complete.
    reportFrameDataToServer();
}


// The watchdogs of a call, run by its named timers on the manager's queue:
// unanswered calls end, silent calls are hung up, a multiparty call keeps
// the service in step, and once a second the call's status is scored and
// handed out.
#include "VRLKit/Call/Ports/VRLCallAudioPort.h"
#include "VRLKit/Call/StateMachine/VRLStateMachine.h"
#include "VRLKit/Call/VRLCallInfo.h"
#include "VRLKit/Call/VRLCallJson.h"
#include "VRLKit/Call/VRLCallManager.h"
#include "VRLKit/Call/VRLCallManagerDelegate.h"
#include "VRLKit/Call/VRLCallStates.h"
#include "VRLKit/Call/VRLCallStatus.h"
#include "VRLKit/Call/VRLCallSync.h"
#include "VRLKit/CallQuality/VRLCallQuality.h"
#include "VRLKit/CallQuality/VRLRealTimeReport.h"
#include "VRLSdwan/Core/VRLSdwan.h"
#include "VRLSdwan/Metrix/VRLNetworkInfo.h"
#include "VRLSdwan/Session/VRLTransportSession.h"
#include "VRLSdwan/Signal/VRLCheckCustomSignalLost.h"
#include "VRLSdwan/Signal/VRLSignalManager.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLDeviceInfo.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

using nlohmann::json;

namespace {

using VRLCallJson::text;

constexpr int64_t kBytesPerKb = 1024;
constexpr int32_t kNetworkReachable = 1;
// These share the networkState field with the reachable value: 1 means reachable, 0 not reachable,
// and the two negative values replace either one when the session reports that it has received
// nothing.
constexpr int32_t kNothingReceivedWarning = -1;
constexpr int32_t kNothingReceivedOver3s = -2;

}  // namespace

// Turns a ring that outlived its timer into a state machine event. It is a single shot: nothing
// here arms the timer again, and a call that has already left Calling is left alone.
void VRLCallManager::callingTimeout() {
    const std::string state = stateName();
    if (state != VRLCallStateCalling) {
        VRL_LOGI("current state is %s, stop schedule `callingTimeout` task.", state.c_str());
        return;
    }
    VRL_LOGI("calling timeout.");
    // The empty object is handed in with the event, and after a refusal the log reads "msg" and
    // "reason" back out of it.
    auto info = std::make_shared<json>();
    // A local reference keeps the machine alive for the whole firing, even if the member is
    // replaced meanwhile.
    const auto machine = std::atomic_load(&stateMachine);
    if (machine && !machine->fireEvent(VRLCallEventTimeoutCalling, info)) {
        VRL_LOGW("fire event calling timeout err:%d, msg: %s, reason: %s", 0, text(*info, "msg").c_str(),
                 text(*info, "reason").c_str());
    }
}

// The receiving side's counterpart of callingTimeout: the same single shot, tied to the Called
// state and its own event.
void VRLCallManager::calledTimeout() {
    const std::string state = stateName();
    if (state != VRLCallStateCalled) {
        VRL_LOGI("current state is %s, stop schedule `calledTimeout` task.", state.c_str());
        return;
    }
    VRL_LOGI("called timeout.");
    auto info = std::make_shared<json>();
    const auto machine = std::atomic_load(&stateMachine);
    if (machine && !machine->fireEvent(VRLCallEventTimeoutCalled, info)) {
        VRL_LOGW("fire event called timeout err:%d, msg: %s, reason: %s", 0, text(*info, "msg").c_str(),
                 text(*info, "reason").c_str());
    }
}

// Repeats by arming itself at the end, so each early return also ends the watch. The silence
// checks cover multiparty calls with participants; in other cases the step just arms itself again.
void VRLCallManager::incallTimeout() {
    auto self = shared_from_this();
    const std::string state = stateName();
    if (state != VRLCallStateIncall) {
        VRL_LOGI("current state is %s, stop schedule `incallTimeout` task.", state.c_str());
        return;
    }
    VRL_LOGI("incall timeout check for too long to read any data in session");
    const auto participants = callInfo->activeParticipants();
    if (callInfo->mode == VRLCallModeMultiparty && participants && !participants->empty()) {
        const int64_t now = vrl::KitClock::serverMs();
        const auto s = session();
        // Without a session the value 0 is a placeholder, since the condition below tests the
        // missing session first and hangs up for that alone.
        const int64_t lastRecv = s ? s->lastReceiveTimestamp() : 0;
        const int64_t lastSignal = lastSignalTime.load();
        // Media and signals are judged separately: either one silent for longer than the limit
        // ends the call, even if the other still arrives.
        if (!s || now - lastRecv > kSilenceHangupMs || now - lastSignal > kSilenceHangupMs) {
            VRL_LOGW("%s curr: %lld, last recv:%lld.trans-recv:%lld", "60秒没有收到信令同步，超时挂断.",
                     static_cast<long long>(now), static_cast<long long>(lastSignal), static_cast<long long>(lastRecv));
            // Decided now and captured by value, because lastSignalTime is atomic and may have
            // moved by the time the posted task runs. The signal channel is reset only if signals
            // were silent, not when just the media stopped.
            const bool signalsSilent = now - lastSignal > kSilenceHangupMs;
            // The hang-up is posted as a task of its own, as this step may be running under the
            // machine's firing lock (see armTask). The captured self keeps the manager alive until
            // the task is done.
            post([self, signalsSilent] {
                self->hangupTimeout();
                const auto f = self->facade();
                if (signalsSilent && f) f->resetUdpSignalChannelIfBackground();
            });
            return;
        }
        // This is the status stored by the latest callStatusChange round, and it is null until one
        // has been stored.
        const auto status = lastStatus();
        // A milder measure than hanging up: the session has been quiet for a while, there is no
        // uplink estimate now, and the last one is too old. A time of -1 means there was nobody to
        // send to, so a missing estimate proves nothing. The estimate's age uses steadyMs because
        // it was stamped with that clock, while the receive times are compared with serverMs.
        if (now - lastRecv > kNoDatagramResetMs && status && status->lastUplinkEstimateTime != -1 &&
            status->bandwidthUp == -1 && vrl::KitClock::steadyMs() - status->lastUplinkEstimateTime > kNoUplinkEstimateMs) {
            VRL_LOGW("%s reset signal socket.curr:%lld, last recv:%lld.last up available:%lld",
                     "15秒没收到信令，同时无法评估上行带宽12秒.", static_cast<long long>(now),
                     static_cast<long long>(lastSignal), static_cast<long long>(status->lastUplinkEstimateTime));
            post([self] {
                if (const auto f = self->facade()) f->resetUdpSignalChannelIfBackground();
            });
        }
    }
    // Reached also after a channel reset, so the watch goes on and can still hang up later.
    armTimer("incallTimeoutTimer", kInCallTimeoutMs, &VRLCallManager::incallTimeout);
}

// Hangs up a one-to-one call that has no session or has gone without audio for too long. Unlike
// its neighbours it does not look at the call state, and in other modes it merely arms itself
// again, so the check applies as soon as the mode is one-to-one.
void VRLCallManager::checkPeerTimeout() {
    auto self = shared_from_this();
    if (callInfo->mode == VRLCallModeOneToOne) {
        const int64_t now = vrl::KitClock::serverMs();
        const auto audio = getAudioPort();
        // Without an audio port the last audio counts as time 0, which makes its age the whole
        // clock value.
        const int64_t lastAudio = audio ? audio->getLastAudioTime() : 0;
        if (!session() || now - lastAudio > kNoAudioHangupMs) {
            VRL_LOGI("%s curr time:%lld, last audio time:%lld.", "30秒没有收到声音，超时挂断.",
                     static_cast<long long>(now), static_cast<long long>(lastAudio));
            post([self] { self->hangupAndCloseSessionTimeout(); });
            return;
        }
    }
    armTimer("checkPeerTimeout", kPeerCheckPeriodMs, &VRLCallManager::checkPeerTimeout);
}

// Besides its timer, startKeepAliveWatchdog may post this step when the first firing is late.
// Either way it arms the next round under the same name, and armTask drops the entry it replaces,
// so one chain remains.
void VRLCallManager::keepAlivedState() {
    auto self = shared_from_this();
    const std::string state = stateName();
    if (state != VRLCallStateIncall) {
        VRL_LOGI("current state is %s, stop schedule `keepAlivedState` task.", state.c_str());
        return;
    }
    VRL_LOGI("keep alive state. mode:%d, change time:%lld", callInfo->mode, static_cast<long long>(callInfo->changeTime));
    if (callInfo->mode == VRLCallModeMultiparty) {
        sendSyncSignal(self, session(), callInfo);
        // After a long gap since the last signal the sync is sent a second time in the same round.
        if (vrl::KitClock::serverMs() - lastSignalTime.load() > kSignalGapResyncMs) {
            sendSyncSignal(self, session(), callInfo);
        }
    }
    armTimer("keepAlivedStateTimer", kKeepAliveRepeatMs, &VRLCallManager::keepAlivedState);
}

// Builds a fresh status each round from the session and the audio port, scores it, feeds the
// quality models and delegates, then stores it for lastStatus. The order matters: the score needs
// the measurements, and the reports need the score.
void VRLCallManager::callStatusChange() {
    auto self = shared_from_this();
    const std::string state = stateName();
    if (state != VRLCallStateIncall) {
        VRL_LOGI("current state is %s, stop schedule `callStatusChange` task.", state.c_str());
        return;
    }
    const auto s = session();
    // Returning here also ends the schedule, since the timer is armed only on the last line.
    if (!s) {
        VRL_LOGI("transportSession is null");
        return;
    }
    auto status = std::make_shared<VRLCallStatus>();
    // Carried over because this round may have no uplink estimate; otherwise incallTimeout could
    // not tell how old the last one is.
    if (const auto last = lastStatus()) status->lastUplinkEstimateTime = last->lastUplinkEstimateTime;
    const int64_t now = vrl::KitClock::wallMs();
    const auto audio = getAudioPort();
    status->bandwidthDown = s->bandwidthDown();
    status->bandwidthUp = s->bandwidthUp();
    // Whole kilobytes, rounded down: 2047 bytes give 1.
    status->trafficIn = static_cast<int32_t>(s->trafficIn() / kBytesPerKb);
    status->trafficOut = static_cast<int32_t>(s->trafficOut() / kBytesPerKb);
    status->rtt = s->meRTT();
    status->repairRate = s->repairRate();
    status->audioQuality = audio ? audio->getAudioQuality() : 0;
    status->voiceActivity = audio ? audio->getVoiceActivity() : 0;
    // Level 0 already counts as on; a negative level means off.
    status->denoiseOn = audio ? audio->getDenoiseLevel() >= 0 : false;
    status->jitterCount = s->jitterCount();
    status->lossRateDown = s->lossRateDown();
    status->lossRateUp = s->lossRateUp();
    status->jitterBufferLossRate = audio ? audio->getJitterBuffersAverageLossRate() : 0;
    status->jitterBufferAddedDelayMs = audio ? audio->getJitterBuffersAddedDelayMs() : 0;
    status->networkState = s->networkReachable() ? kNetworkReachable : 0;
    // The longer silence is tested first, so it wins when both flags are set, and either one
    // overrides reachability.
    if (s->noReceivedOver3s()) {
        status->networkState = kNothingReceivedOver3s;
    } else if (s->noReceivedWarning()) {
        status->networkState = kNothingReceivedWarning;
    }
    status->localLoss = s->localLoss();
    status->localRtt = s->localRtt();
    const auto members = s->activeParticipants();
    // The list can include this device, so two entries are the least that means someone else is
    // there.
    if (members && members->size() >= 2) {
        // Only its age is read: monotonic time.
        if (status->bandwidthUp > 0) status->lastUplinkEstimateTime = vrl::KitClock::steadyMs();
        for (const auto& member : *members) {
            if (member.first == callInfo->uid) continue;
            const auto info = s->networkInfo(member.first);
            if (!info || !callQuality) continue;
            // Adds this device's round trip to the member's own: 40 and 60 give 100. If either is
            // -1, meaning unknown, the sum is -1 too, rather than a believable but wrong 39 or 59.
            const int32_t rtt = status->rtt == -1 || info->avgRTT == -1 ? -1 : status->rtt + info->avgRTT;
            callQuality->rttModel.saveRTT(rtt, member.first);
        }
    } else {
        // With nobody else in the call, -1 switches off the uplink check in incallTimeout and
        // discards the time carried over above.
        status->lastUplinkEstimateTime = -1;
    }
    status->liveDelayTime = liveDelayTime.load();
    if (const auto f = facade()) {
        if (f->signalManager) f->signalManager->setLossUp(status->lossRateUp);
    }
    // Must follow the measurements above and precede the reports below, which read the resulting
    // quality and score.
    status->calculateNetworkQuality();
    s->reportNetworkInfo(status->getNetworkQuality(), status->jitterBufferLossRate);
    if (callQuality) {
        callQuality->setLocalNetIndicator(status->bandwidthUp, status->bandwidthDown, status->rtt, s->avgRTTDown(),
                                          status->lossRateUp, status->lossRateDown);
        callQuality->reportNetQuality(status->getNetworkQuality());
        if (const auto report = callQuality->realTimeReport) {
            VRLRealTimeCallStatusSample sample;
            sample.score = status->networkQuality;
            sample.downLoss = status->lossRateDown;
            sample.upLoss = status->lossRateUp;
            sample.jitterCount = status->jitterCount;
            sample.rtt = status->rtt;
            sample.upBandwidth = status->bandwidthUp;
            sample.downBandwidth = status->bandwidthDown;
            sample.jitterLoss = status->jitterBufferLossRate;
            // Narrower than reachability: a reachable network on which nothing arrives has a
            // negative state and is reported as 0.
            sample.networkReachable = status->networkState == kNetworkReachable ? 1 : 0;
            sample.localRtt = status->localRtt;
            sample.localLoss = status->localLoss;
            report->reportCallStatus(sample);
            auto& device = VRLDeviceInfo::sharedInst();
            const auto totalCpu = static_cast<int32_t>(device.cached_total_cpu_usage());
            report->reportCpuStatus(totalCpu, static_cast<int32_t>(device.cached_cpu_usage()), totalCpu);
            report->reportGpuStatus(static_cast<int32_t>(device.cached_total_gpu_usage()),
                                    static_cast<int32_t>(device.cached_gpu_usage()));
        }
        // The ticks come after this round's round trips and samples have been handed over.
        callQuality->rttModel.tick();
        callQuality->audioCatonModel.tick();
        callQuality->videoCatonModel.tick();
        if (const auto report = callQuality->realTimeReport) report->tick();
        if (const auto p2p = callQuality->p2pInfo()) {
            if (s->p2pRelayEnabled()) {
                p2p->begin(now);
            } else {
                p2p->pause(now);
            }
        }
    }
    // The lambda borrows the local status, so it depends on the delegates being called before this
    // step returns. The loss notice below copies its id instead.
    callLiveDelegates([&status](VRLCallManagerDelegate& d) { d.onCallStatus(status); });
    if (callInfo->mode == VRLCallModeMultiparty) {
        const bool waiting = customSignalTracker->checkNeedSendSyncSignal([self](const std::string& id) {
            self->notifyDelegates([id](VRLCallManagerDelegate& d) { d.onCustomSignalLost(id); });
        });
        // The sync carries the missing sequence ids in "cseqIds", which is how the service learns
        // what to make up for.
        if (waiting) sendSyncSignal(self, s, callInfo);
    }
    // Swapped in whole and not modified afterwards by this step, so a reader holding the previous
    // status keeps a consistent one.
    std::atomic_store(&lastCallStatus, status);
    // Armed after the work, so the time between two rounds is the period plus the time the step
    // took.
    armTimer("callStatusChangeTimer", kCallStatusPeriodMs, &VRLCallManager::callStatusChange);
}

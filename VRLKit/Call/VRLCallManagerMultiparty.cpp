// Membership of a multiparty call: the service keeps the list of members;
// members ask it to add or remove members, and it tells every member the
// whole membership, which this side applies to the call.
#include <algorithm>

#include "VRLKit/Call/Ports/VRLCallAudioPort.h"
#include "VRLKit/Call/Ports/VRLCallVideoPort.h"
#include "VRLKit/Call/StateMachine/VRLStateMachine.h"
#include "VRLKit/Call/StateMachine/VRLTransition.h"
#include "VRLKit/Call/VRLCallInfo.h"
#include "VRLKit/Call/VRLCallJson.h"
#include "VRLKit/Call/VRLCallManager.h"
#include "VRLKit/Call/VRLCallManagerDelegate.h"
#include "VRLKit/Call/VRLCallSignal.h"
#include "VRLKit/Call/VRLCallStates.h"
#include "VRLKit/CallQuality/VRLCallQuality.h"
#include "VRLSdwan/Core/VRLSdwan.h"
#include "VRLSdwan/Session/VRLTransportSession.h"
#include "VRLSdwan/Signal/VRLSignalManager.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLLogText.h"

using nlohmann::json;

namespace {

using VRLCallJson::text;

// Keys of the member report that begin with this text don't count when the start of recording is
// announced: "80412" is skipped, "18041" is not.
const char* const kServerMemberPrefix = "804";

// Puts the json on one line for the log. The replace handler matters because the text comes from
// outside: with the default handler dump() throws on invalid UTF-8, here the bad bytes are
// substituted.
std::string compact(const json& j) {
    return VRLLogText::escape(j.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace

void VRLCallManager::inviteMultiparty(std::vector<long long> uids, long long sessionId,
                                      std::function<void(int)> completion) {
    VRL_LOGI("me:%lld action call_multiparty, callee size: %d, sessionId: %lld", recordIds().first,
             static_cast<int>(uids.size()), sessionId);
    // The uids are moved from here on, so the log line with their count has to come first. The
    // kick below follows the same order.
    memberOperation("invite members", VRLCallEventInviteMember, std::move(uids), sessionId, std::move(completion));
}

void VRLCallManager::kickMultiparty(std::vector<long long> uids, long long sessionId,
                                    std::function<void(int)> completion) {
    VRL_LOGI("me:%lld action kick_multiparty, callee size: %d, sessionId: %lld", recordIds().first,
             static_cast<int>(uids.size()), sessionId);
    memberOperation("kick members", VRLCallEventKickMember, std::move(uids), sessionId, std::move(completion));
}

// Common path of invite and kick: the work is posted to the queue and the event fired there, and
// willFireMemberOperation() then sends the signal. The what pointer is captured as it is, without
// copying its text, so callers must pass a string literal or something that lives as long.
void VRLCallManager::memberOperation(const char* what, const std::string& event, std::vector<long long> uids,
                                     long long sessionId, std::function<void(int)> completion) {
    auto self = shared_from_this();
    if (uids.empty()) {
        // Nothing to send; the completion still answers, on the queue as always.
        post([completion] {
            if (completion) completion(kCompletionNoMembers);
        });
        return;
    }
    post([self, what, event, uids, sessionId, completion] {
        // The local pointer keeps the machine alive through the firing, even if the member is
        // replaced on another thread. No machine means no call to change, and the completion hears
        // kCompletionCancelled.
        const auto machine = std::atomic_load(&self->stateMachine);
        if (!machine) {
            if (completion) completion(kCompletionCancelled);
            return;
        }
        // The object is shared with the firing in both directions: the hook reads callees from it,
        // and after a refusal msg and reason are read back from the same object.
        auto info = std::make_shared<json>(json{{"to", -1}, {"sid", sessionId}, {"callees", uids}});
        if (!machine->fireEvent(event, info)) {
            VRL_LOGW("fire event %s err:%d, msg: %s, reason: %s", what, 0, text(*info, "msg").c_str(),
                     text(*info, "reason").c_str());
        }
        if (completion) completion(0);
    });
}

void VRLCallManager::willFireMemberOperation(const std::shared_ptr<VRLTransition>& t, const char* op) {
    VRL_LOGI("%lld :%lld will fire %s event.", static_cast<long long>(callInfo->uid),
             static_cast<long long>(callInfo->sessionId), std::string(op) == "invite" ? "invite_member" : "kick_member");
    auto signal = VRLCallSignal::init();
    signal->type = VRLCallSignalMemberOperation;
    // The request goes to the service, addressed as -1, and not to the members concerned. Its
    // answer is a member state, which comes back with from set to -1.
    signal->to = -1;
    signal->sessionId = callInfo->sessionId;
    const json& u = t && t->userInfo ? *t->userInfo : json();
    if (u.is_object() && u.contains("callees")) {
        // For a kick of 5 and 9 by uid 7 the info is op "kick", opsrc 7, members [5, 9]. Without
        // callees in the event the signal leaves with no info.
        signal->info = std::make_shared<json>(json{
            {"op", op}, {"opsrc", callInfo->uid}, {"members", u.at("callees").get<std::vector<long long>>()}});
    }
    sendCallSignal(*signal);
}

// Filters a membership report before it may fire the event: it must belong to this session, come
// from the service, find the call past its ringing states and be no older than the last one
// applied.
void VRLCallManager::receiveCallMemberState(std::shared_ptr<VRLCallSignal> signal) {
    VRL_LOGI("received member_state signal me:%lld", static_cast<long long>(callInfo->uid));
    if (otherSession(*signal, "call member state")) return;
    // Membership is the service's to announce. A report from a member's uid is dropped, so no
    // member can rewrite the list for the others.
    if (signal->from != -1) {
        VRL_LOGW("receive incorrect member state signal from:%lld sid:%lld", static_cast<long long>(signal->from),
                 static_cast<long long>(signal->sessionId));
        return;
    }
    const auto machine = std::atomic_load(&stateMachine);
    if (!machine) return;
    // While the call is still Calling or Called the report is put off, not lost. The later run
    // goes through this whole method again, so it can be put off repeatedly, and the session check
    // drops it if the call has changed by then.
    if (machine->isInState(VRLCallStateCalling) || machine->isInState(VRLCallStateCalled)) {
        VRL_LOGI("received early member state (before accept). delay processing. %s",
                 VRLLogText::escape(signal->uuid).c_str());
        // The re-run holds the manager weakly: a manager that goes away
        // drops the membership with it.
        std::weak_ptr<VRLCallManager> weak = shared_from_this();
        VRLDispatch::sharedInst().scheduleOnQueue(
            requireQueue(),
            [weak, signal] {
                if (const auto self = weak.lock()) self->withRecord([&] { self->receiveCallMemberState(signal); });
            },
            kEarlyMemberStateDelayMs);
        return;
    }
    const json& i = signal->info ? *signal->info : json();
    const int64_t m = i.at("lastChangeTime").get<int64_t>();
    // A time of 0 means the report carries none: it is applied and leaves changeTime alone. With
    // changeTime at 2000, a report of 1500 is ignored, while 2000 and 2500 go on to the event.
    if (m != 0 && m < callInfo->changeTime) {
        VRL_LOGI("Ignore old memberstate %s :%lld. Last change time we got:%lld", compact(i).c_str(),
                 static_cast<long long>(m), static_cast<long long>(callInfo->changeTime));
        return;
    }
    auto u = std::make_shared<json>(json{{"info", i}});
    if (machine->fireEvent(VRLCallEventRecvMemberState, u)) {
        // The time moves only once the event was accepted. A refused report therefore doesn't make
        // a later delivery of the same one look old.
        if (m != 0) callInfo->changeTime = m;
    } else {
        VRL_LOGW("fire event recv member state err:%d, msg: %s, reason: %s", 0, text(*u, "msg").c_str(),
                 text(*u, "reason").c_str());
    }
}

void VRLCallManager::willFireRecvMemberState(const std::shared_ptr<VRLTransition>& t) {
    VRL_LOGI("%lld :%lld will fire recv_member_state event.", static_cast<long long>(callInfo->uid),
             static_cast<long long>(callInfo->sessionId));
    const auto audio = getAudioPort();
    const auto video = getVideoPort();
    // A member state reaching a one-to-one call turns it into a multiparty call. The mode must
    // change before updateTransformPeers() below, which chooses its source by mode, and peer
    // becomes -1 so that later signals to the peer go to the service.
    if (callInfo->mode == VRLCallModeOneToOne) {
        VRL_LOGI("%s %lld", "1:1模式中，收到member state，切换到多方模式.", static_cast<long long>(callInfo->sessionId));
        callInfo->mode = VRLCallModeMultiparty;
        callInfo->peer = -1;
        if (audio) audio->setCallMode(VRLCallModeMultiparty);
        if (video) video->setCallMode(VRLCallModeMultiparty);
        const auto s = facade();
        if (s && s->signalManager) s->signalManager->cancelRegisterUdpSignalChannelTimer();
    }
    const json& u = t && t->userInfo ? *t->userInfo : json();
    const auto report = std::make_shared<json>(u.is_object() && u.contains("info") ? u.at("info") : json());
    // The record takes the report first, because the active members, the joined and the left are
    // all read back from the record afterwards.
    callInfo->setParticipantInfo(report);
    const auto active = callInfo->activeParticipants();
    // A null map means the report names no membership at all and isn't taken as absence. Only an
    // existing map without the own uid counts as having been removed.
    if (active && active->count(callInfo->uid) == 0) {
        const auto machine = std::atomic_load(&stateMachine);
        if (machine && machine->isInState(VRLCallStateIncall)) {
            VRL_LOGW("%s. by :%s.", "自己已经不在多方通话中，可能被踢出的信令没有收到. Need async hangup self.",
                     compact(*report).c_str());
            auto self = shared_from_this();
            // The hangup is posted because this hook runs inside a firing. The return leaves the
            // rest undone: engines, session and delegates don't get a membership this side is no
            // longer in.
            post([self] { self->hangupTimeout(); });
            return;
        }
        VRL_LOGW("%s", "自己已经不在多方通话中，可能被踢出的信令没有收到. Needn't async hangup self: Not in call state.");
    }
    // The ports and the session share this one map, so it is handed out as const.
    std::shared_ptr<const VRLCallInfo::ParticipantMap> members = active;
    if (audio) audio->setActiveParticipants(members);
    if (video) video->setActiveParticipants(members);
    if (const auto s = session()) s->setActiveParticipants(members);
    updateTransformPeers();
    if (callQuality) {
        std::shared_ptr<std::unordered_map<int64_t, int32_t>> copy;
        // The quality side takes a map with other key and value types, so the entries are
        // converted into a new one. A missing membership is passed on as null.
        if (active) copy = std::make_shared<std::unordered_map<int64_t, int32_t>>(active->begin(), active->end());
        callQuality->reportActiveParticipants(copy, callInfo->uid);
    }
    const long long sid = callInfo->sessionId;
    if (report->is_object() && report->contains("states") && report->at("states").is_object()) {
        for (const auto& item : report->at("states").items()) {
            // rfind() with position 0 can match at the start only, which makes this a prefix test.
            // With keys "80412" and "905" the first is skipped, the second leads to the
            // announcement, and the break ends the search there.
            if (item.key().rfind(kServerMemberPrefix, 0) == 0) continue;
            // exchange() returns the earlier value, so only the first report with an ordinary
            // member announces the recording. Later reports find the flag already set.
            if (!recordingAnnounced.exchange(true)) {
                notifyDelegates([sid](VRLCallManagerDelegate& d) { d.beginRecordForSessionID(sid); });
            }
            break;
        }
    }
    // Each callback gets a copy of its own, made here under the firing lock:
    // the record's report is emptied in place when the call ends, which can
    // happen on the receiving thread while the callback still reads on the
    // queue.
    forEachLiveDelegate([this, &report](const std::shared_ptr<VRLCallManagerDelegate>& d) {
        auto own = std::make_shared<json>(*report);
        // The task holds the delegate strongly, so it is still there when the callback runs.
        post([d, own] { d->onMemberStateChange(own); });
    });
    const auto joined = callInfo->newJoin();
    const auto left = callInfo->newLeave();
    if (!joined.empty()) {
        notifyDelegates([joined, sid](VRLCallManagerDelegate& d) {
            // The delegate gets a pointer into the vector captured by the task. It is valid during
            // the callback only.
            d.onMemberJoin(joined.data(), static_cast<int>(joined.size()), sid);
        });
    }
    if (!left.empty()) {
        notifyDelegates([left, sid](VRLCallManagerDelegate& d) {
            d.onMemberLeave(left.data(), static_cast<int>(left.size()), sid);
        });
    }
    if (callQuality) {
        const int64_t now = vrl::KitClock::wallMs();
        for (const long long uid : joined) {
            // The own uid can be among the joined, but quality is measured for the others only.
            if (uid != callInfo->uid) callQuality->startTime(now, uid);
        }
        for (const long long uid : left) {
            callQuality->rttModel.leavedTime(now, uid);
            callQuality->audioCatonModel.leavedTime(now, uid);
            callQuality->videoCatonModel.leavedTime(now, uid);
        }
    }
}

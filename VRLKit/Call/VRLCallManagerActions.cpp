// The operations through which the application places, answers and ends
// calls, and the watchdogs' hang-ups. Each one posts a task that builds the
// event's userInfo and fires it; the event hooks do the rest.
#include <utility>

#include "VRLKit/Call/Ports/VRLCallVideoPort.h"
#include "VRLKit/Call/StateMachine/VRLStateMachine.h"
#include "VRLKit/Call/VRLCallInfo.h"
#include "VRLKit/Call/VRLCallJson.h"
#include "VRLKit/Call/VRLCallManager.h"
#include "VRLKit/Call/VRLCallRelays.h"
#include "VRLKit/Call/VRLCallStates.h"
#include "VRLSdwan/Core/VRLSdwan.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

using nlohmann::json;

// The preset is the index into the table: preset 2 gives 3 and preset 7 gives 4. Anything outside
// 0 to 7 gives 0, which is also the subType placeCall sends without a video port, so a new preset
// needs its own entry here.
int32_t callPresetByVideoPreset(VRLCallVideoPreset preset) {
    static const int32_t kSubtypes[] = {2, 2, 3, 4, 2, 3, 4, 4};
    if (preset < 0 || preset >= static_cast<int32_t>(sizeof(kSubtypes) / sizeof(kSubtypes[0]))) return 0;
    return kSubtypes[preset];
}

namespace {

using VRLCallJson::text;

}  // namespace

// For the actions' log lines on the caller's thread. The caller may hold
// the delegate lock (a callback calling back in) while a firing holding the
// machine's lock waits for it: so the lock is only tried, and a busy
// machine logs -1 for both.
std::pair<long long, long long> VRLCallManager::recordIds() {
    std::pair<long long, long long> ids{-1, -1};
    const auto machine = std::atomic_load(&stateMachine);
    if (machine) machine->tryRunLocked([&] { ids = {callInfo->uid, callInfo->sessionId}; });
    return ids;
}

// Shared path of the three ways to place a call. make builds the part of the userInfo that differs
// and runs inside the posted task, so it must own what it captures. The task adds relays, keys and
// subType, then fires Invite. completion may be empty; otherwise it runs in that task with
// kCompletionCancelled, 0 or kCompletionRefused.
void VRLCallManager::placeCall(const char* what, std::function<std::shared_ptr<json>()> make,
                               std::function<void(int)> completion) {
    (void)what;
    auto self = shared_from_this();
    post([self, make, completion] {
        // The machine is read when the task runs, not when it is posted, as a teardown may come
        // between the two.
        const auto machine = std::atomic_load(&self->stateMachine);
        if (!machine) {
            // Torn down: the application still hears once that nothing was placed.
            if (completion) completion(kCompletionCancelled);
            return;
        }
        const auto info = make();
        std::vector<std::string> addresses, keys;
        const auto s = self->facade();
        // With no facade or no relay list yet, "relays" is an empty array and the invite still
        // fires: sendInvitationAfterSid looks for relays again before it signals the peer.
        splitpub(s ? s->selectedUdpRelays() : VRLCallRelayList{}, addresses, keys);
        (*info)["relays"] = addresses;
        if (!keys.empty()) (*info)["pubkeys"] = keys;
        const auto video = self->getVideoPort();
        (*info)["subType"] = video ? callPresetByVideoPreset(video->getVideoPreset()) : 0;
        // A call already being placed or running refuses the invite; the
        // application learns it from the code, as no callback follows.
        const bool placed = machine->fireEvent(VRLCallEventInvite, info);
        if (!placed) {
            VRL_LOGW("fire event invite err:%d, msg: %s, reason: %s", 0, text(*info, "msg").c_str(),
                     text(*info, "reason").c_str());
        }
        if (completion) completion(placed ? 0 : kCompletionRefused);
    });
}

void VRLCallManager::callOneOne(long long uid, VRLCallMediaType media, std::shared_ptr<VRLCallOption>,
                                std::function<void(int)> completion) {
    placeCall(
        "call_one_one",
        [uid, media] {
            auto info = std::make_shared<json>(json::object());
            (*info)["to"] = uid;
            (*info)["media"] = static_cast<int32_t>(media);
            return info;
        },
        std::move(completion));
}

void VRLCallManager::callMultiparty(std::vector<long long> callees, VRLCallMediaType media,
                                    std::shared_ptr<VRLCallOption>, std::function<void(int)> completion) {
    VRL_LOGI("me:%lld action call_multiparty, callee size: %d", recordIds().first,
             static_cast<int>(callees.size()));
    // A group has no single callee, so "to" is -1 and "callees" names the people to ring. The
    // receiving side reads a sender of -1 in the same way, as a multiparty call.
    placeCall(
        "call_multiparty",
        [callees, media] {
            auto info = std::make_shared<json>(json::object());
            (*info)["to"] = -1;
            (*info)["callees"] = callees;
            (*info)["media"] = static_cast<int32_t>(media);
            return info;
        },
        std::move(completion));
}

void VRLCallManager::joinMultiparty(long long sessionId, VRLCallMediaType media, std::shared_ptr<VRLCallOption>,
                                    std::function<void(int)> completion) {
    VRL_LOGI("me:%lld action join_multiparty, sessionId: %lld", recordIds().first, sessionId);
    // The session already exists, so it is named by "sid" and no callee list goes along.
    placeCall(
        "join_multiparty",
        [sessionId, media] {
            auto info = std::make_shared<json>(json::object());
            (*info)["to"] = -1;
            (*info)["sid"] = sessionId;
            (*info)["media"] = static_cast<int32_t>(media);
            return info;
        },
        std::move(completion));
}

// Fires an event that carries no details of its own. The event name is copied into the task, but
// what stays a bare pointer and must outlive it; the callers pass string literals.
void VRLCallManager::fireSimple(const std::string& event, const char* what) {
    auto self = shared_from_this();
    post([self, event, what] {
        const auto machine = std::atomic_load(&self->stateMachine);
        if (!machine) return;
        // The userInfo starts as null JSON, so a msg or reason in the warning below was put there
        // by the firing.
        auto info = std::make_shared<json>();
        if (!machine->fireEvent(event, info)) {
            VRL_LOGW("fire event %s err:%d, msg: %s, reason: %s", what, 0, text(*info, "msg").c_str(), text(*info, "reason").c_str());
        }
    });
}

// Changes the record only: no event fires and nothing is sent. An invitation that has still to go
// out takes the new value from the record.
void VRLCallManager::setCurrentCallMediaType(int32_t mediaType) {
    withRecord([this, mediaType] {
        if (callInfo) callInfo->mediaType = mediaType;
    });
}

// The ids serve the log alone and are read before the task is posted. Whether an accept fits the
// state is decided later, when the task fires the event.
void VRLCallManager::accept() {
    const auto ids = recordIds();
    VRL_LOGI("me:%lld action accept, sessionId: %lld", ids.first, ids.second);
    fireSimple(VRLCallEventAccept, "accept");
}

void VRLCallManager::reject() {
    const auto ids = recordIds();
    VRL_LOGI("me:%lld action reject, sessionId: %lld", ids.first, ids.second);
    fireSimple(VRLCallEventReject, "reject");
}

void VRLCallManager::cancel() {
    const auto ids = recordIds();
    VRL_LOGI("me:%lld action cancel, sessionId: %lld", ids.first, ids.second);
    fireSimple(VRLCallEventCancel, "cancel");
}

void VRLCallManager::hangup() {
    const auto ids = recordIds();
    VRL_LOGI("me:%lld action hangup, sessionId: %lld", ids.first, ids.second);
    auto self = shared_from_this();
    post([self] { self->hangupOnQueue(); });
}

// Unlike hangup, this asks for the session to be closed and skips the idle test, so End is fired
// even in Idle and the machine decides what comes of it.
void VRLCallManager::hangupAndCloseSession() {
    const auto ids = recordIds();
    VRL_LOGI("me:%lld action hangup and close session, sessionId: %lld", ids.first, ids.second);
    auto self = shared_from_this();
    post([self] {
        self->fireEnd(kEndByUser, true, false, "hangup with close session");
    });
}

void VRLCallManager::hangupTimeout() {
    const auto ids = recordIds();
    VRL_LOGI("me:%lld action hangup (timeout), sessionId: %lld", ids.first, ids.second);
    auto self = shared_from_this();
    post([self] { self->fireEnd(kEndByTimeout, false, true, "hangup"); });
}

void VRLCallManager::hangupAndCloseSessionTimeout() {
    const auto ids = recordIds();
    VRL_LOGI("me:%lld action hangup and close session (timeout), sessionId: %lld",
             ids.first, ids.second);
    auto self = shared_from_this();
    post([self] {
        self->fireEnd(kEndByTimeout, true, false, "hangup with close session");
    });
}

void VRLCallManager::hangupOnQueue() {
    fireEnd(kEndByUser, false, true, "hangup");
}

// The lambda holds the arguments by reference, so withRecord has to run it before it returns.
void VRLCallManager::fireEnd(int code, bool closeSession, bool testIdle, const char* what) {
    withRecord([&] { fireEndLocked(code, closeSession, testIdle, what); });
}

// Reads callInfo, so the caller must hold the record, as fireEnd does.
void VRLCallManager::fireEndLocked(int code, bool closeSession, bool testIdle, const char* what) {
    const auto machine = std::atomic_load(&stateMachine);
    if (!machine) return;
    // A plain hang-up may reach the queue after the call has already ended; it then returns
    // quietly instead of logging a refused event.
    if (testIdle && machine->isInState(VRLCallStateIdle)) {
        VRL_LOGI("Safely ignore hangup because we are already in idle state");
        return;
    }
    auto info = std::make_shared<json>(json::object());
    // The key is present only when asked for. A closing time-out on the side of uid 7 gives
    // closeSession true and a reason with code kEndByTimeout and uid 7.
    if (closeSession) (*info)["closeSession"] = true;
    (*info)["reason"] = {{"code", code}, {"uid", callInfo->uid}};
    if (!machine->fireEvent(VRLCallEventEnd, info)) {
        VRL_LOGW("fire event %s err:%d, msg: %s, reason: %s", what, 0, text(*info, "msg").c_str(), text(*info, "reason").c_str());
    }
}

// Hooks of this side's own call events: fill the record of a new call, send
// the matching signal, re-send the first signal while it stays unanswered,
// tell the delegates. They run inside the firing, under the machine's lock.
#include <utility>

#include "VRLKit/Call/Ports/VRLCallAudioPort.h"
#include "VRLKit/Call/StateMachine/VRLStateMachine.h"
#include "VRLKit/Call/StateMachine/VRLTransition.h"
#include "VRLKit/Call/VRLCallInfo.h"
#include "VRLKit/Call/VRLCallJson.h"
#include "VRLKit/Call/VRLCallManager.h"
#include "VRLKit/Call/VRLCallManagerDelegate.h"
#include "VRLKit/Call/VRLCallRelays.h"
#include "VRLKit/Call/VRLCallSignal.h"
#include "VRLKit/Call/VRLCallStates.h"
#include "VRLKit/CallQuality/VRLCallQuality.h"
#include "VRLSdwan/Core/VRLSdwan.h"
#include "VRLSdwan/Login/VRLLoginManager.h"
#include "VRLSdwan/Signal/VRLSignalManager.h"
#include "VRLSdwan/Signal/VRLSignalPacket.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLNetworkState.h"

using nlohmann::json;

namespace {

using VRLCallJson::infoOf;
using VRLCallJson::intOr;
using VRLCallJson::texts;

}  // namespace

// Falls back to Wi-Fi when the facade or its network state isn't there. The value is kept in the
// record as networkKind and travels in the invite as "net".
int VRLCallManager::reachability() const {
    const auto s = facade();
    return s && s->networkState ? s->networkState->reachabilityStatus() : VRLNetworkState::kStatusWifi;
}

// The logged-in account decides the uid; without a login manager the record keeps the one it has.
int64_t VRLCallManager::ownUidFromLogin() const {
    const auto s = facade();
    return s && s->loginManager ? s->loginManager->activeAccount().uid : callInfo->uid;
}

// Starts a call from the event's json in a fixed order: fill the record, publish it, set the
// engines' mode, send the first signal, arm its repeats. A session id in the request means an
// Invite into that session; without one the service is first asked for an id.
void VRLCallManager::willFireInvite(const std::shared_ptr<VRLTransition>& t) {
    VRL_LOGI("%lld :%lld will fire invite event.", static_cast<long long>(callInfo->uid),
             static_cast<long long>(callInfo->sessionId));
    const auto audio = getAudioPort();
    // An audio call keeps the playout as the application set it.
    if (audio) audio->PrepareAudioSession();
    const json& u = infoOf(t);
    // Without a json object the record is used as it stands, and the steps below still run.
    if (u.is_object()) {
        callInfo->uid = ownUidFromLogin();
        callInfo->peer = intOr(u, "to", 0);
        callInfo->sessionId = intOr(u, "sid", 0);
        callInfo->callees = u.contains("callees") ? u.at("callees").get<std::vector<long long>>() : std::vector<long long>{};
        // The record keeps relays and keys together in one list. splitpub() separates them again
        // for the invite, which carries them as two arrays.
        mergepub(callInfo->relays, texts(u, "relays"), texts(u, "pubkeys"));
        callInfo->networkKind = reachability();
        callInfo->mediaType = static_cast<int32_t>(intOr(u, "media", 0));
        callInfo->subType = static_cast<int32_t>(intOr(u, "subType", 0));
        // The mode follows from the peer alone: "to" of -1 gives a multiparty call, 42 a
        // one-to-one call. A missing "to" reads as 0 and is one-to-one as well.
        callInfo->mode = callInfo->peer == -1 ? VRLCallModeMultiparty : VRLCallModeOneToOne;
    }
    // Publishing waits until the record is filled, so the ids given out are those of the new call.
    publishCallSession();
    if (audio) audio->setCallMode(callInfo->mode);
    if (const auto video = getVideoPort()) video->setCallMode(callInfo->mode);

    auto signal = VRLCallSignal::init();
    signal->from = 0;
    const bool joining = callInfo->sessionId != 0;
    if (joining) {
        signal->type = VRLCallSignalInvite;
        signal->to = callInfo->peer;
        signal->sessionId = callInfo->sessionId;
        std::vector<std::string> addresses, keys;
        splitpub(callInfo->relays, addresses, keys);
        signal->info = std::make_shared<json>(json{{"relays", addresses}, {"pubkeys", keys}});
        signal->option = std::make_shared<json>(
            json{{"net", callInfo->networkKind}, {"media", callInfo->mediaType}, {"subType", callInfo->subType}});
        if (callInfo->peer != -1) {
            VRL_LOGW("cannot join multiparty call with error peer:%llu",
                     static_cast<unsigned long long>(callInfo->peer));
        }
    } else {
        // The request for a session id goes to the service (-1) with session 0, as there is no
        // session to name yet.
        signal->type = VRLCallSignalSidRequest;
        signal->to = -1;
        signal->sessionId = 0;
    }
    // Built once and shared by both repeat tasks, so the two repeats are identical.
    const auto packet = signal->packetOfCallSignal();
    sendCallSignal(*signal);
    armResend("retrySendInviteTimer1", kResendFirstMs, "resend singal in calling state after 3 seconds", signal,
              packet);
    armResend("retrySendInviteTimer2", kResendSecondMs, "resend singal in calling state after 7 seconds", signal,
              packet);
    // onInvite is held back while the session id is still unknown, since the delegate would
    // otherwise be told session 0.
    if (joining) {
        const long long sid = callInfo->sessionId, peer = callInfo->peer;
        notifyDelegates([sid, peer](VRLCallManagerDelegate& d) { d.onInvite(sid, peer); });
    }
}

// The very same packet again (same id and time stamp), while the call still
// waits in Calling for the session the signal names.
void VRLCallManager::armResend(const char* name, unsigned long long ms, const char* text,
                               std::shared_ptr<VRLCallSignal> signal, std::shared_ptr<VRLSignalPacket> packet) {
    auto self = shared_from_this();
    // The task keeps the manager, the signal and the packet alive until it has run. The text is
    // captured as a bare pointer, so callers must pass a literal.
    armTask(name, ms, [self, text, signal, packet] {
        const auto machine = std::atomic_load(&self->stateMachine);
        if (!machine || !machine->isInState(VRLCallStateCalling)) return;
        // Stops repeats that the call has outgrown. A request sent with session 0 is no longer
        // repeated once the record holds, say, session 501, even though the state is still
        // Calling.
        if (signal->sessionId != self->callInfo->sessionId) return;
        VRL_LOGI("%s", text);
        const auto s = self->facade();
        const auto signals = s ? s->signalManager : nullptr;
        // The finished packet goes straight to the signal manager, because sendCallSignal() starts
        // from a signal. If the manager isn't initialised this repeat is skipped, and no new one
        // is armed for it.
        if (signals && signals->is_inited()) signals->sendSignal(*packet);
    });
}

void VRLCallManager::didFireInvite() {
    VRL_LOGI("%lld :%lld did fire invite event.", static_cast<long long>(callInfo->uid),
             static_cast<long long>(callInfo->sessionId));
    notifyDelegates([](VRLCallManagerDelegate& d) { d.suggestPlaySound(VRLSuggestedPlaySoundInviteSent); });
}

// The accepting side treats the call as established at once and doesn't wait for an answer to its
// signal. The delegates hear onAccept, then onCallEstablished, then the request to stop the sound.
void VRLCallManager::willFireAccept() {
    VRL_LOGI("%lld :%lld will fire accept event.", static_cast<long long>(callInfo->uid),
             static_cast<long long>(callInfo->sessionId));
    callQuality->setCostTimeToJoinSessionIndicators(0);
    auto signal = VRLCallSignal::init();
    signal->type = VRLCallSignalAccept;
    signal->to = callInfo->peer;
    signal->sessionId = callInfo->sessionId;
    sendCallSignal(*signal);
    // The ids are copied into locals because the tasks run later, when the record may already have
    // been changed. The other hooks here do the same.
    const long long sid = callInfo->sessionId, peer = callInfo->peer;
    notifyDelegates([sid, peer](VRLCallManagerDelegate& d) { d.onAccept(sid, peer); });
    notifyDelegates([sid](VRLCallManagerDelegate& d) { d.onCallEstablished(sid); });
    notifyDelegates([](VRLCallManagerDelegate& d) { d.suggestPlaySound(VRLSuggestedPlaySoundStop); });
}

// Tells the peer first and the application second, with the ids of the call being refused.
void VRLCallManager::willFireReject() {
    VRL_LOGI("%lld :%lld will fire reject event.", static_cast<long long>(callInfo->uid),
             static_cast<long long>(callInfo->sessionId));
    auto signal = VRLCallSignal::init();
    signal->type = VRLCallSignalReject;
    signal->to = callInfo->peer;
    signal->sessionId = callInfo->sessionId;
    sendCallSignal(*signal);
    const long long sid = callInfo->sessionId, peer = callInfo->peer;
    notifyDelegates([sid, peer](VRLCallManagerDelegate& d) { d.onReject(sid, peer); });
    notifyDelegates([](VRLCallManagerDelegate& d) { d.suggestPlaySound(VRLSuggestedPlaySoundStop); });
}

void VRLCallManager::willFireCancel() {
    VRL_LOGI("%lld :%lld will fire cancel event.", static_cast<long long>(callInfo->uid),
             static_cast<long long>(callInfo->sessionId));
    // Before the service named the session nobody has been invited.
    if (callInfo->sessionId != 0) {
        auto signal = VRLCallSignal::init();
        signal->type = VRLCallSignalCancel;
        signal->to = callInfo->peer;
        signal->sessionId = callInfo->sessionId;
        sendCallSignal(*signal);
    }
    // The delegates hear of the cancel even when no signal was sent; the session id they get is
    // then 0.
    const long long sid = callInfo->sessionId, peer = callInfo->peer;
    notifyDelegates([sid, peer](VRLCallManagerDelegate& d) { d.onCancel(sid, peer); });
    notifyDelegates([](VRLCallManagerDelegate& d) { d.suggestPlaySound(VRLSuggestedPlaySoundStop); });
}

// Ends the call towards two listeners with different content: the signal for the other side
// depends on the mode, while the result for the application is taken from the event's info.
void VRLCallManager::willFireEnd(const std::shared_ptr<VRLTransition>& t) {
    VRL_LOGI("%lld :%lld will fire end event.", static_cast<long long>(callInfo->uid),
             static_cast<long long>(callInfo->sessionId));
    // A json null counts as no info, and the end signal then goes out without a reason.
    const bool hasInfo = t && t->userInfo && !t->userInfo->is_null();
    auto signal = VRLCallSignal::init();
    signal->type = VRLCallSignalEnd;
    // In a multiparty call the end goes to the service, otherwise to the peer itself.
    signal->to = callInfo->mode == VRLCallModeMultiparty ? -1 : callInfo->peer;
    signal->sessionId = callInfo->sessionId;
    if (hasInfo) {
        // A multiparty end forwards the event's info unchanged. A one-to-one end builds its own
        // reason from kEndOneToOne and the own uid, whatever code the event carried; for uid 7 the
        // peer reads that code with uid 7.
        if (callInfo->mode == VRLCallModeMultiparty) {
            signal->info = std::make_shared<json>(*t->userInfo);
        } else {
            signal->info =
                std::make_shared<json>(json{{"reason", {{"code", kEndOneToOne}, {"uid", callInfo->uid}}}});
        }
    }
    sendCallSignal(*signal);
    auto result = std::make_shared<VRLCallResultInfo>();
    result->sessionId = callInfo->sessionId;
    const json& u = infoOf(t);
    // The code and uid come from the event, so in a one-to-one call the application can see
    // another code than the peer was sent. Without a reason object the result keeps its default
    // code and uid.
    if (u.is_object() && u.contains("reason") && u.at("reason").is_object()) {
        result->code = static_cast<int>(intOr(u.at("reason"), "code", 0));
        result->uid = intOr(u.at("reason"), "uid", 0);
    }
    const long long sid = callInfo->sessionId;
    // Both forms of onCallEnd are called, this one first. It passes a fixed 0, so the code and the
    // uid of the reason are found only in the form that takes the result.
    notifyDelegates([sid](VRLCallManagerDelegate& d) { d.onCallEnd(sid, 0); });
    notifyDelegates([result](VRLCallManagerDelegate& d) { d.onCallEnd(result); });
}

// The other side's call signals: the receive operations check that a signal
// belongs to the current call and comes from one of its members, turn it
// into an event's userInfo and fire it; the hooks fill the call record,
// answer and tell the delegates.
#include "VRLKit/Call/Ports/VRLCallAudioPort.h"
#include "VRLKit/Call/Ports/VRLCallVideoPort.h"
#include "VRLKit/Call/StateMachine/VRLStateMachine.h"
#include "VRLKit/Call/StateMachine/VRLTransition.h"
#include "VRLKit/Call/VRLCallInfo.h"
#include "VRLKit/Call/VRLCallJson.h"
#include "VRLKit/Call/VRLCallManager.h"
#include "VRLKit/Call/VRLCallManagerDelegate.h"
#include "VRLKit/Call/VRLCallRelays.h"
#include "VRLKit/Call/VRLCallSignal.h"
#include "VRLKit/Call/VRLCallStates.h"
#include "VRLKit/Call/VRLCallSync.h"
#include "VRLKit/CallQuality/VRLCallQuality.h"
#include "VRLKit/CallQuality/VRLRealTimeReport.h"
#include "VRLSdwan/Core/VRLSdwan.h"
#include "VRLSdwan/Login/VRLLoginManager.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLLogText.h"

using nlohmann::json;

namespace {

using VRLCallJson::infoOf;
using VRLCallJson::intOr;
using VRLCallJson::texts;
using VRLCallJson::text;

// Null, {} and [] count as empty. A string or a number does not, not even "" or 0.
bool emptyValue(const json& j) { return j.is_null() || ((j.is_object() || j.is_array()) && j.empty()); }

// The texts are escaped because an invite's or accept's body is merged into the userInfo, so msg
// and reason can be words the other side chose.
void warnRefused(const char* what, const json& info) {
    VRL_LOGW("fire event %s err:%d, msg: %s, reason: %s", what, 0, VRLLogText::escape(text(info, "msg")).c_str(), VRLLogText::escape(text(info, "reason")).c_str());
}

}  // namespace

// True means the signal must be dropped. It compares with the session in the record, so a late
// signal from an earlier call cannot touch the current one.
bool VRLCallManager::otherSession(const VRLCallSignal& signal, const char* what) {
    if (signal.sessionId == callInfo->sessionId) return false;
    VRL_LOGW("receive %s with err session_id:%lld current:%lld", what, static_cast<long long>(signal.sessionId), static_cast<long long>(callInfo->sessionId));
    return true;
}

// In a one-to-one call only the peer (or the service) speaks for the call;
// in a multiparty call the service or a member it has not removed.
bool VRLCallManager::fromCallMember(const VRLCallSignal& signal, const char* name) {
    // -1 is the service's sender id and is accepted in both modes, before the peer or the
    // membership is looked at.
    if (signal.from == -1) return true;
    if (callInfo->mode == VRLCallModeMultiparty) {
        if (callInfo->isMember(signal.from)) return true;
    } else if (signal.from == callInfo->peer) {
        return true;
    }
    VRL_LOGW("%s signal from %lld dropped: not a member of session %lld", name, static_cast<long long>(signal.from),
             static_cast<long long>(callInfo->sessionId));
    return false;
}

// A multiparty call is answered and ended for its members by the service,
// which keeps the membership: the members send these signals to it, never
// to one another, so one from a member is forged. A one-to-one call keeps
// the peer rule.
bool VRLCallManager::fromWhoEndsTheCall(const VRLCallSignal& signal, const char* name) {
    if (callInfo->mode != VRLCallModeMultiparty) return fromCallMember(signal, name);
    if (signal.from == -1) return true;
    VRL_LOGW("%s signal from %lld dropped: group call %lld takes it only from the service", name,
             static_cast<long long>(signal.from), static_cast<long long>(callInfo->sessionId));
    return false;
}

// ---- set-up ---------------------------------------------------------------------------

void VRLCallManager::receiveCallInvite(std::shared_ptr<VRLCallSignal> signal) {
    VRL_LOGI("received invite signal me:%lld", static_cast<long long>(callInfo->uid));
    // 0 stands for "no session yet" in the record, so it cannot name a call.
    if (signal->sessionId == 0) {
        VRL_LOGW("receive invite signal with session_id == 0");
        return;
    }
    // The service may deliver an invite twice. The copy is dropped before the event is fired: a
    // refusal further down would answer Busy for the very call that is ringing.
    if (signal->sessionId == callInfo->sessionId) {
        VRL_LOGI("repeated invite signal");
        return;
    }
    // The conditional yields a temporary, a copy of the body or null, which the reference keeps
    // alive to the end of the function. The checks below can then treat a missing body like one of
    // the wrong shape.
    const json& i = signal->info ? *signal->info : json();
    if (!i.is_object() || !i.contains("relays")) {
        VRL_LOGW("receive invite signal without relays");
        return;
    }
    // The userInfo has its own names: the body's "members" becomes "callees". So an invite from 5
    // for 7 and 8, sent with opsrc 5 and members [7, 8], ends in the record as inviter 5 and
    // callees [7, 8].
    auto u = std::make_shared<json>(json::object());
    (*u)["from"] = signal->from;
    (*u)["sid"] = signal->sessionId;
    (*u)["relays"] = i.at("relays").get<std::vector<std::string>>();
    (*u)["source"] = signal->source;
    (*u)["option"] = signal->option ? *signal->option : json();
    if (i.contains("members")) (*u)["callees"] = i.at("members").get<std::vector<long long>>();
    if (i.contains("opsrc")) (*u)["opsrc"] = i.at("opsrc").get<int64_t>();
    if (i.contains("lastRelayChangeTime")) (*u)["lastRelayChangeTime"] = i.at("lastRelayChangeTime");
    // Brings over the body's other fields, "pubkeys" among them. The names listed are held back so
    // that the body cannot replace what was taken from the signal itself, such as "from" and
    // "sid".
    VRLCallJson::mergeRemainder(*u, i, {"from", "sid", "relays", "source", "option", "members", "opsrc", "lastRelayChangeTime"});
    // What the hook reads is read once here, before the event fires: a body
    // of the wrong shape throws now and leaves the idle record and the
    // audio session as they were.
    if (u->contains("callees")) (*u)["callees"] = u->at("callees").get<std::vector<long long>>();
    if (u->contains("pubkeys")) (*u)["pubkeys"] = u->at("pubkeys").get<std::vector<std::string>>();
    // Stored back as an integer, since the hook reads it with a plain get and runs when the firing
    // is already under way.
    if (u->contains("lastRelayChangeTime")) {
        (*u)["lastRelayChangeTime"] = VRLCallJson::integer(u->at("lastRelayChangeTime"), "lastRelayChangeTime");
    }
    const auto machine = std::atomic_load(&stateMachine);
    if (!machine) return;
    // A refusal means this side cannot take the call now. Busy goes to the new caller with the new
    // session's id, so the call in the record is left as it is.
    if (!machine->fireEvent(VRLCallEventRecvInvite, u)) {
        warnRefused("recv invite", *u);
        auto busy = VRLCallSignal::init();
        busy->type = VRLCallSignalBusy;
        busy->to = signal->from;
        busy->sessionId = signal->sessionId;
        sendCallSignal(*busy);
    }
}

// Fills the record from the userInfo while the event is being fired. didFireRecvInvite then
// answers the caller from that record, so peer and sessionId must be set here.
void VRLCallManager::willFireRecvInvite(const std::shared_ptr<VRLTransition>& t) {
    VRL_LOGI("%lld :%lld will fire recv_invite event.", static_cast<long long>(callInfo->uid),
             static_cast<long long>(callInfo->sessionId));
    const auto audio = getAudioPort();
    if (audio) {
        audio->PrepareAudioSession();
        audio->setSpeaker(true);
    }
    const json& u = infoOf(t);
    if (u.is_object()) {
        callInfo->uid = ownUidFromLogin();
        // For a group invite this is -1, the service, and the mode below is derived from it. The
        // person who invited is in inviter, which is 0 when the body had no opsrc.
        callInfo->peer = intOr(u, "from", 0);
        callInfo->inviter = intOr(u, "opsrc", 0);
        callInfo->sessionId = intOr(u, "sid", 0);
        if (u.contains("callees")) callInfo->callees = u.at("callees").get<std::vector<long long>>();
        // Joins each address with its key before the list is filtered. sessionId is passed to the
        // filter, so it has to be set above.
        mergepub(callInfo->relays, texts(u, "relays"), texts(u, "pubkeys"));
        VRLCallRelays::keepUsable(callInfo->relays, callInfo->sessionId, "invite");
        // Starts from this side's own network and can only be lowered by the caller's. With 3
        // here, a caller's 2 gives 2, while 4, 0 or a missing value leaves 3.
        callInfo->networkKind = reachability();
        if (u.contains("option")) {
            const json& o = u.at("option");
            const int64_t net = intOr(o, "net", 0);
            if (net > 0 && net < callInfo->networkKind) callInfo->networkKind = static_cast<int32_t>(net);
            // A missing media or subType becomes 0 here, whereas willFireRecvAccept leaves the
            // record's value when the field is absent.
            callInfo->mediaType = static_cast<int32_t>(intOr(o, "media", 0));
            callInfo->subType = static_cast<int32_t>(intOr(o, "subType", 0));
        }
        if (u.contains("lastRelayChangeTime")) {
            callInfo->lastRelayChangeTime = u.at("lastRelayChangeTime").get<int64_t>();
        }
        callInfo->mode = callInfo->peer == -1 ? VRLCallModeMultiparty : VRLCallModeOneToOne;
    }
    // The session is not published yet: it becomes the user's when the call
    // is answered (entering InCall), not while the device only rings.
    if (audio) audio->setCallMode(callInfo->mode);
    if (const auto video = getVideoPort()) video->setCallMode(callInfo->mode);
    // Copied out of the record because the callbacks run later as tasks of their own, when the
    // record may already have changed.
    const long long sid = callInfo->sessionId, peer = callInfo->peer;
    const auto media = static_cast<VRLCallMediaType>(callInfo->mediaType);
    notifyDelegates([](VRLCallManagerDelegate& d) { d.suggestPlaySound(VRLSuggestedPlaySoundInviteReceived); });
    notifyDelegates([sid, peer, media](VRLCallManagerDelegate& d) {
        d.onReceiveInvite(sid, peer, media, "notificationTitle");
    });
}

// Ring is sent only once the machine has taken the invite, so a refused caller gets Busy and no
// ring. The option carries this side's own reachability, not the lowered value in the record; the
// caller does its own lowering in willFireRecvRing.
void VRLCallManager::didFireRecvInvite() {
    VRL_LOGI("%lld :%lld did fire recv_invite event.", static_cast<long long>(callInfo->uid),
             static_cast<long long>(callInfo->sessionId));
    auto ring = VRLCallSignal::init();
    ring->type = VRLCallSignalRing;
    ring->to = callInfo->peer;
    ring->sessionId = callInfo->sessionId;
    ring->option = std::make_shared<json>(json{{"net", reachability()}});
    sendCallSignal(*ring);
}

void VRLCallManager::receiveCallSidCreated(std::shared_ptr<VRLCallSignal> signal) {
    VRL_LOGI("received sid_created signal me:%lld", static_cast<long long>(callInfo->uid));
    // Only the service hands out session ids, so one from another sender, or an id of 0, is
    // dropped before it can reach the record.
    if (signal->from != -1 || signal->sessionId == 0) {
        VRL_LOGW("receive incorrect sid created signal from:%lld sid:%lld", static_cast<long long>(signal->from),
                 static_cast<long long>(signal->sessionId));
        return;
    }
    auto u = std::make_shared<json>(json{{"from", -1}, {"sid", signal->sessionId}});
    const auto machine = std::atomic_load(&stateMachine);
    if (machine && !machine->fireEvent(VRLCallEventRecvSidCreated, u)) {
        warnRefused("recv sid", *u);
    }
}

// Gives the outgoing call its session id. The order matters: the id is stored first, then the
// session is published, and the invitation is posted last, as it copies the id from the record.
void VRLCallManager::willFireRecvSidCreated(const std::shared_ptr<VRLTransition>& t) {
    VRL_LOGI("%lld :%lld will fire recv_sid_created event.", static_cast<long long>(callInfo->uid),
             static_cast<long long>(callInfo->sessionId));
    callQuality->setCostTimeToJoinSessionIndicators(vrl::KitClock::wallMs());
    if (callQuality->realTimeReport) callQuality->realTimeReport->sendCallData();
    const int64_t sid = intOr(infoOf(t), "sid", 0);
    if (sid == 0) return;
    // The first id stays. If the record holds 100 and 200 arrives, the call goes on as 100, and no
    // second invitation or onInvite follows.
    if (callInfo->sessionId != 0) {
        VRL_LOGW("receive sid %lld when sid %lld exsited", static_cast<long long>(sid),
                 static_cast<long long>(callInfo->sessionId));
        return;
    }
    callInfo->sessionId = sid;
    publishCallSession();
    auto self = shared_from_this();
    // The invitation is sent from a task of its own, not from inside the firing, and takes hold of
    // the record again when it runs.
    post([self] { self->withRecord([self] { self->sendInvitationAfterSid(); }); });
    // The id handed to onInvite is this side's own uid, not the callee's.
    const long long uid = callInfo->uid;
    notifyDelegates([sid, uid](VRLCallManagerDelegate& d) { d.onInvite(sid, uid); });
}

// Builds the Invite signal from the record. An empty callee list means a one-to-one call, which
// cannot be sent without relays. It is called both after the session id arrives and again when a
// missing relay list does.
void VRLCallManager::sendInvitationAfterSid() {
    // A call placed right after the first login took no relays: the list
    // the login fetches may have arrived since.
    const auto s = facade();
    if (callInfo->relays.empty() && s) callInfo->relays = s->selectedUdpRelays();
    auto signal = VRLCallSignal::init();
    signal->type = VRLCallSignalInvite;
    signal->to = callInfo->peer;
    signal->sessionId = callInfo->sessionId;
    std::vector<std::string> addresses, keys;
    splitpub(callInfo->relays, addresses, keys);
    json i = json::object();
    if (callInfo->callees.empty()) {
        // Checked after the second look at the facade. Nothing is sent here;
        // inviteWhenRelaysArrive calls this function again, and the signal is then built afresh.
        if (callInfo->relays.empty()) {
            VRL_LOGW("relays == nil while call invite");
            inviteWhenRelaysArrive();
            return;
        }
        i["relays"] = addresses;
    } else {
        // A group invitation names the inviter and all callees and goes out even when the relay
        // list is empty.
        i["op"] = "invite";
        i["opsrc"] = callInfo->uid;
        i["members"] = callInfo->callees;
        i["relays"] = addresses;
    }
    // Left out when there are no keys, so the receiver sees a list without keys rather than an
    // empty one.
    if (!keys.empty()) i["pubkeys"] = keys;
    signal->info = std::make_shared<json>(std::move(i));
    signal->option = std::make_shared<json>(json{{"net", callInfo->networkKind}, {"media", callInfo->mediaType}});
    sendCallSignal(*signal);
}

// Arms one wait at a time. The facade is tested first, so without one the flag stays clear and a
// later call can still arm it.
void VRLCallManager::inviteWhenRelaysArrive() {
    const auto s = facade();
    if (!s || relayWaitArmed.exchange(true)) return;
    VRL_LOGI("invitation waits for the udp relay list, sid:%lld", static_cast<long long>(callInfo->sessionId));
    // A weak pointer, because the list may be long in coming and the wait must not keep the
    // manager alive.
    std::weak_ptr<VRLCallManager> weak = shared_from_this();
    s->whenUdpRelaysArrive([weak] {
        const auto self = weak.lock();
        if (!self || !std::atomic_load(&self->queue)) return;
        self->post([self] {
            // Cleared before the retry: if the list turns out to be empty after all,
            // sendInvitationAfterSid can arm the wait again.
            self->relayWaitArmed = false;
            // Only a one-to-one call still waiting for them: calling, with
            // its session id, and no relays yet. An ended call leaves Calling.
            self->withRecord([self] {
                // The record as it is now decides, not a session id kept from the time of arming.
                // A newer call that lacks relays could not arm a wait of its own while this one
                // stood, so it is served here too.
                const auto& record = *self->callInfo;
                if (self->stateName() != VRLCallStateCalling || record.sessionId == 0 || !record.relays.empty() ||
                    !record.callees.empty()) {
                    return;
                }
                self->sendInvitationAfterSid();
            });
        });
    });
}

void VRLCallManager::receiveCallRing(std::shared_ptr<VRLCallSignal> signal) {
    VRL_LOGI("received ring signal me:%lld", static_cast<long long>(callInfo->uid));
    if (otherSession(*signal, "call ring")) return;
    if (!fromCallMember(*signal, "ring")) return;
    auto u = std::make_shared<json>(json{{"from", signal->from}});
    // An empty option is left out, so that the hook's test for the key is enough to skip a ring
    // that says nothing about the network.
    if (signal->option && !emptyValue(*signal->option)) (*u)["option"] = *signal->option;
    const auto machine = std::atomic_load(&stateMachine);
    if (machine && !machine->fireEvent(VRLCallEventRecvRing, u)) {
        warnRefused("recv call ring", *u);
    }
}

void VRLCallManager::willFireRecvRing(const std::shared_ptr<VRLTransition>& t) {
    VRL_LOGI("%lld :%lld will fire recv_ring event.", static_cast<long long>(callInfo->uid),
             static_cast<long long>(callInfo->sessionId));
    const json& u = infoOf(t);
    if (!u.is_object() || !u.contains("option")) return;
    const int64_t net = intOr(u.at("option"), "net", 0);
    // The callee's network can lower the kind agreed for the call but not raise it: 4 here and 2
    // there give 2, and 0, meaning not given, changes nothing.
    if (net > 0 && net < callInfo->networkKind) callInfo->networkKind = static_cast<int32_t>(net);
}

void VRLCallManager::receiveCallServerRing(std::shared_ptr<VRLCallSignal> signal) {
    VRL_LOGI("received server_ring signal me:%lld", static_cast<long long>(callInfo->uid));
    if (otherSession(*signal, "server ring")) return;
    if (signal->from != -1) {
        VRL_LOGW("server_ring signal from %lld dropped: not from the service", static_cast<long long>(signal->from));
        return;
    }
    auto u = std::make_shared<json>(json{{"from", signal->from}});
    const auto machine = std::atomic_load(&stateMachine);
    if (machine && !machine->fireEvent(VRLCallEventRecvServerRing, u)) {
        warnRefused("recv server ring", *u);
    }
}

void VRLCallManager::receiveCallAccept(std::shared_ptr<VRLCallSignal> signal) {
    VRL_LOGI("received accept signal me:%lld", static_cast<long long>(callInfo->uid));
    if (signal->sessionId != callInfo->sessionId) {
        VRL_LOGW("receive call accept with err session_id:%llu current:%llu",
                 static_cast<unsigned long long>(signal->sessionId),
                 static_cast<unsigned long long>(callInfo->sessionId));
        return;
    }
    // In a group this lets only the service's accept through; in a one-to-one call the peer's or
    // the service's.
    if (!fromWhoEndsTheCall(*signal, "accept")) return;
    // A stamp of 0 means the signal carries no time. A large gap to the kit's idea of server time
    // asks for a new token, but the accept is still handled.
    if (signal->timestamp != 0 && skewAbove(signal->timestamp, vrl::KitClock::serverMs(), kClockSkewMs)) {
        VRL_LOGW("will refreshToken, time diff large 1 sec");
        const auto s = facade();
        if (s && s->loginManager) s->loginManager->refreshToken();
    }
    auto u = std::make_shared<json>(json{{"from", signal->from}});
    const json& i = signal->info ? *signal->info : json();
    // Unlike an invite, an accept may come without a body or without relays; the event then fires
    // with little more than "from". A field of the wrong type throws here, before the event is
    // fired.
    if (i.is_object()) {
        if (i.contains("relays")) (*u)["relays"] = i.at("relays").get<std::vector<std::string>>();
        if (i.contains("lastRelayChangeTime")) (*u)["lastRelayChangeTime"] = i.at("lastRelayChangeTime");
        if (i.contains("media")) (*u)["media"] = i.at("media").get<uint32_t>();
        if (i.contains("subType")) (*u)["subType"] = i.at("subType").get<uint32_t>();
        VRLCallJson::mergeRemainder(*u, i, {"from", "relays", "lastRelayChangeTime", "media", "subType"});
    }
    const auto machine = std::atomic_load(&stateMachine);
    if (machine && !machine->fireEvent(VRLCallEventRecvAccept, u)) {
        warnRefused("callaccept", *u);
    }
}

void VRLCallManager::willFireRecvAccept(const std::shared_ptr<VRLTransition>& t) {
    VRL_LOGI("%lld :%lld will fire recv_accept event.", static_cast<long long>(callInfo->uid),
             static_cast<long long>(callInfo->sessionId));
    const json& u = infoOf(t);
    // With no relays in the accept, the record keeps those the call was placed with.
    if (u.is_object() && u.contains("relays")) {
        const bool noKey = mergepub(callInfo->relays, texts(u, "relays"), texts(u, "pubkeys"));
        VRLCallRelays::keepUsable(callInfo->relays, callInfo->sessionId, "accept");
        if (noKey) {
            VRL_LOGI("received accept without relay-pubkey");
        } else {
            // Only logs: a relay without a key stays in the list.
            for (const auto& relay : callInfo->relays) {
                if (relay.second.empty()) {
                    VRL_LOGI("session %lld udp relay pubkey is empty:%s", static_cast<long long>(callInfo->sessionId),
                             VRLLogText::escape(relay.first).c_str());
                }
            }
        }
    }
    // Each field is changed only if the accept brought it, so a bare accept keeps the media type
    // the call was placed with.
    if (u.is_object()) {
        if (u.contains("lastRelayChangeTime")) callInfo->lastRelayChangeTime = u.at("lastRelayChangeTime").get<int64_t>();
        if (u.contains("media")) callInfo->mediaType = static_cast<int32_t>(intOr(u, "media", 0));
        if (u.contains("subType")) callInfo->subType = static_cast<int32_t>(intOr(u, "subType", 0));
    }
    const long long sid = callInfo->sessionId, peer = callInfo->peer;
    // Posted before didFireRecvAccept runs, so on the serial queue a delegate hears
    // onReceiveAccepted ahead of onCallEstablished.
    notifyDelegates([sid, peer](VRLCallManagerDelegate& d) { d.onReceiveAccepted(sid, peer); });
    notifyDelegates([](VRLCallManagerDelegate& d) { d.suggestPlaySound(VRLSuggestedPlaySoundStop); });
}

// Runs once the machine has taken the accept, so a refused one does not report the call as
// established. The join time is marked here a second time, after the mark made at sid_created.
void VRLCallManager::didFireRecvAccept() {
    VRL_LOGI("%lld :%lld did fire recv_accept event.", static_cast<long long>(callInfo->uid),
             static_cast<long long>(callInfo->sessionId));
    callQuality->setCostTimeToJoinSessionIndicators(vrl::KitClock::wallMs());
    if (callQuality->realTimeReport) callQuality->realTimeReport->sendCallData();
    const long long sid = callInfo->sessionId;
    notifyDelegates([sid](VRLCallManagerDelegate& d) { d.onCallEstablished(sid); });
}

// ---- ending ---------------------------------------------------------------------------

void VRLCallManager::receiveCallReject(std::shared_ptr<VRLCallSignal> signal) {
    VRL_LOGI("received reject signal me:%lld", static_cast<long long>(callInfo->uid));
    if (otherSession(*signal, "call reject")) return;
    if (!fromWhoEndsTheCall(*signal, "reject")) return;
    // The body is kept whole under "info", or null if there is none; willFireRecvReject looks for
    // the reason code inside it.
    auto u = std::make_shared<json>(json{{"from", signal->from}, {"info", signal->info ? *signal->info : json()}});
    const auto machine = std::atomic_load(&stateMachine);
    if (machine && !machine->fireEvent(VRLCallEventRecvReject, u)) {
        warnRefused("recv call reject", *u);
    }
}

void VRLCallManager::receiveCallCancel(std::shared_ptr<VRLCallSignal> signal) {
    VRL_LOGI("received cancel signal me:%lld", static_cast<long long>(callInfo->uid));
    if (otherSession(*signal, "call cancel")) return;
    if (!fromWhoEndsTheCall(*signal, "cancel")) return;
    auto u = std::make_shared<json>(json{{"from", signal->from}});
    const auto machine = std::atomic_load(&stateMachine);
    if (machine && !machine->fireEvent(VRLCallEventRecvCancel, u)) {
        warnRefused("recv call cancel", *u);
    }
}

void VRLCallManager::receiveCallBusy(std::shared_ptr<VRLCallSignal> signal) {
    VRL_LOGI("received busy signal me:%lld", static_cast<long long>(callInfo->uid));
    if (otherSession(*signal, "call busy")) return;
    if (!fromWhoEndsTheCall(*signal, "busy")) return;
    // No details are passed on: the hook takes the session and peer from the record.
    auto u = std::make_shared<json>();
    const auto machine = std::atomic_load(&stateMachine);
    if (machine && !machine->fireEvent(VRLCallEventRecvBusy, u)) {
        warnRefused("recv call busy", *u);
    }
}

void VRLCallManager::receiveCallEnd(std::shared_ptr<VRLCallSignal> signal) {
    VRL_LOGI("received end signal me:%lld", static_cast<long long>(callInfo->uid));
    if (otherSession(*signal, "call end")) return;
    if (!fromWhoEndsTheCall(*signal, "end")) return;
    const json& i = signal->info ? *signal->info : json();
    // An end for a group can be out of date, for instance when this member left and came back. Two
    // tests catch that, and both ask for the current state with a sync signal instead of ending
    // the call.
    if (callInfo->mode == VRLCallModeMultiparty) {
        // The replace handler is needed because dump throws on invalid UTF-8 by default, and this
        // text is only for the log.
        const std::string body = VRLLogText::escape(i.dump(-1, ' ', false, json::error_handler_t::replace));
        // The change time is the service's, the stamp the sender's: either
        // may be anywhere in the 64-bit range.
        if (laterBy(callInfo->changeTime, signal->timestamp, kEndTimestampSlackMs)) {
            VRL_LOGW(
                "received a call:end in which timestamp %lld is older than we got last change: %lld, %s. Ignore it "
                "and try sync state",
                static_cast<long long>(signal->timestamp), static_cast<long long>(callInfo->changeTime), body.c_str());
            sendSyncSignal(shared_from_this(), session(), callInfo);
            return;
        }
        if (i.is_object() && i.contains("idx")) {
            const int32_t idx = i.at("idx").get<int32_t>();
            // Compared only when both sides know an index. With myIndex 5, an idx of 3 is meant
            // for another entry and is ignored, while 5 or -1 goes on to end the call.
            if (idx >= 0 && callInfo->myIndex >= 0 && idx != callInfo->myIndex) {
                VRL_LOGW("received a call:end in which kick idx %d != we got %d, %s. Ignore it and try sync state", idx,
                         callInfo->myIndex, body.c_str());
                sendSyncSignal(shared_from_this(), session(), callInfo);
                return;
            }
        }
    }
    auto u = std::make_shared<json>(json{{"info", i}});
    const auto machine = std::atomic_load(&stateMachine);
    if (machine && !machine->fireEvent(VRLCallEventRecvEnd, u)) {
        warnRefused("recv call end", *u);
    }
}

void VRLCallManager::willFireRecvReject(const std::shared_ptr<VRLTransition>& t) {
    VRL_LOGI("%lld :%lld will fire recv_reject event.", static_cast<long long>(callInfo->uid),
             static_cast<long long>(callInfo->sessionId));
    int code = 0;
    const json& u = infoOf(t);
    if (u.is_object() && u.contains("info") && !u.at("info").is_null()) {
        // Looks for info.reason.code and falls back to 0 at each missing step: a reason with code
        // 5 gives 5, and a reject without a body gives 0.
        const json& reason = u.at("info").is_object() && u.at("info").contains("reason") ? u.at("info").at("reason")
                                                                                        : json();
        if (!reason.is_null()) code = static_cast<int>(intOr(reason, "code", 0));
    }
    // The delegate is told the record's peer, not the signal's sender; these differ when the
    // service rejects a one-to-one call.
    const long long sid = callInfo->sessionId, peer = callInfo->peer;
    notifyDelegates([sid, peer, code](VRLCallManagerDelegate& d) { d.onReceiveRejected(sid, peer, code); });
}

void VRLCallManager::willFireRecvCancel() {
    VRL_LOGI("%lld :%lld will fire recv_cancel event.", static_cast<long long>(callInfo->uid),
             static_cast<long long>(callInfo->sessionId));
    // Taken by value now, as the callback runs after this firing and the record may by then be
    // cleared or belong to another call.
    const long long sid = callInfo->sessionId, peer = callInfo->peer;
    notifyDelegates([sid, peer](VRLCallManagerDelegate& d) { d.onReceiveCancel(sid, peer); });
}

void VRLCallManager::willFireRecvBusy() {
    VRL_LOGI("%lld :%lld will fire recv_busy event.", static_cast<long long>(callInfo->uid),
             static_cast<long long>(callInfo->sessionId));
    const long long sid = callInfo->sessionId, peer = callInfo->peer;
    notifyDelegates([sid, peer](VRLCallManagerDelegate& d) { d.onReceiveBusy(sid, peer); });
}

void VRLCallManager::willFireRecvEnd(const std::shared_ptr<VRLTransition>& t) {
    VRL_LOGI("%lld :%lld will fire recv_end event.", static_cast<long long>(callInfo->uid),
             static_cast<long long>(callInfo->sessionId));
    // One result object is made and shared by all delegates, so a change made by one would be seen
    // by the others.
    auto result = std::make_shared<VRLCallResultInfo>();
    result->sessionId = callInfo->sessionId;
    const json& u = infoOf(t);
    if (u.is_object() && u.contains("info") && u.at("info").is_object() && u.at("info").contains("reason") &&
        !u.at("info").at("reason").is_null()) {
        const json& reason = u.at("info").at("reason");
        result->code = static_cast<int>(intOr(reason, "code", 0));
        // contains answers false for a value that is not an object, so a reason of another shape
        // leaves uid at its default.
        if (reason.contains("uid")) result->uid = reason.at("uid").get<int64_t>();
    }
    const long long sid = result->sessionId;
    const int code = result->code;
    // Three tasks for each delegate, in this order: the end with its code, the end with the full
    // result, then the sound stop. Each holds the delegate strongly, so it lives until its task
    // has run.
    forEachLiveDelegate([&](const std::shared_ptr<VRLCallManagerDelegate>& d) {
        post([d, sid, code] { d->onCallEnd(sid, code); });
        post([d, result] { d->onCallEnd(result); });
        post([d] { d->suggestPlaySound(VRLSuggestedPlaySoundStop); });
    });
}

// ---- time-outs ------------------------------------------------------------------------

void VRLCallManager::willFireTimeout(int32_t signalType, bool calling) {
    VRL_LOGI("%lld :%lld will fire %s event.", static_cast<long long>(callInfo->uid),
             static_cast<long long>(callInfo->sessionId), calling ? "timeout_calling" : "timeout_called");
    auto signal = VRLCallSignal::init();
    signal->type = signalType;
    signal->to = callInfo->peer;
    signal->sessionId = callInfo->sessionId;
    // The peer is told first, from the record as it stands during the firing; the delegates hear
    // afterwards in tasks of their own.
    sendCallSignal(*signal);
    const long long sid = callInfo->sessionId, peer = callInfo->peer;
    if (calling) {
        notifyDelegates([sid, peer](VRLCallManagerDelegate& d) { d.onCallingTimeout(sid, peer); });
    } else {
        notifyDelegates([sid, peer](VRLCallManagerDelegate& d) { d.onCalledTimeout(sid, peer); });
    }
}

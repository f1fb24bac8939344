// The service's view of a multiparty call kept in step: the state keep-alive
// this side sends, the state information and the relay changes the service
// sends back.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "VRLKit/Call/StateMachine/VRLStateMachine.h"
#include "VRLKit/Call/VRLCallInfo.h"
#include "VRLKit/Call/VRLCallManager.h"
#include "VRLKit/Call/VRLCallRelays.h"
#include "VRLKit/Call/VRLCallSignal.h"
#include "VRLKit/Call/VRLCallStates.h"
#include "VRLKit/Call/VRLCallSync.h"
#include "VRLKit/Call/VRLCustomSignal.h"
#include "VRLSdwan/Core/VRLSdwan.h"
#include "VRLSdwan/Session/VRLTransportSession.h"
#include "VRLSdwan/Signal/VRLCheckCustomSignalLost.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLLogText.h"

using nlohmann::json;

namespace {

// The relay index a key of "newRelay" names: its leading decimal number, 0
// when there is none or it does not fit.
int relayIndex(const std::string& key) {
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would make
    // a good key look bad.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(key.c_str(), &end, 10);
    // The explicit bounds matter where long has 64 bits: 3000000000 parses without ERANGE but does
    // not fit an int. "3" gives 3, "2a" gives 2, "abc" gives 0.
    if (end == key.c_str() || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return 0;
    return static_cast<int>(value);
}

}  // namespace

// Tells the service which state and relay changes this side already has and which custom signals
// it lacks, so that it can send the difference. Without a manager, record or session nothing is
// sent.
void sendSyncSignal(std::shared_ptr<VRLCallManager> manager, std::shared_ptr<VRLTransportSession> session,
                    std::shared_ptr<VRLCallInfo> callInfo) {
    if (!manager || !callInfo) return;
    auto signal = VRLCallSignal::init();
    signal->type = VRLCallSignalStateSync;
    // The service is addressed as -1, the same value the handlers below demand as the sender.
    signal->to = -1;
    signal->sessionId = callInfo->sessionId;
    json i = {{"lastChangeTime", callInfo->changeTime}};
    if (!session) return;
    i["lastRelayChangeTime"] = callInfo->lastRelayChangeTime;
    i["relayPrior"] = session->relayPriority();
    i["priorLevel"] = session->relayPriorityConfidenceLevel();
    i["lastCustomTs"] = manager->lastTimeReceiveCustomSignal();
    i["cseqIds"] = manager->lostCustomSeqIds();
    signal->info = std::make_shared<json>(std::move(i));
    manager->sendCallSignal(*signal);
}

// Returns a counted copy taken under the lock. Callers work on it without the lock, and the
// session stays alive for them even if the member is cleared meanwhile.
std::shared_ptr<VRLTransportSession> VRLCallManager::session() const {
    vrl::LockGuard lk(callMutex_);
    return transportSession;
}

std::vector<int32_t> VRLCallManager::lostCustomSeqIds() { return customSignalTracker->getLostCustomSeqIds(); }

// Brings the member state up to the service's version, then notes custom signals that were missed.
// A changed stamp without states leads to a sync request, whose answer comes back through this
// same method.
void VRLCallManager::receiveCallStateInfo(std::shared_ptr<VRLCallSignal> signal) {
    VRL_LOGI("received state_info signal me:%lld", static_cast<long long>(callInfo->uid));
    if (otherSession(*signal, "call state info")) return;
    if (signal->from != -1) {
        VRL_LOGW("receive incorrect state info signal from:%lld sid:%lld", static_cast<long long>(signal->from),
                 static_cast<long long>(signal->sessionId));
        return;
    }
    const auto machine = std::atomic_load(&stateMachine);
    if (!machine) return;
    if (machine->isInState(VRLCallStateCalling) || machine->isInState(VRLCallStateCalled)) {
        VRL_LOGI("received early state info (before accept). skip processing. %s",
                 VRLLogText::escape(signal->uuid).c_str());
        return;
    }
    // The conditional yields a temporary, so this reference holds a copy of the info, or a null
    // value when there is none.
    const json& i = signal->info ? *signal->info : json();
    // at() throws on a null value or a missing key, so such a signal leaves the method before
    // anything has changed.
    const int64_t server = i.at("lastChangeTime").get<int64_t>();
    // Tests for a difference, not for a later time: with 100 here, a server stamp of 90 is
    // processed as well. Zero is treated as no stamp.
    if (server != 0 && server != callInfo->changeTime) {
        if (!i.contains("states")) {
            VRL_LOGI(
                "received state info without states but with diff lastChangeTime. we: %lld. server:%lld. send state "
                "info request again.",
                static_cast<long long>(callInfo->changeTime), static_cast<long long>(server));
            // changeTime stays as it is, so the answer with the states still counts as different
            // and gets processed.
            sendSyncSignal(shared_from_this(), session(), callInfo);
        } else {
            VRL_LOGI("%s", "收到更新的 state info，用作memberState触发状态机");
            auto u = std::make_shared<json>(json{{"info", i}});
            // The stamp moves only once the machine has accepted the event. After a refusal the
            // old one remains, and the next state info with the same server stamp is tried again.
            if (machine->fireEvent(VRLCallEventRecvMemberState, u)) {
                callInfo->changeTime = server;
            } else {
                VRL_LOGW("fire event recv member state err:%d, msg: %s, reason: %s", 0,
                         u->value("msg", std::string()).c_str(), u->value("reason", std::string()).c_str());
            }
        }
    }
    if (!i.is_object() || !i.contains("lastCustomTs")) return;
    const int64_t t = i.at("lastCustomTs").get<int64_t>();
    if (t == 0) return;
    // Both stamps come from outside (the service's, and whoever sent the
    // last custom signal): compared without overflow.
    if (laterBy(t, lastTimeReceiveCustomSignal(), kCustomSignalLagMs)) {
        VRL_LOGW("last custom ts large then local receive custom signal ts");
    }
    if (!i.contains("missed_uuid")) return;
    // The whole list is converted before the loop starts, so an entry that is not a string throws
    // before any id is added.
    for (const auto& id : i.at("missed_uuid").get<std::vector<std::string>>()) {
        // Ids that arrived lately are skipped, as the service may have listed them before they got
        // here.
        if (!receivedLately(id)) customSignalTracker->addUUID(id);
    }
}

// Applies a relay change from the service to the running session. Stale or malformed changes stop
// before the call record is touched; unusable entries are then removed one by one.
void VRLCallManager::receiveCallNewRelays(std::shared_ptr<VRLCallSignal> signal) {
    if (signal->sessionId != callInfo->sessionId) {
        VRL_LOGW("receive new relays with err session_id:%llu current:%llu",
                 static_cast<unsigned long long>(signal->sessionId),
                 static_cast<unsigned long long>(callInfo->sessionId));
        return;
    }
    if (signal->from != -1) {
        VRL_LOGW("receive incorrect new relays signal from:%llu sid:%llu",
                 static_cast<unsigned long long>(signal->from), static_cast<unsigned long long>(signal->sessionId));
        return;
    }
    const json& i = signal->info ? *signal->info : json();
    if (!i.is_object() || !i.contains("lastRelayChangeTime")) return;
    const int64_t t = i.at("lastRelayChangeTime").get<int64_t>();
    // The stamp orders the changes: with 50 on record, 50 is a repeat and 40 is outdated, so only
    // 51 or more goes on.
    if (t == callInfo->lastRelayChangeTime) return;
    if (t < callInfo->lastRelayChangeTime) {
        VRL_LOGI("drop old-dated relay change signal. %s",
                 VRLLogText::escape(i.dump(-1, ' ', false, json::error_handler_t::replace)).c_str());
        return;
    }
    const json& entries = i.at("newRelay");
    if (!entries.is_object()) throw std::invalid_argument("newRelay is not an object");
    // A session takes at most this many relays; a longer list is refused
    // whole rather than cut, since its indexes name slots.
    if (entries.size() > VRLCallRelays::kMaxRelays) {
        VRL_LOGW("new relays of session %lld refused: %d entries", static_cast<long long>(callInfo->sessionId),
                 static_cast<int>(entries.size()));
        return;
    }
    VRLSessionSocket::RelayChange change;
    for (const auto& item : entries.items()) {
        const json& e = item.value();
        // at() throws when a field is missing or of the wrong type. The record's stamp has not
        // moved yet, so a corrected signal with the same stamp is still accepted.
        RelayInfoInJson relay{e.at("address").get<std::string>(), e.at("pubkey").get<std::string>()};
        // Keys that name the same number share one slot and the later one wins: "2" and "2a" both
        // write slot 2.
        change[relayIndex(item.key())] = {relay.address, relay.pubkey};
    }
    // Set once every entry has been read, and before the filtering, so a repeat is ignored even if
    // no entry proves usable.
    callInfo->lastRelayChangeTime = t;
    // The filters work on a plain list, which loses the slot numbers. The change is therefore kept
    // beside it and reduced afterwards to the pairs that survived. At most kMaxRelays entries get
    // here, so keepUsable has nothing to cut.
    VRLCallRelayList usable;
    for (const auto& c : change) usable.push_back(c.second);
    VRLCallRelays::keepUsable(usable, callInfo->sessionId, "new_relays");
    VRLSdwan::dropKeylessRelays(usable, callInfo->sessionId);
    for (auto it = change.begin(); it != change.end();) {
        bool kept = false;
        for (const auto& u : usable) kept = kept || u == it->second;
        // erase returns the following element, which keeps the loop valid while it removes
        // entries.
        it = kept ? std::next(it) : change.erase(it);
    }
    const auto s = session();
    if (!s) {
        VRL_LOGE("transport is null when we received new_relay signal");
        return;
    }
    // If no entry survived, the session keeps the relays it has.
    if (!change.empty()) s->changeRelay(change);
}

// Creation of a call's media session on the facade: relay keys completed
// from the stored UDP list or fetched, the relay authentication handler, the
// shared io_context and its worker threads.
#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>

#include "VRLSdwan/Core/VRLRelayAddressCheck.h"
#include "VRLSdwan/Core/VRLSdwan.h"
#include "VRLSdwan/Core/sdwan_service_factory.h"
#include "VRLSdwan/Crypto/RelayAuthHandler.h"
#include "VRLSdwan/Http/corbalith/VRLHttpApi.h"
#include "VRLSdwan/Login/VRLLoginManager.h"
#include "VRLSdwan/Relay/VRLUdpSocket.h"
#include "VRLSdwan/UIProxy/VRLUIApplication.h"
#include "VRLSdwan/Utils/KitSettings.h"
#include "VRLSdwan/Utils/NLock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLLogText.h"
#include "VRLSdwan/Utils/VRLMutex.h"

namespace {

constexpr int kStatusOk = 200;

// The pointer form of boost::get gives null instead of throwing when the result holds another
// alternative, and that case and an empty shared_ptr both end in one static null value. Otherwise
// the reference points into the JSON that `body` keeps alive, so it must not outlive `body`.
const nlohmann::json& bodyOf(const HttpResult& body) {
    static const nlohmann::json null;
    const auto* p = boost::get<std::shared_ptr<nlohmann::json>>(&body);
    return (p != nullptr && *p) ? **p : null;
}

// Reads an object whose member names are ignored and whose values carry an address and a key.
// Entries without both strings are skipped one by one, so {"0": {"address": "a", "pubkey": "k"},
// "1": {"address": "b"}} gives just the pair a, k. A body that is not an object gives an empty
// list.
std::vector<RelayInfoInJson> keyReplyEntries(const nlohmann::json& body) {
    std::vector<RelayInfoInJson> out;
    if (!body.is_object()) return out;
    for (const auto& item : body.items()) {
        const auto& e = item.value();
        if (!e.is_object()) continue;
        auto a = e.find("address");
        auto k = e.find("pubkey");
        if (a == e.end() || k == e.end() || !a->is_string() || !k->is_string()) continue;
        out.push_back({a->get<std::string>(), k->get<std::string>()});
    }
    return out;
}

}  // namespace

// The session a key reply is for; filled once the session exists, read by
// callbacks that may run on the relay socket's threads before that.
struct VRLSdwan::TransportSessionSlot {
    vrl::Mutex mutex;
    std::weak_ptr<VRLTransportSession> session VRL_GUARDED_BY(mutex);
    std::shared_ptr<VRLTransportSession> get() {
        vrl::LockGuard lk(mutex);
        // Null both before set() ran and after the session was destroyed. The slot is shared by
        // the reply handlers, so a strong pointer here would let a pending request keep a finished
        // session alive.
        return session.lock();
    }
    void set(const std::shared_ptr<VRLTransportSession>& s) {
        vrl::LockGuard lk(mutex);
        session = s;
    }
};

// dropUnusableRelays reads this setting anew for each session, so a change affects sessions
// created later and not relay lists already filtered.
void VRLSdwan::setAllowLocalRelays(bool allow) { vrl::settings::relay::allowLocal.set(allow); }
bool VRLSdwan::allowLocalRelays() { return vrl::settings::relay::allowLocal.get(); }
void VRLSdwan::setRequireEncryptedMedia(bool require) { vrl::settings::relay::requireEncryptedMedia.set(require); }
bool VRLSdwan::requireEncryptedMedia() { return vrl::settings::relay::requireEncryptedMedia.get(); }
void VRLSdwan::setRequireRelayKeys(bool require) { vrl::settings::relay::requireKey.set(require); }
bool VRLSdwan::requireRelayKeys() { return vrl::settings::relay::requireKey.get(); }

// The list comes from other members' signals: unusable addresses go, and
// the relay socket takes at most kRelaysPerCall paths.
void VRLSdwan::dropUnusableRelays(RelayList& relays, long long sessionId) {
    const bool allowLocal = allowLocalRelays();
    for (auto it = relays.begin(); it != relays.end();) {
        if (VRLRelayAddressCheck::usable(it->first, allowLocal)) {
            ++it;
        } else {
            VRL_LOGW("session %lld: relay %s refused", sessionId, VRLLogText::escape(it->first).c_str());
            // erase returns the entry after the removed one, which is why this branch does not
            // advance the iterator itself.
            it = relays.erase(it);
        }
    }
    // Cut after the filter, so that refused addresses do not use up places; the order of the
    // remaining relays is kept.
    if (relays.size() > kRelaysPerCall) {
        VRL_LOGW("session %lld given %d relays, using the first %d", sessionId, static_cast<int>(relays.size()),
                 static_cast<int>(kRelaysPerCall));
        relays.resize(kRelaysPerCall);
    }
}

// Runs after the keys were completed from the stored list: a key that only
// a later reply could bring does not count.
void VRLSdwan::dropKeylessRelays(RelayList& relays, long long sessionId) {
    // With the setting off, relays without a key stay in the list and their keys may still arrive
    // through the reply handler.
    if (!requireRelayKeys()) return;
    for (auto it = relays.begin(); it != relays.end();) {
        if (!it->second.empty()) {
            ++it;
        } else {
            VRL_LOGW("session %lld: relay %s has no key, refused", sessionId, VRLLogText::escape(it->first).c_str());
            it = relays.erase(it);
        }
    }
}

// Fills empty keys in place from the stored list and never replaces a key the caller gave. With
// relays a (key K1), b and c (no key) and a stored key K2 for b, b gets K2, `missing` becomes [c]
// and noKeyAtAll is cleared. An empty list leaves the result as constructed.
VRLSdwan::RelayKeyCompletion VRLSdwan::completeRelayKeys(RelayList& relays) {
    RelayKeyCompletion result;
    bool tableBuilt = false;
    std::map<std::string, std::string> stored;
    for (auto& relay : relays) {
        if (!relay.second.empty()) {
            result.noKeyAtAll = false;
            continue;
        }
        // The table is built at the first relay without a key and then reused, so the mutex is
        // taken at most once, and not at all when each relay brought its key. The copy lets the
        // lookups run without the lock.
        if (!tableBuilt) {
            tableBuilt = true;
            for (NLock lk(mutex); lk; lk.setUnlock()) {
                for (const auto& e : udpRelays) {
                    // Skipping empty keys keeps a keyless duplicate of an address from overwriting
                    // a key found earlier; among entries with keys the last one wins.
                    if (!e.second.empty()) stored[e.first] = e.second;
                }
            }
            auto it = stored.find(relay.first);
            VRL_LOGI("created local map when:%s. localmap value:%s", VRLLogText::escape(relay.first).c_str(),
                     it == stored.end() ? "" : it->second.c_str());
        }
        auto it = stored.find(relay.first);
        if (it != stored.end()) relay.second = it->second;
        if (!relay.second.empty()) {
            result.noKeyAtAll = false;
        } else {
            result.missing.push_back(relay.first);
        }
    }
    return result;
}

// A key reply updates the stored list (archived when it changed) and, once
// the session exists, the session's paths.
HttpCompletion VRLSdwan::relayKeyReplyHandler(std::shared_ptr<TransportSessionSlot> slot) {
    // Held weakly, so a request still in flight does not prolong the life of the facade.
    // shared_from_this requires that the facade is already owned by a shared_ptr.
    std::weak_ptr<VRLSdwan> weakSelf = shared_from_this();
    return [weakSelf, slot](std::shared_ptr<nlohmann::json>, int status, HttpResult body, int error) {
        if (status != kStatusOk || error != 0) {
            VRL_LOGW("get relay pub failed: error:%d, status:%d", error, status);
            return;
        }
        const nlohmann::json& j = bodyOf(body);
        // The `replace` handler matters: by default dump() throws on invalid UTF-8, and a
        // malformed reply would then leave this callback by exception.
        VRL_LOGI("get udp relay pub response raw:%s",
                 VRLLogText::escape(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)).c_str());
        const auto entries = keyReplyEntries(j);
        auto self = weakSelf.lock();
        if (!self) {
            VRL_LOGW("Relay pub response has been gotten but sdwan lock failed. Ignore update");
            return;
        }
        for (NLock lk(self->mutex); lk; lk.setUnlock()) {
            bool changed = false;
            // tryReplace stands left of the || so that it runs for each entry; the other way
            // round, the first change would short-circuit the rest.
            for (const auto& e : entries) changed = tryReplace(e, self->udpRelays) || changed;
            if (changed) self->relayArchive.archiveUdpRelays(self->udpRelays);
        }
        // Done after the facade's mutex is released. The session gets each entry of the reply,
        // including those that left the stored list unchanged.
        if (auto session = slot->get()) {
            for (const auto& e : entries) session->notifyRelayPubChange(e.address, e.pubkey);
        }
    };
}

// What the relay socket calls when a relay's key stopped working: one fetch
// of that relay's key, answered through `replyHandler`.
VRLSdwan::RelayKeyRefresh VRLSdwan::relayKeyRefresher(HttpCompletion replyHandler) {
    // Both pointers are weak because the callback is stored in the authentication handler, which
    // can outlast the facade or its HTTP object. The HTTP object is the one present now; a later
    // replacement in the facade is not picked up.
    std::weak_ptr<VRLSdwan> weakSelf = shared_from_this();
    std::weak_ptr<VRLHttpApi> weakApi = httpApi;
    return [weakSelf, weakApi, replyHandler](const std::string& address) {
        VRL_LOGI("in udp relay pub refresh callback for relay:%s", VRLLogText::escape(address).c_str());
        auto api = weakApi.lock();
        if (!api) {
            VRL_LOGW("httpApi cannot be hold. Skip refresh relay pub for %s", VRLLogText::escape(address).c_str());
            return;
        }
        auto self = weakSelf.lock();
        if (!self) {
            VRL_LOGW("sdwan cannot be hold. Skip refresh relay pub for %s", VRLLogText::escape(address).c_str());
            return;
        }
        // The account is read when the refresh happens, not when the session was created.
        api->apiGetUDPRelayPub(self->activeAccount(), {address}, replyHandler);
    };
}

// One retry after a failed construction, with a fresh io_context when the
// old one is gone.
std::shared_ptr<VRLTransportSession> VRLSdwan::constructTransportSession(const TransportSessionRequest& request,
                                                                         const RelayKeyRefresh& refresh) {
    // Each attempt makes its own handler and reads the context again, so the second one sees a
    // context recreated in between. `request` is passed as const, so both attempts start from the
    // same relays.
    auto attempt = [&]() -> std::shared_ptr<VRLTransportSession> {
        auto handler = makeRelayAuthHandler(false);
        // Installed before the hand-over: the socket may ask for a key as
        // soon as it registers.
        handler->setRefreshRelayPubCallback(refresh);
        std::shared_ptr<boost::asio::io_context> io;
        // The copied pointer keeps the context alive while the session is constructed outside the
        // lock.
        for (NLock lk(mutex); lk; lk.setUnlock()) io = ioContext;
        return std::make_shared<VRLTransportSession>(request.type, request.sessionId, request.uid, request.relays,
                                                     handler, p2pEnabledRatio.load(), io, networkState,
                                                     request.ui, request.encrypt);
    };
    try {
        return attempt();
    } catch (const std::exception& e) {
        VRL_LOGE("cannot create transport %lld by:%s. try again.", request.sessionId, e.what());
    }
    // Read under the lock, and outside the handler: the lock analysis does
    // not look into catch blocks.
    bool contextGone = false;
    for (NLock lk(mutex); lk; lk.setUnlock()) contextGone = !ioContext;
    if (contextGone) {
        VRL_LOGW("recreate iocontext for sdwan");
        ensureIoContext();
    }
    try {
        return attempt();
    } catch (const std::exception& e) {
        VRL_LOGE("Failed to create transport %lld by:%s.", request.sessionId, e.what());
    }
    return nullptr;
}

// Throws when the facade is not registered, but returns null when both construction attempts fail,
// so callers have to handle both.
std::shared_ptr<VRLTransportSession> VRLSdwan::newTransportSession(long long sessionId, RelayList relays,
                                                                   VRLTransportSessionType type, bool encrypt) {
    if (!registered) throw std::runtime_error("call registerWithOption first");
    // Has to come before constructTransportSession, whose attempts hand the current context to the
    // session.
    ensureIoContext();
    TransportSessionRequest request{sessionId, activeAccount().uid, type, encrypt, uiApp, {}};
    VRL_LOGI("in create transport:%lld\n", request.uid);
    if (!request.ui) {
        VRL_LOGE("SHOULD NOT HAPPEN: uiApp set to nullptr. Create a default one. sdwan: %p",
                 static_cast<const void*>(this));
        // The substitute goes into this request alone; uiApp itself stays null.
        request.ui = serviceFactory->createVRLUIApplication(*this);
    }
    dropUnusableRelays(relays, sessionId);
    // `keys.missing` is recorded before dropKeylessRelays runs. A relay refused for lack of a key
    // can therefore still be asked for below, and the reply puts its key into the stored list for
    // later sessions.
    const RelayKeyCompletion keys = completeRelayKeys(relays);
    dropKeylessRelays(relays, sessionId);
    request.relays = std::move(relays);

    auto slot = std::make_shared<TransportSessionSlot>();
    const HttpCompletion replyHandler = relayKeyReplyHandler(slot);
    auto session = constructTransportSession(request, relayKeyRefresher(replyHandler));
    if (!session) {
        VRL_LOGE("retry create transport failed");
        return nullptr;
    }
    // From here on replies reach the session. The slot is filled before the request below is sent,
    // so that its answer finds the session.
    slot->set(session);
    for (NLock lk(mutex); lk; lk.setUnlock()) {
        // Check and start share one hold of the lock, so two sessions created at the same moment
        // do not interleave here.
        if (!workGuard) startRun();
    }
    session->init();
    // Keys are fetched here only for a mixed list: if a has a key and b and c have none, b and c
    // are requested; if none of the three has one, nothing is requested.
    if (!keys.noKeyAtAll && !keys.missing.empty() && httpApi) {
        std::string joined;
        for (const auto& m : keys.missing) joined += (joined.empty() ? "" : ",") + m;
        VRL_LOGI("some relay pubkey is empty:%s in session:%lld, try get them.", VRLLogText::escape(joined).c_str(),
                 sessionId);
        httpApi->apiGetUDPRelayPub(activeAccount(), keys.missing, replyHandler);
    }
    VRL_LOGI("in create transport:created\n");
    return session;
}

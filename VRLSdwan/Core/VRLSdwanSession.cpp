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
#include "VRLSdwan/UIProxy/VRLUIApplication.h"
#include "VRLSdwan/Utils/NLock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLLogText.h"

namespace {

constexpr int kStatusOk = 200;
std::atomic<bool> gAllowLocalRelays{false};

// The session a key reply is for; filled once the session exists, read by
// callbacks that may run on the relay socket's threads before that.
struct SessionSlot {
    std::mutex mutex;
    std::weak_ptr<VRLTransportSession> session;
    std::shared_ptr<VRLTransportSession> get() {
        std::lock_guard<std::mutex> lk(mutex);
        return session.lock();
    }
    void set(const std::shared_ptr<VRLTransportSession>& s) {
        std::lock_guard<std::mutex> lk(mutex);
        session = s;
    }
};

const nlohmann::json& bodyOf(const HttpResult& body) {
    static const nlohmann::json null;
    const auto* p = boost::get<std::shared_ptr<nlohmann::json>>(&body);
    return (p != nullptr && *p) ? **p : null;
}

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

void VRLSdwan::setAllowLocalRelays(bool allow) { gAllowLocalRelays = allow; }
bool VRLSdwan::allowLocalRelays() { return gAllowLocalRelays.load(); }

std::shared_ptr<VRLTransportSession> VRLSdwan::newTransportSession(long long sessionId, RelayList relays,
                                                                   VRLTransportSessionType type, bool encrypt) {
    if (!registered) throw std::runtime_error("call registerWithOption first");
    if (!ioContext) ensureIoContext();
    const long long uid = activeAccount().uid;
    VRL_LOGI("in create transport:%lld\n", uid);
    auto ui = uiApp;
    if (!ui) {
        VRL_LOGE("SHOULD NOT HAPPEN: uiApp set to nullptr. Create a default one. sdwan: %p",
                 static_cast<const void*>(this));
        ui = serviceFactory->createVRLUIApplication(*this);
    }
    // The list comes from other members' signals: unusable addresses go.
    const bool allowLocal = allowLocalRelays();
    for (auto it = relays.begin(); it != relays.end();) {
        if (VRLRelayAddressCheck::usable(it->first, allowLocal)) {
            ++it;
        } else {
            VRL_LOGW("session %lld: relay %s refused", sessionId, VRLLogText::escape(it->first).c_str());
            it = relays.erase(it);
        }
    }
    // The relay socket takes at most this many paths.
    if (relays.size() > kRelaysPerCall) {
        VRL_LOGW("session %lld given %d relays, using the first %d", sessionId, static_cast<int>(relays.size()),
                 static_cast<int>(kRelaysPerCall));
        relays.resize(kRelaysPerCall);
    }

    bool noKeyAtAll = true;
    bool tableBuilt = false;
    std::map<std::string, std::string> stored;
    std::vector<std::string> missing;
    for (auto& relay : relays) {
        if (!relay.second.empty()) {
            noKeyAtAll = false;
            continue;
        }
        if (!tableBuilt) {
            tableBuilt = true;
            for (NLock lk(mutex); lk; lk.setUnlock()) {
                for (const auto& e : udpRelays) {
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
            noKeyAtAll = false;
        } else {
            missing.push_back(relay.first);
        }
    }

    auto slot = std::make_shared<SessionSlot>();
    std::weak_ptr<VRLSdwan> weakSelf = shared_from_this();
    auto replyHandler = [weakSelf, slot](std::shared_ptr<nlohmann::json>, int status, HttpResult body, int error) {
        if (status != kStatusOk || error != 0) {
            VRL_LOGW("get relay pub failed: error:%d, status:%d", error, status);
            return;
        }
        const nlohmann::json& j = bodyOf(body);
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
            for (const auto& e : entries) changed = tryReplace(e, self->udpRelays) || changed;
            if (changed) self->relayArchive.archiveUdpRelays(self->udpRelays);
        }
        if (auto session = slot->get()) {
            for (const auto& e : entries) session->notifyRelayPubChange(e.address, e.pubkey);
        }
    };
    std::weak_ptr<VRLHttpApi> weakApi = httpApi;
    auto refresh = [weakSelf, weakApi, replyHandler](const std::string& address) {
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
        api->apiGetUDPRelayPub(self->activeAccount(), {address}, replyHandler);
    };

    std::shared_ptr<VRLTransportSession> session;
    const int ratio = p2pEnabledRatio.load();
    auto attempt = [&]() -> bool {
        auto handler = makeRelayAuthHandler(false);
        // Installed before the hand-over: the socket may ask for a key as
        // soon as it registers.
        handler->setRefreshRelayPubCallback(refresh);
        std::shared_ptr<boost::asio::io_context> io;
        for (NLock lk(mutex); lk; lk.setUnlock()) io = ioContext;
        session = std::make_shared<VRLTransportSession>(type, sessionId, uid, relays, handler, ratio, io,
                                                        networkState, ui, encrypt);
        return true;
    };
    try {
        attempt();
    } catch (const std::exception& e) {
        VRL_LOGE("cannot create transport %lld by:%s. try again.", sessionId, e.what());
        if (!ioContext) {
            VRL_LOGW("recreate iocontext for sdwan");
            ensureIoContext();
        }
        try {
            attempt();
        } catch (const std::exception& e2) {
            VRL_LOGE("Failed to create transport %lld by:%s.", sessionId, e2.what());
        }
    }
    if (!session) {
        VRL_LOGE("retry create transport failed");
        return nullptr;
    }
    slot->set(session);
    for (NLock lk(mutex); lk; lk.setUnlock()) {
        if (!workGuard) startRun();
    }
    session->init();
    if (!noKeyAtAll && !missing.empty() && httpApi) {
        std::string joined;
        for (const auto& m : missing) joined += (joined.empty() ? "" : ",") + m;
        VRL_LOGI("some relay pubkey is empty:%s in session:%lld, try get them.", VRLLogText::escape(joined).c_str(),
                 sessionId);
        httpApi->apiGetUDPRelayPub(activeAccount(), missing, replyHandler);
    }
    VRL_LOGI("in create transport:created\n");
    return session;
}

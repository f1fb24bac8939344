// The facade's relay lists: fetching with and without keys, the periodic
// refresh, the fallbacks, the relays of a new call and the relay
// authentication handlers tied to the lists.
#include <algorithm>
#include <map>

#include "VRLKit/DebugConfig/OXDebugConfig.h"
#include "VRLSdwan/Core/VRLLoginAuthPort.h"
#include "VRLSdwan/Core/VRLSdwan.h"
#include "VRLSdwan/Core/VRLUdpTester.h"
#include "VRLSdwan/Crypto/RelayAuthHandler.h"
#include "VRLSdwan/Http/corbalith/VRLHttpApi.h"
#include "VRLSdwan/Http/corbalith/VRLHttpExitHook.h"
#include "VRLSdwan/Login/VRLLoginManager.h"
#include "VRLSdwan/Signal/VRLSignalManager.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/KitSettings.h"
#include "VRLSdwan/Utils/NLock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLLogText.h"

namespace {

constexpr int kStatusOk = 200;
constexpr int kStatusNotFound = 404;
// Kept apart from the other failures: the makeSureRelay handlers stop on it without calling done,
// except for the fixed test accounts, which get the built-in development list.
constexpr int kStatusTokenExpired = 867;
constexpr const char* kProdEnv = "prod";
constexpr const char* kDevEnv = "dev";
constexpr const char* kDemoAppId = "demo";
constexpr const char* kSessionRelayPort = ":19001";
constexpr const char* kSessionRelayTlsPort = ":443";
// Test accounts of the development service: registration ids below this.
constexpr int64_t kFixedAccountRidLimit = 100;

// Returns a reference into the reply's own JSON, so it is valid only while the HttpResult lives.
// The pointer form of boost::get gives null instead of throwing when the variant holds something
// else; that case and an empty pointer both yield the static null value. The entry parsers below
// turn null into an empty list, so callers need no separate check.
const nlohmann::json& bodyOf(const HttpResult& body) {
    static const nlohmann::json null;
    const auto* p = boost::get<std::shared_ptr<nlohmann::json>>(&body);
    return (p != nullptr && *p) ? **p : null;
}

// One-line form for the log. The replace handler matters: with the default one, dump throws on
// invalid UTF-8, and a bad reply would break the handler that only wanted to log it.
std::string compact(const nlohmann::json& j) {
    return VRLLogText::escape(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Entries of a keyed reply: an array of {"address","pubkey"} objects; other
// members are skipped.
VRLRelayList keyedEntries(const nlohmann::json& body) {
    VRLRelayList out;
    if (!body.is_array()) return out;
    for (const auto& e : body) {
        if (!e.is_object()) continue;
        auto a = e.find("address");
        auto k = e.find("pubkey");
        // The type checks come before get<std::string>, which throws on any other JSON type. One
        // malformed entry is dropped this way and the rest of the list survives.
        if (a == e.end() || k == e.end() || !a->is_string() || !k->is_string()) continue;
        out.emplace_back(a->get<std::string>(), k->get<std::string>());
    }
    return out;
}

// For replies without keys: an array of bare address strings, kept in reply order. A body that is
// not an array gives an empty list, which callers cannot tell from an empty array.
std::vector<std::string> plainEntries(const nlohmann::json& body) {
    std::vector<std::string> out;
    if (!body.is_array()) return out;
    for (const auto& e : body) {
        if (e.is_string()) out.push_back(e.get<std::string>());
    }
    return out;
}

// The key reply is an object whose member values hold the entries, unlike the array that
// keyedEntries reads. Member names are ignored and the address comes from the entry itself:
// {"x":{"address":"a:1","pubkey":"k"}} gives the one pair a:1 and k.
std::vector<RelayInfoInJson> keyReplyEntries(const nlohmann::json& body) {
    std::vector<RelayInfoInJson> out;
    if (!body.is_object()) return out;
    for (const auto& [name, e] : body.items()) {
        (void)name;
        if (!e.is_object()) continue;
        auto a = e.find("address");
        auto k = e.find("pubkey");
        if (a == e.end() || k == e.end() || !a->is_string() || !k->is_string()) continue;
        out.push_back({a->get<std::string>(), k->get<std::string>()});
    }
    return out;
}

// Keeps earlier keyed entries (not named again) up to `limit` entries.
void fillFromPrevious(VRLRelayList& list, const std::map<std::string, std::string>& previousIn, size_t limit) {
    // A copy, because addresses already listed are marked in it by blanking their key. Example
    // with limit 3, a list holding a, and earlier entries a, b, d, e with keys and c without: a is
    // blanked and skipped, b is added, c is skipped for want of a key, d brings the size to 3 and
    // e is left out.
    std::map<std::string, std::string> previous = previousIn;
    for (const auto& e : list) previous[e.first] = std::string();
    // The map is walked in address order, so the entries added do not keep their earlier ranking.
    // A list already at the limit gains nothing and is never shortened.
    for (const auto& [address, key] : previous) {
        if (list.size() >= limit) break;
        if (!key.empty()) list.emplace_back(address, key);
    }
}

}  // namespace

// The production flag wins over env. Otherwise env is either the development name or, if it
// contains a dot, a host name of its own: "a.b" gives "a.b:19001" and "a.b:443". Any other value
// gives an empty list, which callers must expect.
std::vector<std::string> initSessionRelayByFixed(bool isProd, const std::string& env) {
    if (isProd) return vrl::settings::relay::builtInSessionRelaysProd.get();
    if (env == kDevEnv) return vrl::settings::relay::builtInSessionRelaysDev.get();
    if (env.find('.') != std::string::npos) return {env + kSessionRelayPort, env + kSessionRelayTlsPort};
    return {};
}

// Gives each address the same second value. The callers here pass an empty string, which stands
// for a relay whose key is not known; fillFromPrevious does not carry such entries over.
std::vector<std::pair<std::string, std::string>> vector_pair_from_vector(const std::vector<std::string>& v,
                                                                         const std::string& second) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& s : v) out.emplace_back(s, second);
    return out;
}

// True only if a stored key really changed, which is what the caller uses to decide on archiving.
// An address missing from the list is not added. The list is changed in place, so the caller must
// hold the lock that guards it.
bool tryReplace(const RelayInfoInJson& record, std::vector<std::pair<std::string, std::string>>& list) {
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == record.address; });
    if (it == list.end() || it->second == record.pubkey) return false;
    it->second = record.pubkey;
    return true;
}

// Stored in the settings rather than in the object, so the list is not tied to the fetched relays
// or their mutex. getSessionRelays and selectedUdpRelays read it when they run, so a new value
// takes effect at their next call.
void VRLSdwan::setFallbackUdpRelays(const std::vector<std::string>& relays) {
    vrl::settings::relay::fallbackUdpRelays.set(relays);
}

std::vector<std::string> VRLSdwan::fallbackUdpRelays() { return vrl::settings::relay::fallbackUdpRelays.get(); }

// Sets both lists at once; initSessionRelayByFixed picks one of them later, when a fetch has
// failed.
void VRLSdwan::setBuiltInSessionRelays(const std::vector<std::string>& prod, const std::vector<std::string>& dev) {
    vrl::settings::relay::builtInSessionRelaysProd.set(prod);
    vrl::settings::relay::builtInSessionRelaysDev.set(dev);
}

void VRLSdwan::setFixedAccountToken(const std::string& token) { vrl::settings::relay::fixedAccountToken.set(token); }

std::string VRLSdwan::fixedAccountToken() { return vrl::settings::relay::fixedAccountToken.get(); }

namespace {

// The development service's fixed test accounts never get their token
// refreshed, so an expired-token answer would leave them without signalling:
// they take the built-in development list instead. Only in the development
// environment, and only with the configured token (empty: never).
bool usesFixedAccountList(const std::string& env, const VRLAccount& account) {
    const std::string token = VRLSdwan::fixedAccountToken();
    // All conditions must hold: with the right token, rid 99 passes and rid 100 does not. The test
    // for an empty token keeps an account whose own token is empty from matching an unset one.
    return env == kDevEnv && !token.empty() && account.atoken == token && account.rid < kFixedAccountRidLimit;
}

}  // namespace

// Returns true if done has already run on this thread. False means a session list request was
// started and done is left to its handlers. Only the session list can delay done: a missing UDP
// list is requested without waiting, and without httpApi done runs at once even if the session
// list is empty.
bool VRLSdwan::makeSureRelay(std::function<void()> done) {
    if (option.appID == kDemoAppId) {
        done();
        return true;
    }
    VRL_LOGI("check relay");
    bool sessionEmpty = false, udpEmpty = false;
    // This loop form is a scoped lock: the body runs once with the mutex held and setUnlock ends
    // it. Both flags are read together here so that the requests and done run without the lock.
    for (NLock lk(mutex); lk; lk.setUnlock()) {
        sessionEmpty = sessionRelays.empty();
        udpEmpty = udpRelays.empty();
    }
    // The handlers hold a strong reference, so the object lives until the session request is
    // answered. It must already be owned by a shared_ptr, or shared_from_this throws.
    auto self = shared_from_this();
    if (sessionEmpty && httpApi) {
        const bool isProd = option.env == kProdEnv;
        // Plain list after a failed keyed one; on a second failure the
        // built-in list for the environment.
        auto plainHandler = [self, isProd, done](std::shared_ptr<nlohmann::json>, int status, HttpResult body, int) {
            const nlohmann::json& j = bodyOf(body);
            if (status == kStatusOk) {
                VRL_LOGI("get session relay success. %s\n", compact(j).c_str());
                // Limited to this branch, so the lock is released before done runs below; a done
                // that calls getSessionRelays takes the same mutex.
                NLock lk(self->mutex);
                self->sessionRelays = vector_pair_from_vector(plainEntries(j), "");
                self->relayArchive.archiveSessionRelays(self->sessionRelays);
            } else if (status == kStatusTokenExpired) {
                VRL_LOGI("get sesion relay failed by status 867 (token expired). Will retry after token refresh.");
                return;
            } else {
                VRL_LOGE("get session relay error %d after retry \n", status);
                // The built-in list is put in place first so that done has something to work with.
                // initSessionRelays then starts another fetch, outside the lock, whose reply may
                // replace the list later; done does not wait for it. The built-in list is not
                // archived.
                for (NLock lk(self->mutex); lk; lk.setUnlock()) {
                    self->sessionRelays = vector_pair_from_vector(initSessionRelayByFixed(isProd, self->option.env), "");
                }
                self->initSessionRelays();
            }
            done();
        };
        auto secondKeyed = [self, isProd, done, plainHandler](std::shared_ptr<nlohmann::json> h, int status,
                                                              HttpResult body, int error) {
            // No plain request follows a second keyed failure: the failed reply goes straight to
            // plainHandler, which reads its status. An expired token ends the chain there, and any
            // other failure selects the built-in list.
            if (status != kStatusOk) return plainHandler(std::move(h), status, std::move(body), error);
            const nlohmann::json& j = bodyOf(body);
            for (NLock lk(self->mutex); lk; lk.setUnlock()) {
                self->sessionRelays = keyedEntries(j);
                VRL_LOGI("get session relay with auth success. %s\n", compact(j).c_str());
                // Only production asks for more when the keyed list is short. done runs below
                // without waiting for that second reply, and plainHandler calls it again when the
                // reply comes, so done has to bear being called twice.
                if (isProd && self->sessionRelays.size() < kProdSessionMinimum) {
                    VRL_LOGI("get more session relay without auth");
                    self->httpApi->apiGetSessionRelay(self->activeAccount(), plainHandler);
                }
                self->relayArchive.archiveSessionRelays(self->sessionRelays);
            }
            done();
        };
        httpApi->apiGetSessionRelayWithAuth(
            activeAccount(), [self, done, plainHandler, secondKeyed](std::shared_ptr<nlohmann::json>, int status,
                                                                      HttpResult body, int) {
                const nlohmann::json& j = bodyOf(body);
                if (status == kStatusOk) {
                    for (NLock lk(self->mutex); lk; lk.setUnlock()) {
                        self->sessionRelays = keyedEntries(j);
                        VRL_LOGI("get session relay with auth success. %s\n", compact(j).c_str());
                        self->relayArchive.archiveSessionRelays(self->sessionRelays);
                    }
                    done();
                } else if (status == kStatusTokenExpired) {
                    VRL_LOGI("get sesion relay failed by status 867 (token expired). Will retry after token refresh.");
                    // For other accounts the chain ends here and done is not called.
                    if (!usesFixedAccountList(self->option.env, self->activeAccount())) return;
                    for (NLock lk(self->mutex); lk; lk.setUnlock()) {
                        // Passing false for isProd is right here because usesFixedAccountList
                        // holds only in the development environment.
                        self->sessionRelays = vector_pair_from_vector(initSessionRelayByFixed(false, self->option.env), "");
                    }
                    done();
                } else {
                    VRL_LOGW("get session relay error %d . retry once\n", status);
                    // A 404 on the keyed request leads to the plain one, while any other failure
                    // repeats the keyed request once. So 404 then 200 ends with a list without
                    // keys, and 500 then 500 ends with the built-in list.
                    if (status == kStatusNotFound) {
                        self->httpApi->apiGetSessionRelay(self->activeAccount(), plainHandler);
                    } else {
                        self->httpApi->apiGetSessionRelayWithAuth(self->activeAccount(), secondKeyed);
                    }
                }
            });
    }
    if (udpEmpty) initUdpRelays();
    // Records when a request was started, not when it succeeded. updateRelayList measures the age
    // of the lists from this value, on the steady clock, so changes to the wall clock do not
    // affect it.
    if ((sessionEmpty && httpApi) || udpEmpty) {
        NLock lk(mutex);
        relayLastUpdate = vrl::KitClock::steadyMs();
    }
    if (sessionEmpty && httpApi) return false;
    done();
    return true;
}

// Returns a task that sets up the signal channel the first time and afterwards only registers it
// again, at limited intervals. It holds a weak reference, so keeping the task does not keep the
// object alive.
std::function<void()> VRLSdwan::getMakeSureRelayLamda() {
    std::weak_ptr<VRLSdwan> weak = shared_from_this();
    return [weak] {
        auto self = weak.lock();
        if (!self || !self->signalManager) return;
        // A relay request given up at exit still completes, into its
        // fallback; a signal channel set up then would leave its socket and
        // threads to a process that no longer ends them.
        if (VRLHttpExitHook::exiting()) {
            VRL_LOGI("signal channel not set up: the process is exiting");
            return;
        }
        if (!self->signalManager->is_inited()) {
            auto handler = self->makeRelayAuthHandler(true);
            // Takes the mutex itself and returns a copy, so init works on its own list while
            // fetches go on replacing the shared one.
            const RelayList relays = self->getSessionRelays();
            self->signalManager->init(relays, self->activeAccount(), self->networkState, handler);
            for (NLock lk(self->mutex); lk; lk.setUnlock()) self->lastSignalRegisterTime = vrl::KitClock::wallMs();
            self->signalManager->registerSignalChannel();
            return;
        }
        bool due = false;
        for (NLock lk(self->mutex); lk; lk.setUnlock()) {
            const int64_t now = vrl::KitClock::wallMs();
            // The check and the new time stamp share one lock, so of two tasks running at once
            // only one finds the registration due. The registration itself is made after the lock
            // is released.
            due = now - self->lastSignalRegisterTime > kSignalReregisterSpacingMs;
            if (due) self->lastSignalRegisterTime = now;
        }
        if (due) self->signalManager->registerSignalChannel();
    };
}

// Fetches only when no refresh timer is armed. The timer's task clears the timer before it calls
// back in here, so each firing takes the fetching path and arms the next timer. A call while the
// timer is armed and the lists are recent changes nothing.
void VRLSdwan::updateRelayList() {
    bool fetch = false;
    for (NLock lk(mutex); lk; lk.setUnlock()) {
        const int64_t age = vrl::KitClock::steadyMs() - relayLastUpdate;
        if (relayRefreshTimer && age <= kRelayStaleMs) {
            // The last number is the age in minutes: 5400000 ms is logged as 90.
            VRL_LOGI("relay last update:%lld. less then 2 hour.:%d", static_cast<long long>(relayLastUpdate),
                     static_cast<int>(age / 60000));
            return;
        }
        fetch = !relayRefreshTimer;
        if (relayRefreshTimer) relayRefreshTimer->cancel();
        // Weak, so that a waiting timer does not keep the object alive.
        std::weak_ptr<VRLSdwan> weak = shared_from_this();
        relayRefreshTimer = VRLDispatch::sharedInst().scheduleOnQueue(
            VRLDispatch::sharedInst().SerialQ,
            [weak] {
                auto self = weak.lock();
                if (!self) return;
                bool run = false;
                for (NLock lk2(self->mutex); lk2; lk2.setUnlock()) {
                    // Once running is false the task does nothing, so no new timer is armed and
                    // the refresh chain ends.
                    run = self->running;
                    if (run && self->relayRefreshTimer) {
                        self->relayRefreshTimer->cancel();
                        // The reset is what lets the next call fetch: updateRelayList takes a
                        // timer that is still set as a sign that no fetch is needed. That call
                        // comes after the unlock because it takes the mutex again.
                        self->relayRefreshTimer.reset();
                    }
                }
                if (run) self->updateRelayList();
            },
            kRelayRefreshMs);
        // Set before the requests go out, so a second call arriving while they are pending sees
        // recent lists and does not fetch again.
        if (fetch) relayLastUpdate = vrl::KitClock::steadyMs();
    }
    if (fetch) {
        initSessionRelays();
        initUdpRelays();
    }
}

// Refreshes the session list in the background. Unlike makeSureRelay it reports to nobody and has
// no built-in fallback: when a request fails, the list in use stays.
void VRLSdwan::initSessionRelays() {
    if (!httpApi) return;
    auto self = shared_from_this();
    auto plainHandler = [self](std::shared_ptr<nlohmann::json>, int status, HttpResult body, int) {
        if (status != kStatusOk) {
            VRL_LOGW("get session relay error %d \n", status);
            return;
        }
        const nlohmann::json& j = bodyOf(body);
        const auto addresses = plainEntries(j);
        NLock lk(self->mutex);
        // An empty list, which also results from a body of the wrong shape, must not wipe relays
        // that still work.
        if (addresses.empty()) {
            VRL_LOGE("get session list ok, but is empty. {}");
            return;
        }
        self->sessionRelays = vector_pair_from_vector(addresses, "");
        VRL_LOGI("get session relay success. %s\n", compact(j).c_str());
        self->relayArchive.archiveSessionRelays(self->sessionRelays);
    };
    httpApi->apiGetSessionRelayWithAuth(
        activeAccount(), [self, plainHandler](std::shared_ptr<nlohmann::json>, int status, HttpResult body, int) {
            if (status != kStatusOk) {
                VRL_LOGW("get session relay error %d \n", status);
                // Only a 404 leads to the plain request; other failures leave the current list
                // until a later refresh.
                if (status == kStatusNotFound) self->httpApi->apiGetSessionRelay(self->activeAccount(), plainHandler);
                return;
            }
            const nlohmann::json& j = bodyOf(body);
            NLock lk(self->mutex);
            const RelayList entries = keyedEntries(j);
            if (entries.empty()) {
                VRL_LOGE("get auth session relay ok,but is emtpy. {}");
            } else {
                self->sessionRelays = entries;
                VRL_LOGI("get session relay with auth success. %s\n", compact(j).c_str());
            }
            // Measures the list now held, not the reply: after an empty reply the older entries
            // are what counts. A short production list is not archived here; plainHandler archives
            // once it has a usable reply.
            if (self->option.env == kProdEnv && self->sessionRelays.size() < kProdSessionMinimum) {
                VRL_LOGI("get more session relay without auth");
                self->httpApi->apiGetSessionRelay(self->activeAccount(), plainHandler);
            } else {
                self->relayArchive.archiveSessionRelays(self->sessionRelays);
            }
        });
}

// Asks for keyed relays first and for plain ones after a 404 or when too few keyed ones are at
// hand. Relays whose keys are known from the previous list fill up a short reply. The handlers
// hold weak references, so a reply that comes after the object is gone is dropped.
void VRLSdwan::initUdpRelays() {
    if (!httpApi) return;
    std::weak_ptr<VRLSdwan> weak = shared_from_this();
    auto previousOf = [](const RelayList& list) {
        std::map<std::string, std::string> m;
        for (const auto& e : list) m[e.first] = e.second;
        return m;
    };
    auto plainHandler = [weak, previousOf](std::shared_ptr<nlohmann::json>, int status, HttpResult body, int) {
        auto self = weak.lock();
        if (!self) return;
        if (status != kStatusOk) {
            VRL_LOGW("get udp relay error \n");
            return;
        }
        const nlohmann::json& j = bodyOf(body);
        for (NLock lk(self->mutex); lk; lk.setUnlock()) {
            // Must be taken before the next line overwrites the list, or there would be nothing
            // left to fill from.
            const auto previous = previousOf(self->udpRelays);
            self->udpRelays = vector_pair_from_vector(plainEntries(j), "");
            VRL_LOGI("get udp relay success. %s\n", compact(j).c_str());
            // Archiving and testing come before the filling, so both get only what this reply
            // named and not the entries carried over.
            self->relayArchive.archiveUdpRelays(self->udpRelays);
            if (!self->udpRelays.empty() && self->udpTester) self->udpTester->testRelays(self->udpRelays);
            fillFromPrevious(self->udpRelays, previous, kUdpFillAfterPlain);
        }
        // Called after the unlock: it takes the mutex itself, and the waiting tasks may call
        // methods that do so too.
        self->runUdpRelayWaiters();
    };
    httpApi->apiGetUDPRelayWithAuth(
        activeAccount(), [weak, previousOf, plainHandler](std::shared_ptr<nlohmann::json>, int status, HttpResult body,
                                                          int) {
            auto self = weak.lock();
            if (!self) return;
            if (status != kStatusOk) {
                VRL_LOGW("get udp relay error %d\n", status);
                if (status == kStatusNotFound) self->httpApi->apiGetUDPRelay(self->activeAccount(), plainHandler);
                return;
            }
            const nlohmann::json& j = bodyOf(body);
            for (NLock lk(self->mutex); lk; lk.setUnlock()) {
                const auto previous = previousOf(self->udpRelays);
                self->udpRelays = keyedEntries(j);
                VRL_LOGI("get udp relay success. %s\n", compact(j).c_str());
                // A keyed reply below the minimum is neither archived nor tested, though its
                // entries are still used.
                if (self->udpRelays.size() >= kKeyedUdpMinimum) {
                    self->relayArchive.archiveUdpRelays(self->udpRelays);
                    if (self->udpTester) self->udpTester->testRelays(self->udpRelays);
                }
                fillFromPrevious(self->udpRelays, previous, kUdpFillAfterKeyed);
                // Counted after the filling, so earlier keyed relays can make up for a short reply
                // and spare the plain request. If that is still sent, plainHandler finds this
                // merged list as its previous one and can carry over keyed relays that the plain
                // reply does not name.
                if (self->udpRelays.size() < kKeyedUdpMinimum) {
                    self->httpApi->apiGetUDPRelay(self->activeAccount(), plainHandler);
                }
            }
            self->runUdpRelayWaiters();
        });
}

// Returns a copy of the session list, with the fallback UDP relays standing in during development.
// The result can be empty, which is only logged, so callers must cope with it.
VRLSdwan::RelayList VRLSdwan::getSessionRelays() {
    const std::vector<std::string> fallback = fallbackUdpRelays();
    auto firstFallback = [&] {
        // The smaller of the two sizes keeps the end iterator inside a fallback list shorter than
        // kRelaysPerCall.
        return vector_pair_from_vector(
            std::vector<std::string>(fallback.begin(), fallback.begin() + static_cast<long>(std::min(fallback.size(), kRelaysPerCall))),
            "");
    };
    // The forced list is returned without being stored, so sessionRelays keeps its fetched entries
    // and switching the debug setting off restores them.
    if (option.env == kDevEnv && OXDebugConfig::Instance().getBool("session_relay.forceuseudp") && !fallback.empty()) {
        const RelayList forced = firstFallback();
        VRL_LOGI("*******Force using __fallbackUdpRelays as session relay list, size:%d*******",
                 static_cast<int>(forced.size()));
        return forced;
    }
    NLock lk(mutex);
    // Unlike the forced list, this one is stored, so later readers of sessionRelays see it until a
    // fetch replaces it.
    if (sessionRelays.empty() && option.env == kDevEnv && !fallback.empty()) sessionRelays = firstFallback();
    if (sessionRelays.empty()) VRL_LOGE("session relay is empty! signal register will fail!\n");
    return sessionRelays;
}

VRLSdwan::RelayList VRLSdwan::udpRelayListForTesting() {
    NLock lk(mutex);
    return udpRelays;
}

// Runs the task at once if UDP relays are known and otherwise queues it for runUdpRelayWaiters.
// The emptiness check and the push share one lock: if a reply could slip in between, the task
// would miss its wake-up and wait for the next one.
void VRLSdwan::whenUdpRelaysArrive(std::function<void()> task) {
    if (!task) return;
    for (NLock lk(mutex); lk; lk.setUnlock()) {
        if (udpRelays.empty()) {
            udpRelayWaiters.push_back(std::move(task));
            return;
        }
    }
    // The task is still intact here, since it is moved from only in the branch that returns.
    task();
}

void VRLSdwan::runUdpRelayWaiters() {
    std::vector<std::function<void()>> ready;
    for (NLock lk(mutex); lk; lk.setUnlock()) {
        // Swapping empties the queue under the lock, so each queued task is taken once and runs
        // unlocked. If the reply left the list empty, the tasks stay queued for a later one.
        if (!udpRelays.empty()) ready.swap(udpRelayWaiters);
    }
    for (const auto& task : ready) task();
}

// Picks the relays of a new call from the first source that has any: the tester's suggestions, the
// front of the fetched list, then the fallback list without keys.
VRLSdwan::RelayList VRLSdwan::selectedUdpRelays() {
    RelayList out = udpTester ? udpTester->suggestedRelays() : RelayList();
    if (out.empty()) {
        NLock lk(mutex);
        out.assign(udpRelays.begin(), udpRelays.begin() + static_cast<long>(std::min(udpRelays.size(), kRelaysPerCall)));
    }
    if (out.empty()) {
        const auto fallback = fallbackUdpRelays();
        for (size_t i = 0; i < fallback.size() && i < kRelaysPerCall; ++i) out.emplace_back(fallback[i], "");
    }
    // Matters for the tester's suggestions, since the other two sources are already cut to this
    // size.
    if (out.size() > kRelaysPerCall) out.resize(kRelaysPerCall);
    if (out.empty()) VRL_LOGE("empty udp relay. Created session will not work.");
    return out;
}

void VRLSdwan::updateRealreportAddr() {
    if (!httpApi) return;
    auto self = shared_from_this();
    httpApi->apiGetRealtimeReportAddress(activeAccount(), [self](std::shared_ptr<nlohmann::json>, int status,
                                                                 HttpResult body, int) {
        if (status != kStatusOk) {
            VRL_LOGW("get realtime report addr error %d \n", status);
            return;
        }
        const nlohmann::json& j = bodyOf(body);
        NLock lk(self->mutex);
        // A successful reply replaces the whole list, even if it parses to nothing; a failed
        // request keeps the previous addresses.
        self->realreports = plainEntries(j);
        VRL_LOGI("get realtime report addr success. %s\n", compact(j).c_str());
    });
}

// Builds a handler that looks up relay keys in the list of its kind at the time of asking, so it
// follows later fetches. Only the session kind can also request a fresh key from the server.
std::unique_ptr<Corbalith::RelayAuthHandler> VRLSdwan::makeRelayAuthHandler(bool forSessionRelays) {
    auto handler = std::make_unique<Corbalith::RelayAuthHandler>(
        forSessionRelays ? Corbalith::RelayAuthTypeSession : Corbalith::RelayAuthTypeUdp, loginPort);
    std::weak_ptr<VRLSdwan> weak = weak_from_this();
    handler->setCheckRelayPubFunc([weak, forSessionRelays](const std::string& address, const std::string& currentKey) {
        auto self = weak.lock();
        // With the object gone, the handler goes on with the key it already has.
        if (!self) return currentKey;
        NLock lk(self->mutex);
        const RelayList& list = forSessionRelays ? self->sessionRelays : self->udpRelays;
        auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == address; });
        // An address not in the list keeps its current key, but a listed relay without a key
        // yields an empty string, even if the handler had one. The string is copied before the
        // lock is released.
        return it == list.end() ? currentKey : it->second;
    });
    if (forSessionRelays) {
        std::weak_ptr<VRLHttpApi> weakApi = httpApi;
        handler->setRefreshRelayPubCallback([weak, weakApi](const std::string& address) {
            // The strong reference taken here keeps the HTTP client alive during the call, while
            // the handler itself holds neither the client nor the facade.
            auto api = weakApi.lock();
            if (!api) {
                VRL_LOGW("httpApi cannot be hold. Skip refresh relay pub for %s", VRLLogText::escape(address).c_str());
                return;
            }
            auto self = weak.lock();
            if (!self) {
                VRL_LOGW("sdwan cannot be hold. Skip refresh relay pub for %s", VRLLogText::escape(address).c_str());
                return;
            }
            // The pending request holds only a weak reference too, so it cannot prolong the life
            // of the object.
            std::weak_ptr<VRLSdwan> weak2 = self;
            api->apiGetSessionRelayPub(self->activeAccount(), {address}, [weak2](std::shared_ptr<nlohmann::json>,
                                                                                 int status, HttpResult body, int error) {
                if (status != kStatusOk || error != 0) {
                    VRL_LOGW("get relay pub failed: error:%d, status:%d", error, status);
                    return;
                }
                const auto entries = keyReplyEntries(bodyOf(body));
                auto s = weak2.lock();
                if (!s) {
                    VRL_LOGW("Relay pub response has been gotten but sdwan lock failed. Ignore update");
                    return;
                }
                for (NLock lk(s->mutex); lk; lk.setUnlock()) {
                    bool changed = false;
                    // tryReplace has to stand first: with changed || tryReplace(...), the first
                    // changed key would short-circuit the rest, and a second new key in the same
                    // reply would never be stored.
                    for (const auto& e : entries) changed = tryReplace(e, s->sessionRelays) || changed;
                    if (changed) s->relayArchive.archiveSessionRelays(s->sessionRelays);
                }
                if (s->signalManager) {
                    // Runs after the unlock and for each parsed entry, even if the stored list did
                    // not change, so the signal manager also learns keys of relays that are no
                    // longer in the list.
                    for (const auto& e : entries) s->signalManager->notifyRelayPubChange(e.address, e.pubkey);
                }
            });
        });
    }
    return handler;
}

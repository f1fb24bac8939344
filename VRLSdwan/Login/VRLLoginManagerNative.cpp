/*
 * Sends the login, logout and refresh requests, checks their answers and passes the results to the
 * manager through its host interface. Each request method locks the weak manager reference, wraps
 * its handler with once() and sends; the matching handle method later updates the manager first
 * and then tells observers and the completion. The handler holds strong references to glue and
 * manager, so both live until the request is answered or dropped. init() must come before the
 * rest, since without a manager logins and logouts complete with kNoManager and a refresh does
 * nothing.
 */
#include "VRLSdwan/Login/VRLLoginManagerNative.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

#include "VRLSdwan/Login/VRLLoginAnswer.h"
#include "VRLSdwan/Login/VRLLoginCodes.h"
#include "VRLSdwan/Utils/VRLTokenMask.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/KitSettings.h"
#include "VRLSdwan/Utils/VRLCommonUtil.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLGuardedRun.h"

namespace {

using Json = nlohmann::json;
using JsonPtr = std::shared_ptr<const Json>;

// Country code of accounts logged in by name.
constexpr const char* kDirectLoginCountryCode = "809";
constexpr const char* kCountryCodeParameter = "countryCode";
// Consulted only while the stored debug setting is unset.
constexpr const char* kDebugEnvVariable = "XK_DEBUG";

// Picks the most specific code there is, the error before the status: (500, 7) gives 7, (500, 0)
// gives 500 and (0, 0) gives kUnknown.
int failureCode(int status, int error) {
    if (error != 0) return error;
    if (status != 0) return status;
    return VRLLoginCodes::kUnknown;
}

// Both ends of the range count as kicks.
bool isKick(int status) { return status >= VRLLoginCodes::kKickFirst && status <= VRLLoginCodes::kKickLast; }

// Runs a reply handler exactly once: a request dropped unanswered still
// reaches it, with the cancelled code, when the last copy goes away.
struct OnceState {
    explicit OnceState(VRLLoginRequests::Reply h) : handler(std::move(h)) {}
    ~OnceState() {
        // The atomic exchange marks the reply as delivered and tells whether it already was, so an
        // answered request ends here silently.
        if (done.exchange(true)) return;
        // A destructor must not throw.
        vrl::runGuarded("login reply handler", [this] {
            handler(VRLLoginCodes::kCancelled, std::make_shared<const Json>(), VRLLoginCodes::kCancelled);
        });
    }
    VRLLoginRequests::Reply handler;
    std::atomic<bool> done{false};
};

}  // namespace

// std::function objects get copied, so the flag and handler sit in one shared state that the
// copies have in common. The first call through any copy wins and later ones are ignored; if no
// copy is ever called, the destructor of the state delivers the cancelled code.
VRLLoginRequests::Reply VRLLoginManagerNative::once(VRLLoginRequests::Reply handler) {
    auto state = std::make_shared<OnceState>(std::move(handler));
    return [state](int status, JsonPtr resp, int error) {
        if (state->done.exchange(true)) return;
        state->handler(status, std::move(resp), error);
    };
}

// Once stored, either value takes precedence over the environment. The manager's own flag does not
// change here; init() is what copies it over.
void VRLLoginManagerNative::setDebugSwitch(bool on) { vrl::settings::login::debugSwitch.set(on ? 1 : 0); }

bool VRLLoginManagerNative::debugSwitch() {
    // -1: unset, the environment decides.
    const int64_t set = vrl::settings::login::debugSwitch.get();
    // Only 1 means on; another non-negative value, such as 2, reads as off.
    if (set >= 0) return set == 1;
    const char* env = std::getenv(kDebugEnvVariable);
    if (!env) return false;
    std::string v(env);
    // Lower-casing makes "TRUE" and "Yes" count too. The cast to unsigned char is needed because
    // tolower is undefined for negative char values.
    for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return v == "1" || v == "true" || v == "yes";
}

// The prefix has to be set before loadActiveAccount, which reads through the same archive.
void VRLLoginManagerNative::init(const std::shared_ptr<VRLLoginGlueHost>& manager) {
    manager_ = manager;
    manager->setDebugMode(debugSwitch());
    archive_.setPrefix(manager->dataDir());
}

// The result of unArchive is not checked here: an account it does not fill in comes back with its
// default values, and the caller goes by the uid.
VRLAccount VRLLoginManagerNative::loadActiveAccount() {
    VRLAccount loaded;
    archive_.unArchive(loaded);
    return loaded;
}

void VRLLoginManagerNative::saveActiveAccount() {
    if (auto mgr = manager_.lock()) archive_.archive(mgr->activeAccount());
}

void VRLLoginManagerNative::removeActiveAccount(int64_t uid) { archive_.removeAccount(uid); }

// Completions go through SharedQ instead of being called from the reply handler. An empty
// completion is allowed and ignored.
void VRLLoginManagerNative::postCompletion(const Completion& completion, int code) {
    if (!completion) return;
    VRLDispatch::sharedInst().runOnQueue(VRLDispatch::sharedInst().SharedQ, [completion, code] { completion(code); });
}

// Calls send before returning, which is why the callers' lambdas may capture their locals by
// reference. The reply handler outlives this call, so it shares ownership of the request data
// instead.
void VRLLoginManagerNative::sendLogin(const std::shared_ptr<VRLLoginGlueHost>& mgr, LoginRequest request,
                                      const std::function<void(VRLLoginRequests::Reply)>& send) {
    auto self = shared_from_this();
    auto sent = std::make_shared<const LoginRequest>(std::move(request));
    send(once([self, mgr, sent](int status, JsonPtr resp, int error) {
        self->handleLogin(mgr, *sent, status, resp, error);
    }));
}

void VRLLoginManagerNative::login(int64_t rid, uint64_t /*ignored*/, const std::string& accountId,
                                  Completion completion) {
    auto mgr = manager_.lock();
    if (!mgr) return postCompletion(completion, VRLLoginCodes::kNoManager);
    // The same value goes into the request and into LoginRequest. handleLogin rebuilds the key's
    // passphrase from it, so reading the clock a second time would break the decryption.
    const uint64_t t = static_cast<uint64_t>(vrl::KitClock::serverMs());
    sendLogin(mgr, LoginRequest{Flow::Direct, 0, rid, t, {}, std::move(completion)},
              [&](VRLLoginRequests::Reply reply) {
                  mgr->requests()->loginDirect(std::to_string(rid), t, accountId, std::move(reply));
              });
}

void VRLLoginManagerNative::login(int64_t uid, int64_t rid, const std::string& secret, const Parameters& parameters,
                                  Completion completion) {
    VRL_LOGI("login start .. %lld", static_cast<long long>(uid));
    auto mgr = manager_.lock();
    if (!mgr) return postCompletion(completion, VRLLoginCodes::kNoManager);
    const uint64_t t = static_cast<uint64_t>(vrl::KitClock::serverMs());
    // The parameters are not sent; they are kept for handleLogin, which looks up the country code
    // in them.
    sendLogin(mgr, LoginRequest{Flow::Uid, uid, rid, t, parameters, std::move(completion)},
              [&](VRLLoginRequests::Reply reply) {
                  mgr->requests()->loginWithUid(uid, std::to_string(rid), secret, t, std::move(reply));
              });
}

void VRLLoginManagerNative::login(const std::string& accountId, int64_t rid, uint64_t /*ignored*/,
                                  Completion completion) {
    auto mgr = manager_.lock();
    if (!mgr) return postCompletion(completion, VRLLoginCodes::kNoManager);
    const uint64_t t = static_cast<uint64_t>(vrl::KitClock::serverMs());
    sendLogin(mgr, LoginRequest{Flow::Special, 0, rid, t, {}, std::move(completion)},
              [&](VRLLoginRequests::Reply reply) {
                  mgr->requests()->robotLogin(accountId, std::to_string(rid), t, std::move(reply));
              });
}

// The status is set before anyone is told, so an observer that asks for it in the callback gets
// kStatusFailed.
void VRLLoginManagerNative::loginFailed(const std::shared_ptr<VRLLoginGlueHost>& mgr, int code,
                                        const Completion& completion) {
    mgr->setLoginStatus(VRLLoginGlueHost::kStatusFailed);
    callbackAll(VRLCallbackLoginFailed, code);
    postCompletion(completion, code);
}

// Handles the answers of all three login flows. Nothing is written to the account until the answer
// has been read and its key decrypted, so a refused answer leaves the previous account as it was.
void VRLLoginManagerNative::handleLogin(const std::shared_ptr<VRLLoginGlueHost>& mgr,
                                        const LoginRequest& request, int status, const JsonPtr& resp, int error) {
    const Flow flow = request.flow;
    const Completion& completion = request.completion;
    if (status != VRLLoginCodes::kStatusOk) {
        if (flow == Flow::Uid) {
            VRL_LOGW("login failed .. %lld. status:%d, error:%d", static_cast<long long>(request.uid), status,
                     error);
        }
        return loginFailed(mgr, failureCode(status, error), completion);
    }

    VRLLoginAnswer::Needs needs;
    // The Uid flow already knows its uid from the request, while the other two must get it from
    // the answer. Only the Uid flow needs the server's timestamp, for the clock offset below.
    needs.uid = flow != Flow::Uid;
    needs.ikey = true;
    needs.stimestamp = flow == Flow::Uid;
    VRLLoginAnswerReading reading = readLoginAnswer(resp, needs);
    VRLLoginGrant grant;
    if (reading.answer) {
        // The key's passphrase exists only for this answer: the
        // registration id and timestamp this very request sent.
        const std::string pass = std::to_string(request.rid) + std::to_string(request.ctimestamp);
        VRLCommonUtil::Bytes key;
        // A decryption that throws and one that yields a key of the wrong length are treated
        // alike. Both clear the answer, so they take the same refusal path below as a missing
        // field.
        if (!vrl::runGuarded([&] { key = VRLCommonUtil::ikey_decrypt(reading.answer->ikeyHex, pass); },
                             [](const char* why) {
                                 VRL_LOGE("login answer unreadable: %s", why ? why : "unknown exception");
                             }) ||
            key.size() != VRLCommonUtil::kIkeySize) {
            reading.answer.reset();
            reading.refused = "ikey";
        } else {
            grant.ikey.assign(key.begin(), key.end());
        }
    }
    if (!reading.answer) {
        VRL_LOGE("login answer refused: bad or missing %s", reading.refused);
        return loginFailed(mgr, VRLLoginCodes::kMalformedReply, completion);
    }
    const VRLLoginAnswer& a = *reading.answer;
    grant.uid = flow == Flow::Uid ? request.uid : a.uid;
    grant.rid = request.rid;
    grant.atoken = a.atoken;
    grant.activated = a.activated;
    int64_t offset = 0;
    if (flow != Flow::Uid) {
        grant.countryCode = kDirectLoginCountryCode;
    } else {
        auto cc = request.parameters.find(kCountryCodeParameter);
        if (cc != request.parameters.end()) grant.countryCode = cc->second;
        // Local time minus server time, so a positive value means the local clock is ahead:
        // 1000500 here against 1000000 on the server gives 500.
        offset = vrl::KitClock::wallMs() - a.stimestamp;
        gDeltaOfTimestampWithServer() = offset;
    }
    // The Direct and Special flows become logged in within this call. For the Uid flow the status
    // stays under way until the account has been archived.
    const VRLAccount filled = mgr->applyLoginGrant(grant, flow != Flow::Uid);

    // Log lines use this masked form, not the token itself.
    const std::string masked = vrl::maskToken(filled.atoken);
    if (flow == Flow::Uid) {
        VRL_LOGI("login success .. %lld %s", static_cast<long long>(filled.uid), masked.c_str());
        VRL_LOGI("save account .. %lld. and localtime-server=%lld", static_cast<long long>(filled.uid),
                 static_cast<long long>(offset));
        // Archived before the status changes and observers hear of it, so the save has been
        // attempted by the time they react. The stored account is what loadActiveAccount reads at
        // the next start.
        archive_.archive(filled);
        mgr->setLoginStatus(VRLLoginGlueHost::kStatusLoggedIn);
        callbackAll(VRLCallbackLoginSuccess, 0);
        postCompletion(completion, VRLLoginCodes::kSuccess);
        // Must follow setLoginStatus, because autoRefreshToken returns without a timer while
        // hasLogin() is false.
        mgr->autoRefreshToken(a.refreshDelayMs());
        VRL_LOGI("login complete .. %lld %s", static_cast<long long>(filled.uid), masked.c_str());
        return;
    }
    if (flow == Flow::Direct) {
        VRL_LOGI("callback uid %lld, token %s", static_cast<long long>(filled.uid), masked.c_str());
    } else {
        VRL_LOGI("callback uid %lld", static_cast<long long>(filled.uid));
    }
    VRL_LOGI("size %d", static_cast<int>(mgr->liveDelegates().size()));
    callbackAll(VRLCallbackLoginSuccess, 0);
    postCompletion(completion, VRLLoginCodes::kSuccess);
    // The status was already set by applyLoginGrant, so the timer can be armed here without a
    // further step.
    mgr->autoRefreshToken(a.refreshDelayMs());
}

void VRLLoginManagerNative::logout(const VRLAccount& account, Completion completion) {
    logout(account, std::move(completion), false);
}

void VRLLoginManagerNative::logout(const VRLAccount& account, Completion completion, bool force) {
    auto mgr = manager_.lock();
    if (!mgr) return postCompletion(completion, VRLLoginCodes::kNoManager);
    // The caller's account is passed by reference and may be gone when the answer comes, so the
    // handler captures a copy.
    const VRLAccount copy = account;
    auto self = shared_from_this();
    mgr->requests()->logout(copy, once([self, mgr, copy, force, completion](int status, JsonPtr, int error) {
                                self->handleLogout(mgr, copy, force, completion, status, error);
                            }));
}

// Without force, a failed request leaves the account and the observers untouched and only reports
// the code. With force, any outcome, even a request dropped unanswered, ends in the local logout
// and the completion gets kSuccess.
void VRLLoginManagerNative::handleLogout(const std::shared_ptr<VRLLoginGlueHost>& mgr, const VRLAccount& copy,
                                         bool force, const Completion& completion, int status, int error) {
    if (status == VRLLoginCodes::kStatusOk) {
        VRL_LOGI("logout success .. %lld", static_cast<long long>(copy.uid));
    } else if (!force) {
        VRL_LOGW("logout failed, status = %d error:%d", status, error);
        return postCompletion(completion, failureCode(status, error));
    } else {
        VRL_LOGI("force logout success .. %lld", static_cast<long long>(copy.uid));
    }
    // The account goes first, so hasLogin() is already false when observers receive onLogout.
    mgr->removeActiveAccount();
    callbackAll(VRLCallbackLogout, 0);
    postCompletion(completion, VRLLoginCodes::kSuccess);
}

// There is no completion here: the outcome reaches callers only through the manager's state and
// the observers.
void VRLLoginManagerNative::refreshToken(const VRLAccount& account) {
    auto mgr = manager_.lock();
    if (!mgr) return;
    auto self = shared_from_this();
    mgr->requests()->refreshToken(account, once([self, mgr](int status, JsonPtr resp, int error) {
                                      self->handleRefresh(mgr, status, resp, error);
                                  }));
}

// Sorts the answer into kick, success or failure. A kick is tested first because it drops the
// account, whereas an ordinary failure keeps it for a later retry.
void VRLLoginManagerNative::handleRefresh(const std::shared_ptr<VRLLoginGlueHost>& mgr, int status,
                                          const JsonPtr& resp, int error) {
    // Read before a kick clears the account, so the log lines can still name it.
    const long long uid = static_cast<long long>(mgr->currentAccount());
    if (isKick(status)) {
        VRL_LOGW("You got kicked .. %lld %d", uid, status);
        mgr->setLoginStatus(VRLLoginGlueHost::kStatusInitial);
        VRLKickInfo info;
        if (status == VRLLoginCodes::kKickWithDetails) {
            if (resp && resp->is_object()) {
                const Json& o = *resp;
                // Details are best effort: a field of another type stays empty.
                if (auto ip = o.find("ip"); ip != o.end() && ip->is_string()) info.ip = ip->get<std::string>();
                // is_number_integer() is also true for unsigned values, and one above INT64_MAX
                // would not fit the field. A kickTime of 9223372036854775808 is therefore skipped
                // and the default stays.
                if (auto t = o.find("kickTime"); t != o.end() && t->is_number_integer() &&
                                                 !(t->is_number_unsigned() && t->get<uint64_t>() > INT64_MAX)) {
                    info.kickTime = t->get<int64_t>();
                }
                if (auto n = o.find("deviceName"); n != o.end() && n->is_string()) {
                    info.deviceName = n->get<std::string>();
                }
                // Set whenever the details came as an object, even if each field in it was
                // skipped.
                info.reason = 1;
            } else {
                VRL_LOGI("refresh token resp is not object");
            }
        }
        // Observers are told the account "has been dropped": drop it first.
        mgr->removeActiveAccount();
        callbackOnKick(std::move(info));
        return;
    }

    if (status == VRLLoginCodes::kStatusOk) {
        VRL_LOGI("refresh token success .. %lld", uid);
        VRLLoginAnswer::Needs needs;
        // The timestamp is required because the clock offset is worked out from it below.
        needs.stimestamp = true;
        const VRLLoginAnswerReading reading = readLoginAnswer(resp, needs);
        if (!reading.answer) {
            if (!resp || !resp->is_object()) VRL_LOGI("refresh token resp is not object");
            VRL_LOGE("refresh answer refused: bad or missing %s", reading.refused);
            // Leaving the status "under way" would stop every later retry.
            mgr->setLoginStatus(VRLLoginGlueHost::kStatusFailed);
            callbackAll(VRLCallbackRefreshFailed, VRLLoginCodes::kMalformedReply);
            return;
        }
        const VRLLoginAnswer& a = *reading.answer;
        // Sets the logged-in status that autoRefreshToken checks, so it has to come before the
        // timer is armed, and before observers are told.
        mgr->applyRefreshGrant(a.atoken, a.activated);
        VRL_LOGI("refresh token callback .. %lld", uid);
        callbackAll(VRLCallbackRefreshSuccess, 0);
        // Arms the next round: when this timer fires, the manager calls refreshToken again.
        mgr->autoRefreshToken(a.refreshDelayMs());
        const int64_t offset = vrl::KitClock::wallMs() - a.stimestamp;
        gDeltaOfTimestampWithServer() = offset;
        VRL_LOGI("localtime-server=%lld", static_cast<long long>(offset));
        VRL_LOGI("now server timestamp: %lld,local timestamp:%lld", static_cast<long long>(vrl::KitClock::serverMs()),
                 static_cast<long long>(vrl::KitClock::wallMs()));
        return;
    }

    VRL_LOGW("refresh token error .. %lld %d", uid, status);
    // The account stays, and this status together with its nonzero uid is what lets
    // reachabilityChanged try again once the network is back.
    mgr->setLoginStatus(VRLLoginGlueHost::kStatusFailed);
    callbackAll(VRLCallbackRefreshFailed, failureCode(status, error));
}

// Runs on the calling thread, over a list taken without keeping the manager's mutex. Failed logins
// and failed refreshes both arrive as onLoginFailed, so observers can tell them apart only by the
// code; the other cases ignore it.
void VRLLoginManagerNative::callbackAll(VRLCallbackType type, int code) {
    auto mgr = manager_.lock();
    if (!mgr) return;
    for (const auto& d : mgr->liveDelegates()) {
        switch (type) {
            case VRLCallbackLoginSuccess:
                VRL_LOGI("login success callback");
                d->onLogin(VRLLoginStepLoginSucceeded);
                break;
            case VRLCallbackLoginFailed:
                VRL_LOGI("login failed callback");
                d->onLoginFailed(code);
                break;
            case VRLCallbackLogout:
                VRL_LOGI("logout callback");
                d->onLogout();
                break;
            case VRLCallbackRefreshSuccess:
                VRL_LOGI("refresh token success callback");
                d->onLogin(VRLLoginStepRefreshed);
                break;
            case VRLCallbackRefreshFailed:
                VRL_LOGI("refresh token failed callback %d", code);
                d->onLoginFailed(code);
                break;
        }
    }
}

// Takes the details by value, and the observers all get a reference to this one copy, which ends
// with the call; an observer that hands work to its own queue must copy them.
void VRLLoginManagerNative::callbackOnKick(VRLKickInfo info) {
    auto mgr = manager_.lock();
    if (!mgr) return;
    for (const auto& d : mgr->liveDelegates()) d->onKick(info);
}

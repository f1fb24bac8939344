#include "VRLLoginManagerNative.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

#include "VRLLoginCodes.h"
#include "VRLLoginManagerImpl.h"
#include "VRLTokenMask.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLCommonUtil.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLGuardedRun.h"

namespace {

using Json = nlohmann::json;
using JsonPtr = std::shared_ptr<const Json>;

constexpr int64_t kMsPerSecond = 1000;
// Hexadecimal digits of the encrypted per-account key.
constexpr size_t kIkeyHexDigits = 64;
// Country code of accounts logged in by name.
constexpr const char* kDirectLoginCountryCode = "809";
constexpr const char* kCountryCodeParameter = "countryCode";
constexpr const char* kDebugEnvVariable = "XK_DEBUG";

// -1 unset (use the environment), else 0 or 1.
std::atomic<int> gDebugSwitch{-1};

int failureCode(int status, int error) {
    if (error != 0) return error;
    if (status != 0) return status;
    return VRLLoginCodes::kUnknown;
}

bool isKick(int status) { return status >= VRLLoginCodes::kKickFirst && status <= VRLLoginCodes::kKickLast; }

bool isHexText(const std::string& s) {
    for (unsigned char c : s) {
        if (!std::isxdigit(c)) return false;
    }
    return true;
}

// The fields of an accepted login or refresh answer, read and checked
// before anything of the account changes.
struct Answer {
    int64_t uid = 0;
    std::string ikeyHex;
    std::string atoken;
    int8_t activated = 0;
    int64_t expireSec = 0;
    int64_t stimestamp = 0;
    const char* missing = nullptr;
};

bool readInt64(const Json& o, const char* key, int64_t& out) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_number_integer()) return false;
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    out = it->get<int64_t>();
    return true;
}

bool readText(const Json& o, const char* key, std::string& out) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// "activated" comes as a number or a boolean.
bool readActivated(const Json& o, int8_t& out) {
    auto it = o.find("activated");
    if (it == o.end()) return false;
    if (it->is_boolean()) {
        out = it->get<bool>() ? 1 : 0;
        return true;
    }
    if (it->is_number_integer()) {
        out = static_cast<int8_t>(it->get<int64_t>());
        return true;
    }
    return false;
}

struct Need {
    bool uid = false;
    bool ikey = false;
    bool stimestamp = false;
};

Answer readAnswer(const JsonPtr& resp, Need need) {
    Answer a;
    if (!resp || !resp->is_object()) {
        a.missing = "payload object";
        return a;
    }
    const Json& o = *resp;
    if (need.uid && !readInt64(o, "uid", a.uid)) a.missing = "uid";
    else if (need.ikey && (!readText(o, "ikey", a.ikeyHex) || a.ikeyHex.size() < kIkeyHexDigits ||
                           !isHexText(a.ikeyHex)))
        a.missing = "ikey";
    else if (!readText(o, "atoken", a.atoken)) a.missing = "atoken";
    else if (!readActivated(o, a.activated)) a.missing = "activated";
    else if (!readInt64(o, "expire", a.expireSec) || a.expireSec < 0) a.missing = "expire";
    else if (need.stimestamp && !readInt64(o, "stimestamp", a.stimestamp)) a.missing = "stimestamp";
    return a;
}

uint64_t expireMs(int64_t expireSec) {
    // Any lifetime past the auto-refresh cap behaves the same; avoid overflow.
    const int64_t capSec = static_cast<int64_t>(VRLLoginManagerImpl::kMaxAutoRefreshMs / kMsPerSecond) + 1;
    return static_cast<uint64_t>(std::min(expireSec, capSec) * kMsPerSecond);
}

// Runs a reply handler exactly once: a request dropped unanswered still
// reaches it, with the cancelled code, when the last copy goes away.
struct OnceState {
    explicit OnceState(VRLLoginRequests::Reply h) : handler(std::move(h)) {}
    ~OnceState() {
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

VRLLoginRequests::Reply VRLLoginManagerNative::once(VRLLoginRequests::Reply handler) {
    auto state = std::make_shared<OnceState>(std::move(handler));
    return [state](int status, JsonPtr resp, int error) {
        if (state->done.exchange(true)) return;
        state->handler(status, std::move(resp), error);
    };
}

void VRLLoginManagerNative::setDebugSwitch(bool on) { gDebugSwitch = on ? 1 : 0; }

bool VRLLoginManagerNative::debugSwitch() {
    const int set = gDebugSwitch.load();
    if (set >= 0) return set == 1;
    const char* env = std::getenv(kDebugEnvVariable);
    if (!env) return false;
    std::string v(env);
    for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return v == "1" || v == "true" || v == "yes";
}

void VRLLoginManagerNative::init(const std::shared_ptr<VRLLoginManagerImpl>& manager) {
    manager_ = manager;
    manager->setDebugMode(debugSwitch());
    archive_.setPrefix(manager->dataDir());
}

VRLAccount VRLLoginManagerNative::loadActiveAccount() {
    VRLAccount loaded;
    archive_.unArchive(loaded);
    std::lock_guard<std::mutex> lk(accountMutex_);
    account_ = loaded;
    return loaded;
}

void VRLLoginManagerNative::saveActiveAccount() { archive_.archive(account()); }

void VRLLoginManagerNative::removeActiveAccount() {
    int64_t uid = account().uid;
    archive_.removeAccount(uid);
    std::lock_guard<std::mutex> lk(accountMutex_);
    account_.uid = uid;
}

VRLAccount VRLLoginManagerNative::account() const {
    std::lock_guard<std::mutex> lk(accountMutex_);
    return account_;
}

void VRLLoginManagerNative::postCompletion(const Completion& completion, int code) {
    if (!completion) return;
    VRLDispatch::sharedInst().runOnQueue(VRLDispatch::sharedInst().SharedQ, [completion, code] { completion(code); });
}

void VRLLoginManagerNative::login(int64_t rid, uint64_t /*ignored*/, const std::string& accountId,
                                  VRLAccount& account, Completion completion) {
    auto mgr = manager_.lock();
    if (!mgr) return postCompletion(completion, VRLLoginCodes::kNoManager);
    const uint64_t t = static_cast<uint64_t>(vrl::KitClock::serverMs());
    auto self = shared_from_this();
    mgr->requests()->loginDirect(
        std::to_string(rid), t, accountId,
        once([self, mgr, &account, rid, t, completion](int status, JsonPtr resp, int error) {
            self->handleLogin(Flow::Direct, mgr, account, 0, rid, t, {}, completion, status, resp, error);
        }));
}

void VRLLoginManagerNative::login(int64_t uid, int64_t rid, const std::string& secret, const Parameters& parameters,
                                  VRLAccount& account, Completion completion) {
    VRL_LOGI("login start .. %lld", static_cast<long long>(uid));
    auto mgr = manager_.lock();
    if (!mgr) return postCompletion(completion, VRLLoginCodes::kNoManager);
    const uint64_t t = static_cast<uint64_t>(vrl::KitClock::serverMs());
    auto self = shared_from_this();
    mgr->requests()->loginWithUid(
        uid, std::to_string(rid), secret, t,
        once([self, mgr, &account, uid, rid, t, parameters, completion](int status, JsonPtr resp, int error) {
            self->handleLogin(Flow::Uid, mgr, account, uid, rid, t, parameters, completion, status, resp, error);
        }));
}

void VRLLoginManagerNative::login(const std::string& accountId, int64_t rid, uint64_t /*ignored*/,
                                  VRLAccount& account, Completion completion) {
    auto mgr = manager_.lock();
    if (!mgr) return postCompletion(completion, VRLLoginCodes::kNoManager);
    const uint64_t t = static_cast<uint64_t>(vrl::KitClock::serverMs());
    auto self = shared_from_this();
    mgr->requests()->robotLogin(
        accountId, std::to_string(rid), t,
        once([self, mgr, &account, rid, t, completion](int status, JsonPtr resp, int error) {
            self->handleLogin(Flow::Special, mgr, account, 0, rid, t, {}, completion, status, resp, error);
        }));
}

void VRLLoginManagerNative::loginFailed(const std::shared_ptr<VRLLoginManagerImpl>& mgr, int code,
                                        const Completion& completion) {
    mgr->setLoginStatus(VRLLoginManagerImpl::kStatusFailed);
    callbackAll(VRLCallbackLoginFailed, code);
    postCompletion(completion, code);
}

void VRLLoginManagerNative::handleLogin(Flow flow, const std::shared_ptr<VRLLoginManagerImpl>& mgr,
                                        VRLAccount& account, int64_t uid, int64_t rid, uint64_t ctimestamp,
                                        const Parameters& parameters, const Completion& completion, int status,
                                        const JsonPtr& resp, int error) {
    if (status != VRLLoginCodes::kStatusOk) {
        if (flow == Flow::Uid) {
            VRL_LOGW("login failed .. %lld. status:%d, error:%d", static_cast<long long>(uid), status, error);
        }
        return loginFailed(mgr, failureCode(status, error), completion);
    }

    Answer a;
    VRLCommonUtil::Bytes key;
    try {
        Need need;
        need.uid = flow != Flow::Uid;
        need.ikey = true;
        need.stimestamp = flow == Flow::Uid;
        a = readAnswer(resp, need);
        if (!a.missing) {
            // The key's passphrase exists only for this answer: the
            // registration id and timestamp this very request sent.
            key = VRLCommonUtil::ikey_decrypt(a.ikeyHex, std::to_string(rid) + std::to_string(ctimestamp));
            if (key.size() != VRLCommonUtil::kIkeySize) a.missing = "ikey";
        }
    } catch (const std::exception& e) {
        VRL_LOGE("login answer unreadable: %s", e.what());
        a.missing = "payload";
    }
    if (a.missing) {
        VRL_LOGE("login answer refused: bad or missing %s", a.missing);
        return loginFailed(mgr, VRLLoginCodes::kMalformedReply, completion);
    }

    VRLAccount filled;
    int64_t offset = 0;
    {
        std::lock_guard<std::recursive_mutex> lk(mgr->mutex_);
        account.uid = flow == Flow::Uid ? uid : a.uid;
        account.rid = rid;
        account.ikey.assign(key.begin(), key.end());
        account.atoken = a.atoken;
        account.activated = a.activated;
        if (flow != Flow::Uid) {
            account.countryCode = kDirectLoginCountryCode;
        } else {
            auto cc = parameters.find(kCountryCodeParameter);
            if (cc != parameters.end()) account.countryCode = cc->second;
            offset = vrl::KitClock::wallMs() - a.stimestamp;
            gDeltaOfTimestampWithServer() = offset;
        }
        filled = account;
        if (flow != Flow::Uid) mgr->loginStatus_ = VRLLoginManagerImpl::kStatusLoggedIn;
    }
    {
        std::lock_guard<std::mutex> lk(accountMutex_);
        account_ = filled;
    }

    const std::string masked = vrl::maskToken(filled.atoken);
    if (flow == Flow::Uid) {
        VRL_LOGI("login success .. %lld %s", static_cast<long long>(filled.uid), masked.c_str());
        VRL_LOGI("save account .. %lld. and localtime-server=%lld", static_cast<long long>(filled.uid),
                 static_cast<long long>(offset));
        archive_.archive(filled);
        mgr->setLoginStatus(VRLLoginManagerImpl::kStatusLoggedIn);
        callbackAll(VRLCallbackLoginSuccess, 0);
        postCompletion(completion, VRLLoginCodes::kSuccess);
        mgr->autoRefreshToken(expireMs(a.expireSec));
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
    mgr->autoRefreshToken(expireMs(a.expireSec));
}

void VRLLoginManagerNative::logout(VRLAccount& account, Completion completion) {
    logout(account, std::move(completion), false);
}

void VRLLoginManagerNative::logout(VRLAccount& account, Completion completion, bool force) {
    auto mgr = manager_.lock();
    if (!mgr) return postCompletion(completion, VRLLoginCodes::kNoManager);
    VRLAccount copy;
    {
        std::lock_guard<std::recursive_mutex> lk(mgr->mutex_);
        copy = account;
    }
    auto self = shared_from_this();
    mgr->requests()->logout(copy, once([self, mgr, copy, force, completion](int status, JsonPtr, int error) {
                                self->handleLogout(mgr, copy, force, completion, status, error);
                            }));
}

void VRLLoginManagerNative::handleLogout(const std::shared_ptr<VRLLoginManagerImpl>& mgr, const VRLAccount& copy,
                                         bool force, const Completion& completion, int status, int error) {
    if (status == VRLLoginCodes::kStatusOk) {
        VRL_LOGI("logout success .. %lld", static_cast<long long>(copy.uid));
    } else if (!force) {
        VRL_LOGW("logout failed, status = %d error:%d", status, error);
        return postCompletion(completion, failureCode(status, error));
    } else {
        VRL_LOGI("force logout success .. %lld", static_cast<long long>(copy.uid));
    }
    mgr->removeActiveAccount();
    callbackAll(VRLCallbackLogout, 0);
    postCompletion(completion, VRLLoginCodes::kSuccess);
}

void VRLLoginManagerNative::refreshToken(VRLAccount& account) {
    auto mgr = manager_.lock();
    if (!mgr) return;
    VRLAccount copy;
    {
        std::lock_guard<std::recursive_mutex> lk(mgr->mutex_);
        copy = account;
    }
    auto self = shared_from_this();
    mgr->requests()->refreshToken(copy, once([self, mgr, &account](int status, JsonPtr resp, int error) {
                                      self->handleRefresh(mgr, account, status, resp, error);
                                  }));
}

void VRLLoginManagerNative::handleRefresh(const std::shared_ptr<VRLLoginManagerImpl>& mgr, VRLAccount& account,
                                          int status, const JsonPtr& resp, int error) {
    const long long uid = static_cast<long long>(mgr->currentAccount());
    if (isKick(status)) {
        VRL_LOGW("You got kicked .. %lld %d", uid, status);
        mgr->setLoginStatus(VRLLoginManagerImpl::kStatusInitial);
        VRLKickInfo info;
        if (status == VRLLoginCodes::kKickWithDetails) {
            if (resp && resp->is_object()) {
                const Json& o = *resp;
                // Details are best effort: a field of another type stays empty.
                readText(o, "ip", info.ip);
                readInt64(o, "kickTime", info.kickTime);
                readText(o, "deviceName", info.deviceName);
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
        Answer a;
        try {
            a = readAnswer(resp, Need{false, false, true});
        } catch (const std::exception& e) {
            VRL_LOGE("refresh answer unreadable: %s", e.what());
            a.missing = "payload";
        }
        if (a.missing) {
            if (!resp || !resp->is_object()) VRL_LOGI("refresh token resp is not object");
            VRL_LOGE("refresh answer refused: bad or missing %s", a.missing);
            // Leaving the status "under way" would stop every later retry.
            mgr->setLoginStatus(VRLLoginManagerImpl::kStatusFailed);
            callbackAll(VRLCallbackRefreshFailed, VRLLoginCodes::kMalformedReply);
            return;
        }
        {
            std::lock_guard<std::recursive_mutex> lk(mgr->mutex_);
            account.atoken = a.atoken;
            account.activated = a.activated;
            mgr->loginStatus_ = VRLLoginManagerImpl::kStatusLoggedIn;
        }
        VRL_LOGI("refresh token callback .. %lld", uid);
        callbackAll(VRLCallbackRefreshSuccess, 0);
        mgr->autoRefreshToken(expireMs(a.expireSec));
        const int64_t offset = vrl::KitClock::wallMs() - a.stimestamp;
        gDeltaOfTimestampWithServer() = offset;
        VRL_LOGI("localtime-server=%lld", static_cast<long long>(offset));
        VRL_LOGI("now server timestamp: %lld,local timestamp:%lld", static_cast<long long>(vrl::KitClock::serverMs()),
                 static_cast<long long>(vrl::KitClock::wallMs()));
        return;
    }

    VRL_LOGW("refresh token error .. %lld %d", uid, status);
    mgr->setLoginStatus(VRLLoginManagerImpl::kStatusFailed);
    callbackAll(VRLCallbackRefreshFailed, failureCode(status, error));
}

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

void VRLLoginManagerNative::callbackOnKick(VRLKickInfo info) {
    auto mgr = manager_.lock();
    if (!mgr) return;
    for (const auto& d : mgr->liveDelegates()) d->onKick(info);
}

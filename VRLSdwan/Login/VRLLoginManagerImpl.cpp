#include "VRLLoginManagerImpl.h"

#include <algorithm>

#include "VRLLoginCodes.h"
#include "VRLLoginManagerNative.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

VRLLoginManagerImpl::VRLLoginManagerImpl(std::shared_ptr<VRLLoginRequests> requests,
                                         std::shared_ptr<VRLNetworkState> networkState, const std::string& dataDir)
    : networkState_(std::move(networkState)), requests_(std::move(requests)), dataDir_(dataDir) {}

VRLLoginManagerImpl::~VRLLoginManagerImpl() {
    disconnectReachability();
    std::lock_guard<std::recursive_mutex> lk(mutex_);
    for (auto& t : timers_) t->cancel();
    timers_.clear();
}

void VRLLoginManagerImpl::init() {
    auto self = shared_from_this();
    connectReachability();

    auto glue = std::make_shared<VRLLoginManagerNative>();
    {
        std::lock_guard<std::recursive_mutex> lk(mutex_);
        native = glue;
    }
    glue->init(self);
    const VRLAccount loaded = glue->loadActiveAccount();
    int64_t uid = 0;
    {
        std::lock_guard<std::recursive_mutex> lk(mutex_);
        account = loaded;
        uid = account.uid;
    }
    if (uid != 0) {
        VRL_LOGI("refresh token when loginmgr init. %lld", static_cast<long long>(uid));
        refreshToken();
    }
}

namespace {

// The glue is made by init(); a manager used before it cannot send anything.
bool requireGlue(const std::shared_ptr<VRLLoginManagerNative>& glue, const VRLLoginManager::Completion& completion) {
    if (glue) return true;
    VRL_LOGE("login manager used before init");
    if (completion) {
        VRLDispatch::sharedInst().runOnQueue(VRLDispatch::sharedInst().SharedQ,
                                           [completion] { completion(VRLLoginCodes::kNoManager); });
    }
    return false;
}

}  // namespace

void VRLLoginManagerImpl::loginDirect(int64_t rid, const std::string& accountId, Completion completion) {
    setLoginStatus(kStatusUnderWay);
    callbackAll(VRLLoginStepLoginStarted);
    std::shared_ptr<VRLLoginManagerNative> glue;
    {
        std::lock_guard<std::recursive_mutex> lk(mutex_);
        glue = native;
    }
    if (!requireGlue(glue, completion)) {
        setLoginStatus(kStatusFailed);
        return;
    }
    glue->login(rid, static_cast<uint64_t>(rid), accountId, account, std::move(completion));
}

void VRLLoginManagerImpl::login(int64_t uid, int64_t rid, const std::string& secret,
                                const std::map<std::string, std::string>& parameters, Completion completion) {
    setLoginStatus(kStatusUnderWay);
    callbackAll(VRLLoginStepLoginStarted);
    std::shared_ptr<VRLLoginManagerNative> glue;
    {
        std::lock_guard<std::recursive_mutex> lk(mutex_);
        glue = native;
    }
    if (!requireGlue(glue, completion)) {
        setLoginStatus(kStatusFailed);
        return;
    }
    glue->login(uid, rid, secret, parameters, account, std::move(completion));
}

void VRLLoginManagerImpl::robotLogin(int64_t accountId, int64_t rid, Completion completion) {
    const std::string text = std::to_string(accountId);
    const uint64_t timestamp = static_cast<uint64_t>(vrl::KitClock::serverMs());
    std::shared_ptr<VRLLoginManagerNative> glue;
    {
        std::lock_guard<std::recursive_mutex> lk(mutex_);
        glue = native;
    }
    if (!requireGlue(glue, completion)) return;
    glue->login(text, rid, timestamp, account, std::move(completion));
}

void VRLLoginManagerImpl::refreshToken() {
    const int64_t wallNow = vrl::KitClock::wallMs();
    const int64_t steadyNow = vrl::KitClock::steadyMs();
    std::shared_ptr<VRLLoginManagerNative> glue;
    {
        std::lock_guard<std::recursive_mutex> lk(mutex_);
        if (lastRefreshSteadyMs_) {
            // A negative difference cannot come from a steady clock; treat
            // it as long past rather than blocking refreshes.
            const int64_t d = steadyNow - *lastRefreshSteadyMs_;
            if (d >= 0 && d <= kRefreshSkipMs) {
                VRL_LOGE("Too often refreshToken. last:%lld. Skip", static_cast<long long>(lastRefreshMs_));
                return;
            }
            if (d >= 0 && d <= kRefreshWarnMs) {
                VRL_LOGW("Too often refreshToken. last:%lld. Will skip in future version",
                         static_cast<long long>(lastRefreshMs_));
            }
        }
        VRL_LOGI("Starting refresh token for user %lld", static_cast<long long>(account.uid));
        lastRefreshMs_ = wallNow;
        lastRefreshSteadyMs_ = steadyNow;
        glue = native;
    }
    callbackAll(VRLLoginStepRefreshStarted);
    setLoginStatus(kStatusUnderWay);
    if (!glue) {
        VRL_LOGE("login manager used before init");
        setLoginStatus(kStatusFailed);
        return;
    }
    glue->refreshToken(account);
}

void VRLLoginManagerImpl::logout(Completion completion) { logout(std::move(completion), false); }

void VRLLoginManagerImpl::logout(Completion completion, bool force) {
    std::shared_ptr<VRLLoginManagerNative> glue;
    {
        std::lock_guard<std::recursive_mutex> lk(mutex_);
        glue = native;
    }
    if (!requireGlue(glue, completion)) return;
    glue->logout(account, std::move(completion), force);
}

int64_t VRLLoginManagerImpl::currentAccount() const {
    std::lock_guard<std::recursive_mutex> lk(mutex_);
    return account.uid;
}

VRLAccount VRLLoginManagerImpl::activeAccount() const {
    std::lock_guard<std::recursive_mutex> lk(mutex_);
    return account;
}

int64_t VRLLoginManagerImpl::deltaTimeOfLocalAndServer() {
    std::lock_guard<std::recursive_mutex> lk(mutex_);
    return deltaTimeOfLocalAndServer_;
}

bool VRLLoginManagerImpl::hasLogin() {
    std::lock_guard<std::recursive_mutex> lk(mutex_);
    return account.uid != 0 && loginStatus_ == kStatusLoggedIn;
}

void VRLLoginManagerImpl::addDelegate(const std::shared_ptr<VRLLoginManagerDelegate>& observer) {
    bool tellLoggedIn = false;
    {
        std::lock_guard<std::recursive_mutex> lk(mutex_);
        delegates_.insert(observer);
        tellLoggedIn = observer && account.uid != 0 && loginStatus_ == kStatusLoggedIn;
    }
    if (tellLoggedIn) {
        VRLDispatch::sharedInst().runAsyncOnMainQueue([observer] { observer->onLogin(VRLLoginStepRefreshed); });
    }
}

void VRLLoginManagerImpl::removeDelegate(const std::shared_ptr<VRLLoginManagerDelegate>& observer) {
    std::lock_guard<std::recursive_mutex> lk(mutex_);
    delegates_.erase(observer);
}

void VRLLoginManagerImpl::autoLogin() {
    VRL_LOGI("autoLogin called. Need change to refreshToken");
    refreshToken();
}

void VRLLoginManagerImpl::autoRefreshToken(uint64_t ms) {
    if (!hasLogin()) return;
    std::weak_ptr<VRLLoginManagerImpl> weak = shared_from_this();
    const uint64_t d = std::min(ms, kMaxAutoRefreshMs);
    std::lock_guard<std::recursive_mutex> lk(mutex_);
    VRL_LOGI("user %lld set refreshToken timer. Old expire:%lld, toset:%lld", static_cast<long long>(account.uid),
             static_cast<long long>(refreshExpireMs_), static_cast<long long>(d));
    refreshExpireMs_ = d;
    pruneTimersLocked();
    timers_.push_back(VRLDispatch::sharedInst().scheduleOnQueue(
        VRLDispatch::sharedInst().SerialQ,
        [weak, d] {
            auto mgr = weak.lock();
            if (!mgr) return;
            {
                std::lock_guard<std::recursive_mutex> guard(mgr->mutex_);
                // Only a timer whose delay is the one set last acts.
                if (mgr->refreshExpireMs_ != d) return;
                VRL_LOGI("auto refresh token by token expire. %lld", static_cast<long long>(mgr->account.uid));
            }
            mgr->refreshToken();
        },
        d));
}

void VRLLoginManagerImpl::pruneTimersLocked() {
    const auto now = vrl::KitClock::now();
    timers_.erase(std::remove_if(timers_.begin(), timers_.end(),
                                 [now](const VRLTimerPtr& t) { return !t || t->expiry() < now; }),
                  timers_.end());
}

void VRLLoginManagerImpl::reachabilityChanged() {
    if (!isNetworkReachable()) return;
    {
        std::lock_guard<std::recursive_mutex> lk(mutex_);
        if (!((loginStatus_ == kStatusInitial || loginStatus_ == kStatusFailed) && account.uid != 0)) return;
        VRL_LOGI("network state changed and prev login status isn't SUCCESS. try refresh token. %lld",
                 static_cast<long long>(account.uid));
    }
    refreshToken();
}

void VRLLoginManagerImpl::removeActiveAccount() {
    std::shared_ptr<VRLLoginManagerNative> glue;
    {
        std::lock_guard<std::recursive_mutex> lk(mutex_);
        account = VRLAccount();
        refreshExpireMs_ = 0;
        deltaTimeOfLocalAndServer_ = 0;
        glue = native;
    }
    if (glue) glue->removeActiveAccount();
}

void VRLLoginManagerImpl::callbackAll(VRLLoginStep step) {
    for (const auto& d : liveDelegates()) d->onLogin(step);
}

std::vector<std::shared_ptr<VRLLoginManagerDelegate>> VRLLoginManagerImpl::liveDelegates() {
    std::vector<std::shared_ptr<VRLLoginManagerDelegate>> live;
    std::lock_guard<std::recursive_mutex> lk(mutex_);
    for (auto it = delegates_.begin(); it != delegates_.end();) {
        if (auto d = it->lock()) {
            live.push_back(std::move(d));
            ++it;
        } else {
            it = delegates_.erase(it);
        }
    }
    return live;
}

int32_t VRLLoginManagerImpl::loginStatus() const {
    std::lock_guard<std::recursive_mutex> lk(mutex_);
    return loginStatus_;
}

void VRLLoginManagerImpl::setLoginStatus(int32_t status) {
    std::lock_guard<std::recursive_mutex> lk(mutex_);
    loginStatus_ = status;
}

bool VRLLoginManagerImpl::debugMode() const {
    std::lock_guard<std::recursive_mutex> lk(mutex_);
    return debugMode_;
}

void VRLLoginManagerImpl::setDebugMode(bool on) {
    std::lock_guard<std::recursive_mutex> lk(mutex_);
    debugMode_ = on;
}

uint64_t VRLLoginManagerImpl::refreshExpireMs() const {
    std::lock_guard<std::recursive_mutex> lk(mutex_);
    return refreshExpireMs_;
}

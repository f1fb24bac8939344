/*
 * Keeps the account, the login status and the observers behind one mutex and turns calls into
 * requests that the glue sends. init() has to run first: it makes the glue, loads the stored
 * account and refreshes its token. Accepted answers come back through applyLoginGrant or
 * applyRefreshGrant, then arm a timer through autoRefreshToken, which leads back to refreshToken,
 * so the cycle goes on while refreshes succeed. Methods copy what they need under the mutex and
 * release it before calling the glue or observers, since both can call back into methods that take
 * it.
 */
#include "VRLSdwan/Login/VRLLoginManagerImpl.h"

#include <algorithm>

#include "VRLSdwan/Login/VRLLoginCodes.h"
#include "VRLSdwan/Login/VRLLoginManagerNative.h"
#include "VRLSdwan/Login/VRLProcessLogins.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLStrandAssert.h"

VRLLoginManagerImpl::VRLLoginManagerImpl(std::shared_ptr<VRLLoginRequests> requests,
                                         std::shared_ptr<VRLNetworkState> networkState, const std::string& dataDir)
    : networkState_(std::move(networkState)), requests_(std::move(requests)), dataDir_(dataDir) {}

// Timer callbacks hold only a weak reference, so one that is already running when cancel() comes
// finds no manager to lock and returns.
VRLLoginManagerImpl::~VRLLoginManagerImpl() {
    disconnectReachability();
    VRLProcessLogins::withdraw(VRLProcessLogins::ownerOf(this));
    vrl::LockGuard lk(mutex_);
    for (auto& t : timers_) t->cancel();
    timers_.clear();
}

// Runs under the mutex together with the change it reports, so an older state cannot be published
// after a newer one. Call it after every write to the uid or the status.
void VRLLoginManagerImpl::publishLoginLocked() {
    VRLProcessLogins::publish(VRLProcessLogins::ownerOf(this), account_.uid, loginStatus_ == kStatusLoggedIn);
}

void VRLLoginManagerImpl::setSpecialAccountId(int64_t id) {
    vrl::LockGuard lk(mutex_);
    account_.specialAccountId = id;
}

// Calls shared_from_this(), so it cannot be used from a constructor. A network change that arrives
// before the account is loaded does nothing, because reachabilityChanged needs a nonzero uid.
void VRLLoginManagerImpl::init() {
    auto self = shared_from_this();
    connectReachability();

    auto made = std::make_shared<VRLLoginManagerNative>();
    {
        vrl::LockGuard lk(mutex_);
        native_ = made;
    }
    // Called with the mutex released: the glue's init calls setDebugMode, which locks it. It also
    // sets the archive's prefix, so it must come before the load.
    made->init(self);
    const VRLAccount loaded = made->loadActiveAccount();
    {
        vrl::LockGuard lk(mutex_);
        account_ = loaded;
    }
    // A uid of 0 means no account was stored, so there is no token to refresh.
    if (loaded.uid != 0) {
        VRL_LOGI("refresh token when loginmgr init. %lld", static_cast<long long>(loaded.uid));
        refreshToken();
    }
}

// Returns a shared copy, which keeps the glue alive while the caller uses it without the mutex.
std::shared_ptr<VRLLoginManagerNative> VRLLoginManagerImpl::glue() const {
    vrl::LockGuard lk(mutex_);
    return native_;
}

namespace {

// The glue is made by init(); a manager used before it cannot send anything.
bool requireGlue(const std::shared_ptr<VRLLoginManagerNative>& glue, const VRLLoginManager::Completion& completion) {
    if (glue) return true;
    VRL_LOGE("login manager used before init");
    if (completion) {
        // The completion goes through SharedQ, as the glue's own completions do, so callers meet
        // the same threading on this path.
        VRLDispatch::sharedInst().runOnQueue(VRLDispatch::sharedInst().SharedQ,
                                           [completion] { completion(VRLLoginCodes::kNoManager); });
    }
    return false;
}

}  // namespace

void VRLLoginManagerImpl::loginSpecialAccount(const std::string& accountId, int64_t rid, uint64_t second,
                                              Completion completion) {
    auto g = glue();
    if (!requireGlue(g, completion)) return;
    g->login(accountId, rid, second, std::move(completion));
}

void VRLLoginManagerImpl::loginDirect(int64_t rid, const std::string& accountId, Completion completion) {
    // The status changes and observers hear of the start before the glue is checked. That is why
    // the early return must set kStatusFailed: a status left under way would make
    // reachabilityChanged skip its retry.
    setLoginStatus(kStatusUnderWay);
    callbackAll(VRLLoginStepLoginStarted);
    auto g = glue();
    if (!requireGlue(g, completion)) {
        setLoginStatus(kStatusFailed);
        return;
    }
    g->login(rid, static_cast<uint64_t>(rid), accountId, std::move(completion));
}

void VRLLoginManagerImpl::login(int64_t uid, int64_t rid, const std::string& secret,
                                const std::map<std::string, std::string>& parameters, Completion completion) {
    setLoginStatus(kStatusUnderWay);
    callbackAll(VRLLoginStepLoginStarted);
    auto g = glue();
    if (!requireGlue(g, completion)) {
        setLoginStatus(kStatusFailed);
        return;
    }
    g->login(uid, rid, secret, parameters, std::move(completion));
}

void VRLLoginManagerImpl::robotLogin(int64_t accountId, int64_t rid, Completion completion) {
    const std::string text = std::to_string(accountId);
    const uint64_t timestamp = static_cast<uint64_t>(vrl::KitClock::serverMs());
    auto g = glue();
    if (!requireGlue(g, completion)) return;
    g->login(text, rid, timestamp, std::move(completion));
}

// Limits the rate by the steady time since the last refresh that was let through. With that at
// 10000, a call at 10999 (d = 999) is skipped, one at 11000 goes ahead with a warning, and one at
// 70000 (d = 60000) goes ahead silently. A skipped call changes no status and tells no observer.
void VRLLoginManagerImpl::refreshToken() {
    const int64_t wallNow = vrl::KitClock::wallMs();
    const int64_t steadyNow = vrl::KitClock::steadyMs();
    std::shared_ptr<VRLLoginManagerNative> g;
    VRLAccount snapshot;
    {
        vrl::LockGuard lk(mutex_);
        // Empty until the first refresh, which is therefore never limited.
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
        VRL_LOGI("Starting refresh token for user %lld", static_cast<long long>(account_.uid));
        // Stamped under the same lock as the check, so two threads cannot both pass it. Skipped
        // calls return earlier and so do not prolong the wait.
        lastRefreshMs_ = wallNow;
        lastRefreshSteadyMs_ = steadyNow;
        g = native_;
        snapshot = account_;
    }
    // Observers hear of the start before the status changes, so loginStatus() read inside this
    // callback still gives the previous value.
    callbackAll(VRLLoginStepRefreshStarted);
    setLoginStatus(kStatusUnderWay);
    if (!g) {
        VRL_LOGE("login manager used before init");
        setLoginStatus(kStatusFailed);
        return;
    }
    g->refreshToken(snapshot);
}

void VRLLoginManagerImpl::logout(Completion completion) { logout(std::move(completion), false); }

// Only sends the request, with a snapshot of the account. The account is cleared later, when the
// glue handles the answer and calls removeActiveAccount.
void VRLLoginManagerImpl::logout(Completion completion, bool force) {
    std::shared_ptr<VRLLoginManagerNative> g;
    VRLAccount snapshot;
    {
        vrl::LockGuard lk(mutex_);
        g = native_;
        snapshot = account_;
    }
    if (!requireGlue(g, completion)) return;
    g->logout(snapshot, std::move(completion), force);
}

int64_t VRLLoginManagerImpl::currentAccount() const {
    vrl::LockGuard lk(mutex_);
    return account_.uid;
}

VRLAccount VRLLoginManagerImpl::activeAccount() const {
    vrl::LockGuard lk(mutex_);
    return account_;
}

int64_t VRLLoginManagerImpl::deltaTimeOfLocalAndServer() {
    vrl::LockGuard lk(mutex_);
    return deltaTimeOfLocalAndServer_;
}

// Both conditions are needed: removeActiveAccount clears the uid but leaves the status alone, so
// the status by itself can still say logged in.
bool VRLLoginManagerImpl::hasLogin() {
    vrl::LockGuard lk(mutex_);
    return account_.uid != 0 && loginStatus_ == kStatusLoggedIn;
}

// An observer added after the login still learns of it, through a notice on the main queue that
// keeps the observer alive until it has run. Adding the same observer again leaves one entry in
// the set but sends the notice again.
void VRLLoginManagerImpl::addDelegate(const std::shared_ptr<VRLLoginManagerDelegate>& observer) {
    bool tellLoggedIn = false;
    {
        vrl::LockGuard lk(mutex_);
        delegates_.insert(observer);
        tellLoggedIn = observer && account_.uid != 0 && loginStatus_ == kStatusLoggedIn;
    }
    if (tellLoggedIn) {
        VRLDispatch::sharedInst().runAsyncOnMainQueue([observer] { observer->onLogin(VRLLoginStepRefreshed); });
    }
}

// A notification round that has already taken its list from liveDelegates can still reach the
// observer after this returns.
void VRLLoginManagerImpl::removeDelegate(const std::shared_ptr<VRLLoginManagerDelegate>& observer) {
    vrl::LockGuard lk(mutex_);
    delegates_.erase(observer);
}

void VRLLoginManagerImpl::autoLogin() {
    VRL_LOGI("autoLogin called. Need change to refreshToken");
    refreshToken();
}

// Does nothing unless a user is logged in, so callers must apply the grant and set the status
// first. Earlier timers are not cancelled: if a delay of 3600000 is followed by one of 1800000,
// the older timer finds 1800000 on firing and returns.
void VRLLoginManagerImpl::autoRefreshToken(uint64_t ms) {
    // hasLogin() takes the mutex itself, so it has to come before the lock below.
    if (!hasLogin()) return;
    // The manager owns its timers, so a strong reference in the callback would form a cycle and
    // keep the manager alive until the timer was gone.
    std::weak_ptr<VRLLoginManagerImpl> weak = shared_from_this();
    const uint64_t d = std::min(ms, kMaxAutoRefreshMs);
    vrl::LockGuard lk(mutex_);
    VRL_LOGI("user %lld set refreshToken timer. Old expire:%lld, toset:%lld", static_cast<long long>(account_.uid),
             static_cast<long long>(refreshExpireMs_), static_cast<long long>(d));
    // Set before scheduling and under the lock, so a timer that fires at once waits for the mutex
    // and then sees its own delay.
    refreshExpireMs_ = d;
    pruneTimersLocked();
    timers_.push_back(VRLDispatch::sharedInst().scheduleOnQueue(
        VRLDispatch::sharedInst().SerialQ,
        [weak, d] {
            VRL_ASSERT_ON_STRAND(VRLDispatch::sharedInst().SerialQ);
            auto mgr = weak.lock();
            if (!mgr) return;
            {
                vrl::LockGuard guard(mgr->mutex_);
                // Only a timer whose delay is the one set last acts.
                if (mgr->refreshExpireMs_ != d) return;
                VRL_LOGI("auto refresh token by token expire. %lld", static_cast<long long>(mgr->account_.uid));
            }
            mgr->refreshToken();
        },
        d));
}

// Keeps timers_ from growing with each refresh by dropping null entries and timers whose expiry
// has passed.
void VRLLoginManagerImpl::pruneTimersLocked() {
    const auto now = vrl::KitClock::now();
    timers_.erase(std::remove_if(timers_.begin(), timers_.end(),
                                 [now](const VRLTimerPtr& t) { return !t || t->expiry() < now; }),
                  timers_.end());
}

void VRLLoginManagerImpl::reachabilityChanged() {
    if (!isNetworkReachable()) return;
    {
        vrl::LockGuard lk(mutex_);
        // Status 2 already has a request out and status 3 needs none. After a kick the status is
        // initial but the uid is 0, so a dropped account is not retried.
        if (!((loginStatus_ == kStatusInitial || loginStatus_ == kStatusFailed) && account_.uid != 0)) return;
        VRL_LOGI("network state changed and prev login status isn't SUCCESS. try refresh token. %lld",
                 static_cast<long long>(account_.uid));
    }
    refreshToken();
}

// Clears the account in memory first, then has the glue remove the stored one, using the uid saved
// before the reset.
void VRLLoginManagerImpl::removeActiveAccount() {
    std::shared_ptr<VRLLoginManagerNative> g;
    int64_t uid = 0;
    {
        vrl::LockGuard lk(mutex_);
        uid = account_.uid;
        account_ = VRLAccount();
        // Pending timers with a nonzero delay no longer match this value and return without
        // refreshing.
        refreshExpireMs_ = 0;
        deltaTimeOfLocalAndServer_ = 0;
        g = native_;
        publishLoginLocked();
    }
    if (g) g->removeActiveAccount(uid);
}

void VRLLoginManagerImpl::callbackAll(VRLLoginStep step) {
    for (const auto& d : liveDelegates()) d->onLogin(step);
}

// The strong references keep the observers alive through the caller's loop, and working on a copy
// lets observers add or remove entries during a callback.
std::vector<std::shared_ptr<VRLLoginManagerDelegate>> VRLLoginManagerImpl::liveDelegates() {
    std::vector<std::shared_ptr<VRLLoginManagerDelegate>> live;
    vrl::LockGuard lk(mutex_);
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
    vrl::LockGuard lk(mutex_);
    return loginStatus_;
}

void VRLLoginManagerImpl::setLoginStatus(int32_t status) {
    vrl::LockGuard lk(mutex_);
    loginStatus_ = status;
    publishLoginLocked();
}

bool VRLLoginManagerImpl::debugMode() const {
    vrl::LockGuard lk(mutex_);
    return debugMode_;
}

void VRLLoginManagerImpl::setDebugMode(bool on) {
    vrl::LockGuard lk(mutex_);
    debugMode_ = on;
}

uint64_t VRLLoginManagerImpl::refreshExpireMs() const {
    vrl::LockGuard lk(mutex_);
    return refreshExpireMs_;
}

// Overwrites only what the grant carries: the country code stays when the grant has none, and
// specialAccountId is not touched. With loggedIn false the caller must set the status itself. The
// returned copy is taken under the same lock, so it is exactly what was applied.
VRLAccount VRLLoginManagerImpl::applyLoginGrant(const VRLLoginGrant& grant, bool loggedIn) {
    vrl::LockGuard lk(mutex_);
    account_.uid = grant.uid;
    account_.rid = grant.rid;
    account_.ikey = grant.ikey;
    account_.atoken = grant.atoken;
    account_.activated = grant.activated;
    if (grant.countryCode) account_.countryCode = *grant.countryCode;
    if (loggedIn) loginStatus_ = kStatusLoggedIn;
    publishLoginLocked();
    return account_;
}

// Token and status change under one lock, so nobody can see the logged-in status with the old
// token. The uid, rid and ikey stay as they were.
void VRLLoginManagerImpl::applyRefreshGrant(const std::string& atoken, int8_t activated) {
    vrl::LockGuard lk(mutex_);
    account_.atoken = atoken;
    account_.activated = activated;
    loginStatus_ = kStatusLoggedIn;
    publishLoginLocked();
}

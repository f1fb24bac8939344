#pragma once
// The login manager: login status machine, observers, rate-limited token
// refresh, auto-refresh timers on SerialQ and the refresh after the network
// comes back. Network work and answer handling live in the glue
// (VRLLoginManagerNative); the manager owns the glue, the glue holds only a
// weak reference back, to the manager as its VRLLoginGlueHost.
//
// Login status (VRLLoginGlueHost::LoginStatus): 1 initial and after a kick,
// 2 a login or refresh under way, 3 logged in, 4 the last login or refresh
// failed.
//
// All state sits behind the manager's own mutex, which only the manager
// takes; observers, completions and the glue are always called with it
// released. The glue hands accepted answers back as values
// (applyLoginGrant, applyRefreshGrant), so the account exists once, here.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/signals2/connection.hpp>

#include "VRLSdwan/Login/VRLLoginAnswer.h"
#include "VRLSdwan/Login/VRLLoginGlueHost.h"
#include "VRLSdwan/Login/VRLLoginManager.h"
#include "VRLSdwan/Login/VRLLoginRequests.h"
#include "VRLSdwan/Utils/ThreadAnnotations.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "VRLSdwan/Utils/VRLMutex.h"

class VRLHttpApi;
class VRLNetworkState;
class VRLLoginManagerNative;
class VRLOption;

// VRLLoginManagerImpl is defined in VRLLoginManagerImpl.cpp and VRLLoginReachability.cpp.
class VRLLoginManagerImpl : public VRLLoginManager,
                            public VRLLoginGlueHost,
                            public std::enable_shared_from_this<VRLLoginManagerImpl> {
public:
    // Longest auto-refresh delay: 6 hours.
    static constexpr uint64_t kMaxAutoRefreshMs = VRLLoginAnswer::kMaxRefreshDelayMs;
    // A refresh this soon after the last one is skipped...
    static constexpr int64_t kRefreshSkipMs = 999;
    // ...and this soon only warned about.
    static constexpr int64_t kRefreshWarnMs = 59999;

    // Observers are held weakly, ordered by owner so the order stays valid
    // after an observer dies.
    using DelegateSet =
        std::set<std::weak_ptr<VRLLoginManagerDelegate>, std::owner_less<std::weak_ptr<VRLLoginManagerDelegate>>>;

    // Must be owned by a shared pointer. `option` and `dataDir` belong to the
    // creator and must outlive the manager; the option is kept, never read.
    VRLLoginManagerImpl(const VRLOption& option, std::shared_ptr<VRLHttpApi> httpApi,
                        std::shared_ptr<VRLNetworkState> networkState, const std::string& dataDir);
    // The same over any carrier of the account requests (tests use a double).
    VRLLoginManagerImpl(std::shared_ptr<VRLLoginRequests> requests, std::shared_ptr<VRLNetworkState> networkState,
                        const std::string& dataDir);
    ~VRLLoginManagerImpl() override;
    VRLLoginManagerImpl(const VRLLoginManagerImpl&) = delete;
    VRLLoginManagerImpl& operator=(const VRLLoginManagerImpl&) = delete;

    void init() override;
    void loginDirect(int64_t rid, const std::string& accountId, Completion completion) override;
    void login(int64_t uid, int64_t rid, const std::string& secret,
               const std::map<std::string, std::string>& parameters, Completion completion) override;
    void robotLogin(int64_t accountId, int64_t rid, Completion completion) override;
    void refreshToken() override;
    void logout(Completion completion) override;
    void logout(Completion completion, bool force) override;
    int64_t currentAccount() const override VRL_EXCLUDES(mutex_);
    VRLAccount activeAccount() const override VRL_EXCLUDES(mutex_);
    int64_t deltaTimeOfLocalAndServer() override;
    bool hasLogin() override;
    void addDelegate(const std::shared_ptr<VRLLoginManagerDelegate>& observer) override;
    void removeDelegate(const std::shared_ptr<VRLLoginManagerDelegate>& observer) override;

    void autoLogin();
    // Runs the reachability check once.
    void reachabilityChanged();
    // Tells every live observer onLogin(step); dead entries are dropped.
    void callbackAll(VRLLoginStep step);

    int32_t loginStatus() const VRL_EXCLUDES(mutex_);
    bool debugMode() const VRL_EXCLUDES(mutex_);
    uint64_t refreshExpireMs() const VRL_EXCLUDES(mutex_);

    // ---- VRLLoginGlueHost: what the glue calls --------------------------------
    const std::string& dataDir() const override { return dataDir_; }
    const std::shared_ptr<VRLLoginRequests>& requests() const override { return requests_; }
    std::vector<std::shared_ptr<VRLLoginManagerDelegate>> liveDelegates() override VRL_EXCLUDES(mutex_);
    void setLoginStatus(int32_t status) override VRL_EXCLUDES(mutex_);
    void setDebugMode(bool on) override VRL_EXCLUDES(mutex_);
    VRLAccount applyLoginGrant(const VRLLoginGrant& grant, bool loggedIn) override VRL_EXCLUDES(mutex_);
    void applyRefreshGrant(const std::string& atoken, int8_t activated) override VRL_EXCLUDES(mutex_);
    // Capped at kMaxAutoRefreshMs.
    void autoRefreshToken(uint64_t ms) override VRL_EXCLUDES(mutex_);
    void removeActiveAccount() override VRL_EXCLUDES(mutex_);

protected:
    // For derived managers with a login flow of their own: the account's
    // special-account id, and the special-account login as it is (no
    // state change, no start notice; kNoManager before init).
    void setSpecialAccountId(int64_t id) VRL_EXCLUDES(mutex_);
    void loginSpecialAccount(const std::string& accountId, int64_t rid, uint64_t second, Completion completion);

private:
    bool isNetworkReachable();
    void connectReachability();
    void disconnectReachability();
    void pruneTimersLocked() VRL_REQUIRES(mutex_);
    std::shared_ptr<VRLLoginManagerNative> glue() const VRL_EXCLUDES(mutex_);
    // Tells the process-wide registry whether this manager has a user logged in.
    void publishLoginLocked() VRL_REQUIRES(mutex_);

    mutable vrl::Mutex mutex_;
    std::shared_ptr<VRLLoginManagerNative> native_ VRL_GUARDED_BY(mutex_);
    VRLAccount account_ VRL_GUARDED_BY(mutex_);
    DelegateSet delegates_ VRL_GUARDED_BY(mutex_);
    int32_t loginStatus_ VRL_GUARDED_BY(mutex_) = kStatusInitial;
    bool debugMode_ VRL_GUARDED_BY(mutex_) = false;
    std::shared_ptr<VRLNetworkState> networkState_;
    int64_t deltaTimeOfLocalAndServer_ VRL_GUARDED_BY(mutex_) = 0;
    // Wall-clock ms of the last refresh start, for the log lines.
    int64_t lastRefreshMs_ VRL_GUARDED_BY(mutex_) = 0;
    // Steady ms of the last refresh start; the rate limit runs on it so a
    // wall clock set back cannot block refreshes.
    std::optional<int64_t> lastRefreshSteadyMs_ VRL_GUARDED_BY(mutex_);
    std::shared_ptr<VRLLoginRequests> requests_;
    const VRLOption* option_ = nullptr;
    const std::string& dataDir_;
    uint64_t refreshExpireMs_ VRL_GUARDED_BY(mutex_) = 0;
    boost::signals2::connection reachabilityConnection_ VRL_GUARDED_BY(mutex_);
    std::vector<VRLTimerPtr> timers_ VRL_GUARDED_BY(mutex_);
};

#pragma once
// The login manager: login status machine, observers, rate-limited token
// refresh, auto-refresh timers on SerialQ and the refresh after the network
// comes back. Network work and answer handling live in the glue
// (VRLLoginManagerNative); the manager owns the glue, the glue holds only a
// weak reference back.
//
// Login status: see VRLLoginGlueHost.
//
// All state sits behind the manager's own mutex; observers and completions
// are always called with it released.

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

#include "VRLSdwan/Login/VRLLoginGlueHost.h"
#include "VRLSdwan/Login/VRLLoginManager.h"
#include "VRLSdwan/Login/VRLLoginRequests.h"
#include "VRLSdwan/Utils/VRLDispatch.h"

class VRLHttpApi;
class VRLNetworkState;
class VRLLoginManagerNative;
class VRLOption;

class VRLLoginManagerImpl : public VRLLoginManager,
                            public VRLLoginGlueHost,
                            public std::enable_shared_from_this<VRLLoginManagerImpl> {
public:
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
    int64_t currentAccount() const override;
    VRLAccount activeAccount() const override;
    int64_t deltaTimeOfLocalAndServer() override;
    bool hasLogin() override;
    void addDelegate(const std::shared_ptr<VRLLoginManagerDelegate>& observer) override;
    void removeDelegate(const std::shared_ptr<VRLLoginManagerDelegate>& observer) override;

    void autoLogin();
    // Arms the token auto-refresh timer (capped at kMaxAutoRefreshMs).
    void autoRefreshToken(uint64_t ms) override;
    // Runs the reachability check once.
    void reachabilityChanged();
    // Drops the account in memory and on disk; the status stays.
    void removeActiveAccount() override;
    // Tells every live observer onLogin(step); dead entries are dropped.
    void callbackAll(VRLLoginStep step);

    int32_t loginStatus() const;
    bool debugMode() const;
    uint64_t refreshExpireMs() const;
    const std::string& dataDir() const override { return dataDir_; }
    const std::shared_ptr<VRLLoginRequests>& requests() const override { return requests_; }

protected:
    // Live observers, dropping dead entries; called with the mutex released.
    std::vector<std::shared_ptr<VRLLoginManagerDelegate>> liveDelegates() override;
    void setLoginStatus(int32_t status) override;
    void setDebugMode(bool on) override;
    std::recursive_mutex& stateMutex() const override { return mutex_; }

    // Guards every member below.
    mutable std::recursive_mutex mutex_;
    std::shared_ptr<VRLLoginManagerNative> native;
    VRLAccount account;

private:
    bool isNetworkReachable();
    void connectReachability();
    void disconnectReachability();
    void pruneTimersLocked();

    DelegateSet delegates_;
    int32_t loginStatus_ = kStatusInitial;
    bool debugMode_ = false;
    std::shared_ptr<VRLNetworkState> networkState_;
    int64_t deltaTimeOfLocalAndServer_ = 0;
    // Wall-clock ms of the last refresh start, for the log lines.
    int64_t lastRefreshMs_ = 0;
    // Steady ms of the last refresh start; the rate limit runs on it so a
    // wall clock set back cannot block refreshes.
    std::optional<int64_t> lastRefreshSteadyMs_;
    std::shared_ptr<VRLLoginRequests> requests_;
    const VRLOption* option_ = nullptr;
    const std::string& dataDir_;
    uint64_t refreshExpireMs_ = 0;
    boost::signals2::connection reachabilityConnection_;
    std::vector<VRLTimerPtr> timers_;
};

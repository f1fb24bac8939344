#pragma once
// What the login glue (VRLLoginManagerNative) needs from the manager that
// owns it. The manager implements it; the glue sees only this, so the two
// never include each other.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VRLSdwan/Login/VRLLoginManagerDelegate.h"
#include "VRLSdwan/Login/VRLLoginRequests.h"

class VRLLoginGlueHost {
public:
    // Login status: 1 initial and after a kick, 2 a login or refresh under
    // way, 3 logged in, 4 the last login or refresh failed.
    enum LoginStatus : int32_t {
        kStatusInitial = 1,
        kStatusUnderWay = 2,
        kStatusLoggedIn = 3,
        kStatusFailed = 4,
    };

    // Longest auto-refresh delay: 6 hours.
    static constexpr uint64_t kMaxAutoRefreshMs = 21600000;

    virtual ~VRLLoginGlueHost() = default;

    virtual const std::string& dataDir() const = 0;
    virtual const std::shared_ptr<VRLLoginRequests>& requests() const = 0;
    // Guards the manager's account (which the glue fills through the
    // reference it is handed) and its status. Recursive: the setters below
    // may be called while it is held.
    virtual std::recursive_mutex& stateMutex() const = 0;
    virtual void setLoginStatus(int32_t status) = 0;
    virtual void setDebugMode(bool on) = 0;
    // Arms the token auto-refresh timer.
    virtual void autoRefreshToken(uint64_t ms) = 0;
    // Drops the account in memory and on disk; the status stays.
    virtual void removeActiveAccount() = 0;
    // The account's user id, 0 when none.
    virtual int64_t currentAccount() const = 0;
    // Live observers, dropping dead entries; called with the lock released.
    virtual std::vector<std::shared_ptr<VRLLoginManagerDelegate>> liveDelegates() = 0;
};

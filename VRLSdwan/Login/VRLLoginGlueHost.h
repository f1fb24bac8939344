#pragma once
// What the login glue (VRLLoginManagerNative) calls on the manager it serves.
// The glue owns this interface and the manager implements it, so the glue
// never sees the manager's class: it holds the host weakly, turns each
// accepted answer into a value and hands it back, and the host applies it
// under its own lock.
//
// The glue calls the host with no lock of its own held; each call takes the
// host's lock itself and releases it before returning, so none of them may
// be made while that lock is held.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "VRLSdwan/Login/VRLLoginAnswer.h"
#include "VRLSdwan/Login/VRLLoginManagerDelegate.h"
#include "VRLSdwan/Login/VRLLoginRequests.h"
#include "VRLSdwan/Utils/VRLAccount.h"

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

    virtual ~VRLLoginGlueHost() = default;

    // Where the account archive lives.
    virtual const std::string& dataDir() const = 0;
    // The carrier of the account requests.
    virtual const std::shared_ptr<VRLLoginRequests>& requests() const = 0;
    // The account's user id, 0 when none.
    virtual int64_t currentAccount() const = 0;
    // A snapshot of the account.
    virtual VRLAccount activeAccount() const = 0;
    // Live observers, dropping dead entries.
    virtual std::vector<std::shared_ptr<VRLLoginManagerDelegate>> liveDelegates() = 0;
    virtual void setLoginStatus(int32_t status) = 0;
    virtual void setDebugMode(bool on) = 0;
    // Writes an accepted login into the account; with `loggedIn` the status
    // becomes 3 in the same step. Returns the account as it now stands.
    virtual VRLAccount applyLoginGrant(const VRLLoginGrant& grant, bool loggedIn) = 0;
    // Takes the token and flag of an accepted refresh; the status becomes 3.
    virtual void applyRefreshGrant(const std::string& atoken, int8_t activated) = 0;
    // Arms the token auto-refresh timer.
    virtual void autoRefreshToken(uint64_t ms) = 0;
    // Drops the account in memory and on disk; the status stays.
    virtual void removeActiveAccount() = 0;
};

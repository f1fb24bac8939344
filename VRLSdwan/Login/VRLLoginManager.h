#pragma once
// The kit's one object for the user's login to the service: logs in, keeps
// the account, refreshes the access token, logs out, tells its observers.
//
// Completions receive 0 on success or a failure code (the request's error
// code when not 0, else the service status when not 0, else -1; the kit's
// own codes are in VRLLoginCodes.h) exactly once, on VRLDispatch's SharedQ.
// A manager used before init answers -1003 (kNoManager) the same way.
//
// Every operation may be called from any thread; it starts the request and
// returns, and none throws. Texts and maps are copied.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "VRLSdwan/Utils/VRLAccount.h"
#include "VRLSdwan/Login/VRLLoginManagerDelegate.h"

class VRLLoginManager {
public:
    using Completion = std::function<void(int)>;

    virtual ~VRLLoginManager() = default;

    // Loads the stored account and refreshes its token when there is one.
    virtual void init() = 0;
    // Login with the application's account name.
    virtual void loginDirect(int64_t rid, const std::string& accountId, Completion completion) = 0;
    // Login with user id and secret; of `parameters` only "countryCode" is used.
    virtual void login(int64_t uid, int64_t rid, const std::string& secret,
                       const std::map<std::string, std::string>& parameters, Completion completion) = 0;
    // Special-account login; the number is sent as its decimal text.
    virtual void robotLogin(int64_t accountId, int64_t rid, Completion completion) = 0;
    // Starts a token refresh for the current account, limited in rate: one
    // within a second of the last is skipped (logged). Its outcome reaches
    // the observers (onLogin or onLoginFailed).
    virtual void refreshToken() = 0;
    virtual void logout(Completion completion) = 0;
    // With `force` the account is dropped even when the service refuses.
    virtual void logout(Completion completion, bool force) = 0;
    // The account's user id, 0 when none.
    virtual int64_t currentAccount() const = 0;
    // A snapshot of the account: worker threads replace it at any time, so
    // callers get a copy rather than a reference into the manager.
    virtual VRLAccount activeAccount() const = 0;
    // Always 0: the offset to the server is gDeltaOfTimestampWithServer().
    virtual int64_t deltaTimeOfLocalAndServer() = 0;
    // A user id is held and the last login or refresh was accepted.
    virtual bool hasLogin() = 0;
    // Observers are held weakly (the caller keeps them alive). One added
    // while logged in hears onLogin(VRLLoginStepRefreshed) on the main strand.
    virtual void addDelegate(const std::shared_ptr<VRLLoginManagerDelegate>& observer) = 0;
    virtual void removeDelegate(const std::shared_ptr<VRLLoginManagerDelegate>& observer) = 0;
};

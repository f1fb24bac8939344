#pragma once
// The login manager's glue: sends each login, logout and refresh through
// VRLLoginRequests, reads the service's answer into a value the manager
// applies under its own lock, keeps the server clock offset, stores or
// removes the archive, tells the observers and posts the caller's
// completion to SharedQ. The account itself lives only in the manager.
//
// Every answer is checked before anything changes: a payload that lacks a
// field or holds it in another type fails the operation cleanly
// (VRLLoginCodes::kMalformedReply) instead of half-filling the account.
// The reply handlers hold the glue and the manager by shared pointer only.
// The glue sees the manager only as its VRLLoginGlueHost.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "VRLSdwan/Utils/VRLAccount.h"
#include "VRLSdwan/Login/VRLAccountArchive.h"
#include "VRLSdwan/Login/VRLKickInfo.h"
#include "VRLSdwan/Login/VRLLoginGlueHost.h"
#include "VRLSdwan/Login/VRLLoginRequests.h"

// Kinds of observer notification sent by the answer handlers.
enum VRLCallbackType : int32_t {
    VRLCallbackLoginSuccess = 1,
    VRLCallbackLoginFailed = 2,
    VRLCallbackLogout = 4,
    VRLCallbackRefreshSuccess = 5,
    VRLCallbackRefreshFailed = 6,
};

class VRLLoginManagerNative : public std::enable_shared_from_this<VRLLoginManagerNative> {
public:
    using Completion = std::function<void(int)>;
    using Parameters = std::map<std::string, std::string>;

    VRLLoginManagerNative() = default;

    void init(const std::shared_ptr<VRLLoginGlueHost>& manager);
    // Reads the archive; the account it holds, or an empty one.
    VRLAccount loadActiveAccount();
    // Stores the manager's account.
    void saveActiveAccount();
    // Deletes the archive of the account `uid` (the manager's, just dropped).
    void removeActiveAccount(int64_t uid);

    // Direct login (the second argument is not read).
    void login(int64_t rid, uint64_t ignored, const std::string& accountId, Completion completion);
    // User-id login; stores the account.
    void login(int64_t uid, int64_t rid, const std::string& secret, const Parameters& parameters,
               Completion completion);
    // Special-account login (the third argument is not read).
    void login(const std::string& accountId, int64_t rid, uint64_t ignored, Completion completion);
    // `account` is the manager's account at the call; it is copied.
    void logout(const VRLAccount& account, Completion completion);
    void logout(const VRLAccount& account, Completion completion, bool force);
    void refreshToken(const VRLAccount& account);

    void callbackAll(VRLCallbackType type, int code);
    void callbackOnKick(VRLKickInfo info);

    const VRLAccountArchive& archive() const { return archive_; }

    // Debug switch read at init: the setting set here, else the environment
    // variable "XK_DEBUG" ("1", "true" or "yes"). It only names a marker
    // file the kit never writes, and is kept for the derived managers.
    static void setDebugSwitch(bool on);
    static bool debugSwitch();

private:
    enum class Flow { Direct, Uid, Special };
    // What a login request sent, for reading its answer.
    struct LoginRequest {
        Flow flow;
        int64_t uid;
        int64_t rid;
        uint64_t ctimestamp;
        Parameters parameters;
        Completion completion;
    };

    void sendLogin(const std::shared_ptr<VRLLoginGlueHost>& mgr, LoginRequest request,
                   const std::function<void(VRLLoginRequests::Reply)>& send);
    void handleLogin(const std::shared_ptr<VRLLoginGlueHost>& mgr, const LoginRequest& request, int status,
                     const std::shared_ptr<const nlohmann::json>& resp, int error);
    void handleLogout(const std::shared_ptr<VRLLoginGlueHost>& mgr, const VRLAccount& copy, bool force,
                      const Completion& completion, int status, int error);
    void handleRefresh(const std::shared_ptr<VRLLoginGlueHost>& mgr, int status,
                       const std::shared_ptr<const nlohmann::json>& resp, int error);
    void loginFailed(const std::shared_ptr<VRLLoginGlueHost>& mgr, int code, const Completion& completion);

    static void postCompletion(const Completion& completion, int code);
    // Wraps a handler so it runs exactly once: if the request is dropped
    // unanswered, the handler still runs with VRLLoginCodes::kCancelled.
    static VRLLoginRequests::Reply once(VRLLoginRequests::Reply handler);

    // Set once by init, before any request.
    std::weak_ptr<VRLLoginGlueHost> manager_;
    VRLAccountArchive archive_;
};

#pragma once
// The login manager's glue: sends each login, logout and refresh through
// VRLLoginRequests, reads the service's answer, fills the manager's account,
// sets its status, keeps the server clock offset, stores or removes the
// archive, tells the observers and posts the caller's completion to SharedQ.
//
// Every answer is checked before anything changes: a payload that lacks a
// field or holds it in another type fails the operation cleanly
// (VRLLoginCodes::kMalformedReply) instead of half-filling the account.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
    // Reads the archive into the glue's own account and returns a copy.
    VRLAccount loadActiveAccount();
    void saveActiveAccount();
    // Deletes the archive of the glue's account.
    void removeActiveAccount();

    // Direct login (the second argument is not read).
    void login(int64_t rid, uint64_t ignored, const std::string& accountId, VRLAccount& account,
               Completion completion);
    // User-id login; stores the account.
    void login(int64_t uid, int64_t rid, const std::string& secret, const Parameters& parameters,
               VRLAccount& account, Completion completion);
    // Special-account login (the third argument is not read).
    void login(const std::string& accountId, int64_t rid, uint64_t ignored, VRLAccount& account,
               Completion completion);
    void logout(VRLAccount& account, Completion completion);
    void logout(VRLAccount& account, Completion completion, bool force);
    void refreshToken(VRLAccount& account);

    void callbackAll(VRLCallbackType type, int code);
    void callbackOnKick(VRLKickInfo info);

    VRLAccount account() const;
    const VRLAccountArchive& archive() const { return archive_; }

    // Debug switch read at init: the setting set here, else the environment
    // variable "XK_DEBUG" ("1", "true" or "yes"). It only names a marker
    // file the kit never writes, and is kept for the derived managers.
    static void setDebugSwitch(bool on);
    static bool debugSwitch();

private:
    enum class Flow { Direct, Uid, Special };

    void handleLogin(Flow flow, const std::shared_ptr<VRLLoginGlueHost>& mgr, VRLAccount& account,
                     int64_t uid, int64_t rid, uint64_t ctimestamp, const Parameters& parameters,
                     const Completion& completion, int status, const std::shared_ptr<const nlohmann::json>& resp,
                     int error);
    void handleLogout(const std::shared_ptr<VRLLoginGlueHost>& mgr, const VRLAccount& copy, bool force,
                      const Completion& completion, int status, int error);
    void handleRefresh(const std::shared_ptr<VRLLoginGlueHost>& mgr, VRLAccount& account, int status,
                       const std::shared_ptr<const nlohmann::json>& resp, int error);
    void loginFailed(const std::shared_ptr<VRLLoginGlueHost>& mgr, int code, const Completion& completion);

    static void postCompletion(const Completion& completion, int code);
    // Wraps a handler so it runs exactly once: if the request is dropped
    // unanswered, the handler still runs with VRLLoginCodes::kCancelled.
    static VRLLoginRequests::Reply once(VRLLoginRequests::Reply handler);

    std::weak_ptr<VRLLoginGlueHost> manager_;
    VRLAccountArchive archive_;
    mutable std::mutex accountMutex_;
    VRLAccount account_;
};

#pragma once
// The login manager of the screen-share participant: besides the usual
// flows it logs a dedicated user in by the text of its uid, through the
// special-account login. That login trusts the application's signature
// alone, so only the screen-share stack makes this manager.

#include <cstdint>
#include <memory>
#include <string>

#include "VRLSdwan/Login/VRLLoginManagerImpl.h"

class ScreenRecorderLoginManager : public VRLLoginManagerImpl {
public:
    ScreenRecorderLoginManager(const VRLOption& option, std::shared_ptr<VRLHttpApi> httpApi,
                               std::shared_ptr<VRLNetworkState> networkState, const std::string& dataDir);

    static std::shared_ptr<ScreenRecorderLoginManager> createScreenRecorderLoginManager(
        const VRLOption& option, std::shared_ptr<VRLHttpApi> httpApi, std::shared_ptr<VRLNetworkState> networkState,
        const std::string& dataDir);

    using VRLLoginManagerImpl::login;
    // Logs the user `uidText` (a decimal 64-bit number; leading blanks and a
    // sign are accepted, the digits end at the first other character) in.
    // The number is stored as the account's special-account id before the
    // request. Neither the login state nor the observers hear of the start.
    // A text that holds no number in range fails the callback with
    // VRLLoginCodes::kUnknown, sending nothing.
    virtual void login(const std::string& uidText, int64_t rid, uint64_t second, Completion completion);
};

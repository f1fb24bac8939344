#pragma once
// The login manager as the relay authentication handlers see it: the active
// account's user id and token, and a token refresh. Holds the login manager
// weakly, like the handlers hold this port.

#include <memory>

#include "VRLSdwan/Crypto/RelayAuthLoginPort.h"
#include "VRLSdwan/Login/VRLLoginManager.h"

class VRLLoginAuthPort final : public Corbalith::RelayAuthLoginPort {
public:
    explicit VRLLoginAuthPort(std::weak_ptr<VRLLoginManager> loginManager) : loginManager_(std::move(loginManager)) {}

    Corbalith::RelayAuthAccount activeAccount() const override {
        Corbalith::RelayAuthAccount out;
        if (auto lm = loginManager_.lock()) {
            const VRLAccount account = lm->activeAccount();
            out.uid = account.uid;
            out.atoken = account.atoken;
        }
        return out;
    }
    void refreshToken() override {
        if (auto lm = loginManager_.lock()) lm->refreshToken();
    }

private:
    std::weak_ptr<VRLLoginManager> loginManager_;
};

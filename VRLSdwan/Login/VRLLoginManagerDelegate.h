#pragma once
// Observer of the login manager. Calls arrive on several threads (the caller
// of a login, an HTTP worker, the main strand): move work to your own queue
// before touching your state.

#include "VRLSdwan/Login/VRLKickInfo.h"
#include "VRLSdwan/Login/VRLLoginStep.h"

class VRLLoginManagerDelegate {
public:
    virtual ~VRLLoginManagerDelegate() = default;

    // The account was logged in elsewhere and has been dropped.
    virtual void onKick(const VRLKickInfo& info) = 0;
    virtual void onLogin(VRLLoginStep step) = 0;
    // A login or refresh failed with this code.
    virtual void onLoginFailed(int code) = 0;
    virtual void onLogout() = 0;
};

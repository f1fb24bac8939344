#pragma once
// What the live-room client needs of the kit, kept narrow: whether the kit is
// registered, the REST facade of its login with the active account, and a
// token refresh. The kit fills it in; tests point it at the test service.

#include <memory>

#include "VRLSdwan/Utils/VRLAccount.h"

class VRLHttpApi;

class LiveRoomPort {
public:
    // The kit's call manager is alive and an application id is registered.
    virtual bool kitRegistered() = 0;
    // The REST facade of the login manager; null without a login manager.
    virtual std::shared_ptr<VRLHttpApi> httpApi() = 0;
    virtual VRLAccount activeAccount() = 0;
    virtual void refreshToken() = 0;
    virtual ~LiveRoomPort() = default;
};

#pragma once
// The live-room client's view of the kit: the transport facade the kit's
// call manager runs on, read when asked, so a push made before login sees
// the account of the later login. Holds the call manager weakly: the kit
// owns it, and a room operation after the kit went away is refused.

#include <memory>

#include "OXKit/LiveBroadcast/LiveRoomPort.h"

class VRLCallManagerProtocol;
class VRLSdwan;

class OXKitLiveRoomPort : public LiveRoomPort {
public:
    OXKitLiveRoomPort(std::weak_ptr<VRLCallManagerProtocol> callManager, std::weak_ptr<VRLSdwan> facade);

    // The call manager is alive and the facade holds an application id.
    bool kitRegistered() override;
    // The facade's REST facade; null without a login manager.
    std::shared_ptr<VRLHttpApi> httpApi() override;
    VRLAccount activeAccount() override;
    void refreshToken() override;

private:
    std::weak_ptr<VRLCallManagerProtocol> callManager_;
    std::weak_ptr<VRLSdwan> facade_;
};

#pragma once
// A kit that is registered and logged in as user 1, with no REST client:
// enough for a push manager whose room calls the tests do not make.

#include <memory>

#include "OXKit/LiveBroadcast/LiveRoomPort.h"

namespace livetest {

class RegisteredKit : public LiveRoomPort {
public:
    bool kitRegistered() override { return true; }
    std::shared_ptr<VRLHttpApi> httpApi() override { return nullptr; }
    VRLAccount activeAccount() override { return VRLAccount(1); }
    void refreshToken() override {}
};

}  // namespace livetest

// Kit commands from the service (the intake has checked the sender) and
// the replay of the kept ones at registration.
#include "VRLKit/Call/VRLCallManager.h"
#include "VRLKit/Call/VRLCustomSignal.h"
#include "VRLKit/Call/VRLSDKCustomSignal.h"

void VRLCallManager::handleSDKCustomSignal(std::shared_ptr<VRLCustomSignal> signal) {
    if (!signal || !signal->info) return;
    VRLSDKCustomSignal(shared_from_this()).handleSdkCustomSignal(*signal);
}

void VRLCallManager::initSDKCustomSignalConfig() {
    VRLSDKCustomSignal(shared_from_this()).handleSdkCustomSignalFromConfig();
}

/*
 * Builds the login manager from what the given facade already holds: its registered option, HTTP
 * API, network state and data path.
 */
#include "OXKit/ShareClient/screen_sdwan_service_factory.h"

#include "OXKit/ShareClient/ScreenRecorderLoginManager.h"
#include "VRLSdwan/Core/VRLSdwan.h"

std::shared_ptr<VRLLoginManager> screen_sdwan_service_factory::createVRLLoginManager(const VRLSdwan& sdwan) {
    return ScreenRecorderLoginManager::createScreenRecorderLoginManager(sdwan.registeredOption(), sdwan.httpApi,
                                                                        sdwan.networkState, sdwan.appDataPath);
}

/*
 * Makes the default services of the transport facade, each as a new shared object handed to the
 * caller. The login manager alone takes anything from the facade: its registered option, HTTP API,
 * network state and data path are read at the moment of the call, so they have to be set before
 * it. The HTTP API gets the caller's option, and the factory itself keeps no state between calls.
 */
#include "VRLSdwan/Core/sdwan_service_factory.h"

#include "VRLSdwan/Core/VRLSdwan.h"
#include "VRLSdwan/Core/VRLUdpTester.h"
#include "VRLSdwan/Http/corbalith/VRLHttpApi.h"
#include "VRLSdwan/Login/VRLLoginManagerImpl.h"
#include "VRLSdwan/Signal/VRLSignalManagerImpl.h"
#include "VRLSdwan/UIProxy/VRLUIApplication.h"
#include "VRLSdwan/Utils/VRLNetworkState.h"

std::shared_ptr<VRLUdpTester> def_service_factory::createVRLUdpTester() { return std::make_shared<VRLUdpTester>(); }

std::shared_ptr<VRLHttpApi> def_service_factory::createVRLHttpApi(VRLOption& option) {
    return std::make_shared<VRLHttpApi>(option);
}

std::shared_ptr<VRLLoginManager> def_service_factory::createVRLLoginManager(const VRLSdwan& sdwan) {
    return std::make_shared<VRLLoginManagerImpl>(sdwan.registeredOption(), sdwan.httpApi, sdwan.networkState,
                                                 sdwan.appDataPath);
}

std::shared_ptr<VRLSignalManager> def_service_factory::createVRLSignalManager(const VRLSdwan&) {
    return std::make_shared<VRLSignalManagerImpl>();
}

std::shared_ptr<VRLNetworkState> def_service_factory::createVRLNetworkState(const VRLSdwan&) {
    return std::make_shared<VRLNetworkState>();
}

std::shared_ptr<VRLUIApplication> def_service_factory::createVRLUIApplication(const VRLSdwan&) {
    return std::make_shared<VRLUIApplication>();
}

std::shared_ptr<sdwan_service_factory> create_def_sdwan_service_factory() {
    return std::make_shared<def_service_factory>();
}

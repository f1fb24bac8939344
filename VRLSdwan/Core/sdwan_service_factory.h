#pragma once
// The transport facade asks a service factory for each of its services, so
// that a product can replace one of them (the screen-share client brings its
// own login manager) and tests can script them. def_service_factory makes
// the kit's own classes.

#include <memory>

class VRLHttpApi;
class VRLLoginManager;
class VRLNetworkState;
class VRLOption;
class VRLSdwan;
class VRLSignalManager;
class VRLUIApplication;
class VRLUdpTester;

class sdwan_service_factory : public std::enable_shared_from_this<sdwan_service_factory> {
public:
    virtual std::shared_ptr<VRLUdpTester> createVRLUdpTester() = 0;
    virtual std::shared_ptr<VRLHttpApi> createVRLHttpApi(VRLOption& option) = 0;
    // Called once, after the UI proxy, the REST facade (initialised), the
    // reachability monitor (started), the option and the data directory are
    // set on the facade.
    virtual std::shared_ptr<VRLLoginManager> createVRLLoginManager(const VRLSdwan& sdwan) = 0;
    virtual std::shared_ptr<VRLSignalManager> createVRLSignalManager(const VRLSdwan& sdwan) = 0;
    virtual std::shared_ptr<VRLNetworkState> createVRLNetworkState(const VRLSdwan& sdwan) = 0;
    virtual std::shared_ptr<VRLUIApplication> createVRLUIApplication(const VRLSdwan& sdwan) = 0;
    virtual ~sdwan_service_factory() = default;
};

class def_service_factory : public sdwan_service_factory {
public:
    std::shared_ptr<VRLUdpTester> createVRLUdpTester() override;
    std::shared_ptr<VRLHttpApi> createVRLHttpApi(VRLOption& option) override;
    std::shared_ptr<VRLLoginManager> createVRLLoginManager(const VRLSdwan& sdwan) override;
    std::shared_ptr<VRLSignalManager> createVRLSignalManager(const VRLSdwan& sdwan) override;
    std::shared_ptr<VRLNetworkState> createVRLNetworkState(const VRLSdwan& sdwan) override;
    std::shared_ptr<VRLUIApplication> createVRLUIApplication(const VRLSdwan& sdwan) override;
};

std::shared_ptr<sdwan_service_factory> create_def_sdwan_service_factory();

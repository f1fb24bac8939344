#pragma once
// The service factory of the screen-share participant's transport facade:
// the default services, except a login manager that can log the dedicated
// screen-share user in by its uid.

#include <memory>

#include "VRLSdwan/Core/sdwan_service_factory.h"

class screen_sdwan_service_factory : public def_service_factory {
public:
    std::shared_ptr<VRLLoginManager> createVRLLoginManager(const VRLSdwan& sdwan) override;
};

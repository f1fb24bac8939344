/*
 * Creates named states and renders them as text; a blank name is refused in the factory, and the
 * callbacks start unset.
 */
#include "VRLKit/Call/StateMachine/VRLState.h"

#include <utility>

#include "VRLKit/Call/StateMachine/VRLStateMachineText.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

std::shared_ptr<VRLState> VRLState::stateWithName(const std::string& name, std::shared_ptr<nlohmann::json> userInfo) {
    if (name.empty()) {
        VRL_LOGE("The `name` cannot be blank.");
        return nullptr;
    }
    return std::make_shared<VRLState>(name, std::move(userInfo));
}

// Goes through the other overload, so the same name check applies.
std::shared_ptr<VRLState> VRLState::stateWithName(const std::string& name) { return stateWithName(name, nullptr); }

// Takes the name unchecked; only stateWithName refuses a blank one.
VRLState::VRLState(std::string n, std::shared_ptr<nlohmann::json> info)
    : name(std::move(n)), userInfo(std::move(info)) {}

std::string VRLState::description() const { return vrl::formatText("<VRLState '%s'>", name.c_str()); }

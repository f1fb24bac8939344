/*
 * Creates named events and renders them as text for logs. The factory refuses a blank name and
 * fills in the source and destination states; the callbacks stay unset for the owner to assign.
 */
#include "VRLKit/Call/StateMachine/VRLEvent.h"

#include <utility>

#include "VRLKit/Call/StateMachine/VRLState.h"
#include "VRLKit/Call/StateMachine/VRLStateMachineText.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

std::shared_ptr<VRLEvent> VRLEvent::eventWithName(const std::string& name, const StateMap& sourceStates,
                                                  std::shared_ptr<VRLState> destinationState) {
    if (name.empty()) {
        VRL_LOGE("The event name cannot be blank.");
        return nullptr;
    }
    auto event = std::make_shared<VRLEvent>(name);
    event->sourceStates = sourceStates;
    event->destinationState = std::move(destinationState);
    return event;
}

// Does not check the name. An event built directly has no source states, so it can fire from any
// state.
VRLEvent::VRLEvent(std::string n) : name(std::move(n)) {}

std::string VRLEvent::describeSourceStates(const StateMap& states) {
    if (states.empty()) return "any state";
    std::string out;
    // The map is unordered, so the names may appear in any order.
    for (const auto& entry : states) out += vrl::formatText("'%s'%s", entry.first.c_str(), ",");
    return out;
}

std::string VRLEvent::description() const {
    const std::string destination = destinationState ? destinationState->name : std::string();
    return vrl::formatText("<VRLEvent '%s' transitions from %s to '%s'>", name.c_str(),
                           describeSourceStates(sourceStates).c_str(), destination.c_str());
}

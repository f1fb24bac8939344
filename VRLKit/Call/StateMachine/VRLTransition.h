#pragma once
// One firing of an event: what fired, from where, on which machine, and the
// caller's JSON holder. It keeps its machine alive while it is held.

#include <memory>

#include <nlohmann/json.hpp>

class VRLEvent;
class VRLState;
class VRLStateMachine;

class VRLTransition {
public:
    VRLTransition(std::shared_ptr<VRLEvent> event, std::shared_ptr<VRLState> sourceState,
                  std::shared_ptr<VRLStateMachine> stateMachine);

    static std::shared_ptr<VRLTransition> transitionForEvent(std::shared_ptr<VRLEvent> event,
                                                             std::shared_ptr<VRLState> sourceState,
                                                             std::shared_ptr<VRLStateMachine> stateMachine,
                                                             std::shared_ptr<nlohmann::json> userInfo);

    // The event's destination; empty for an event that keeps the state.
    std::shared_ptr<VRLState> getDestinationState() const;

    std::shared_ptr<VRLEvent> event;
    std::shared_ptr<VRLState> sourceState;
    std::shared_ptr<VRLStateMachine> stateMachine;
    std::shared_ptr<nlohmann::json> userInfo;
};

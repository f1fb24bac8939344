/*
 * Bundles what a firing needs into one shared object that holds its event, source state and
 * machine by shared pointer. The destination is not stored but read from the event whenever it is
 * asked for.
 */
#include "VRLKit/Call/StateMachine/VRLTransition.h"

#include <utility>

#include "VRLKit/Call/StateMachine/VRLEvent.h"

VRLTransition::VRLTransition(std::shared_ptr<VRLEvent> e, std::shared_ptr<VRLState> source,
                             std::shared_ptr<VRLStateMachine> machine)
    : event(std::move(e)), sourceState(std::move(source)), stateMachine(std::move(machine)) {}

std::shared_ptr<VRLTransition> VRLTransition::transitionForEvent(std::shared_ptr<VRLEvent> event,
                                                                 std::shared_ptr<VRLState> sourceState,
                                                                 std::shared_ptr<VRLStateMachine> stateMachine,
                                                                 std::shared_ptr<nlohmann::json> userInfo) {
    auto t = std::make_shared<VRLTransition>(std::move(event), std::move(sourceState), std::move(stateMachine));
    // The pointer is handed on, not the JSON behind it, so what a holder of the transition writes
    // there is seen by the caller too.
    t->userInfo = std::move(userInfo);
    return t;
}

std::shared_ptr<VRLState> VRLTransition::getDestinationState() const {
    // A null result can also mean that the transition has no event.
    return event ? event->destinationState : nullptr;
}

#pragma once
// A named event of a VRLStateMachine: the states it may fire from (none:
// any state) and the state it leads to (none: the state stays).

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

class VRLState;
class VRLTransition;

class VRLEvent {
public:
    using StateMap = std::unordered_map<std::string, std::shared_ptr<VRLState>>;
    using ShouldFireBlock = std::function<bool(std::shared_ptr<VRLEvent>, std::shared_ptr<VRLTransition>)>;
    using Block = std::function<void(std::shared_ptr<VRLEvent>, std::shared_ptr<VRLTransition>)>;

    // A new event; an empty name logs an error and gives an empty pointer.
    static std::shared_ptr<VRLEvent> eventWithName(const std::string& name, const StateMap& sourceStates,
                                                   std::shared_ptr<VRLState> destinationState);

    explicit VRLEvent(std::string name);

    // Each name in quotes followed by a comma ("'a','b',"), or "any state".
    static std::string describeSourceStates(const StateMap& states);
    // "<VRLEvent 'name' transitions from ... to 'dest'>"; an event without
    // destination shows an empty destination name.
    std::string description() const;

    std::string name;
    StateMap sourceStates;
    std::shared_ptr<VRLState> destinationState;
    ShouldFireBlock shouldFireEventBlock;
    Block willFireEventBlock;
    Block didFireEventBlock;
};

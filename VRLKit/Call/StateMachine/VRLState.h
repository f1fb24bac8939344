#pragma once
// A named state of a VRLStateMachine. The owner assigns the callbacks right
// after creating the state, before the machine is activated; each one that
// stays unset is skipped.

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

class VRLTransition;

class VRLState {
public:
    using Block = std::function<void(std::shared_ptr<VRLState>, std::shared_ptr<VRLTransition>)>;

    // A new state; an empty name logs an error and gives an empty pointer.
    static std::shared_ptr<VRLState> stateWithName(const std::string& name, std::shared_ptr<nlohmann::json> userInfo);
    static std::shared_ptr<VRLState> stateWithName(const std::string& name);

    VRLState(std::string name, std::shared_ptr<nlohmann::json> userInfo);

    // "<VRLState 'name'>".
    std::string description() const;

    std::string name;
    // Carried for the owner; the machine never reads it.
    std::shared_ptr<nlohmann::json> userInfo;
    Block willEnterStateBlock;
    Block didEnterStateBlock;
    Block willExitStateBlock;
    Block didExitStateBlock;
    Block stayInStateBlock;
};

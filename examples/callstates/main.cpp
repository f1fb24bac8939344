// Prints the Graphviz description of the call state machine, with Idle as
// its initial and current state. scripts/call_states_svg.sh renders it.
#include <cstdio>

#include "VRLKit/Call/StateMachine/VRLStateMachine.h"
#include "VRLKit/Call/VRLCallStates.h"

int main() {
    const auto machine = VRLStateMachine::init();
    VRLCallStateMachineParts::make().addTo(*machine);
    machine->activate();
    std::printf("%s\n", machine->getDotDescription().c_str());
    return 0;
}

/*
 * Defines the names of the call's states and events and builds the transition table from them.
 * make() creates four state objects and a list of events whose source maps and destinations point
 * at those same objects, so the states and events of one set belong together. addTo() then hands
 * the set to a machine. The table holds only structure; the work done on a transition is attached
 * elsewhere.
 */
#include "VRLKit/Call/VRLCallStates.h"

#include "VRLKit/Call/StateMachine/VRLEvent.h"
#include "VRLKit/Call/StateMachine/VRLState.h"
#include "VRLKit/Call/StateMachine/VRLStateMachine.h"

// The extern declarations in the included header give these constants external linkage; without
// them each would be local to this source file. They are built during static initialization, so
// make() must not be called from a static initializer of another source file, where the names may
// still be unconstructed.
const std::string VRLCallStateIdle = "Idle";
const std::string VRLCallStateCalling = "Calling";
const std::string VRLCallStateCalled = "Called";
const std::string VRLCallStateIncall = "InCall";

const std::string VRLCallEventInvite = "invite";
const std::string VRLCallEventAccept = "accept";
const std::string VRLCallEventReject = "reject";
const std::string VRLCallEventCancel = "cancel";
const std::string VRLCallEventEnd = "end";
const std::string VRLCallEventInviteMember = "invite_member";
const std::string VRLCallEventKickMember = "kick_member";
const std::string VRLCallEventRecvInvite = "recv_invite";
const std::string VRLCallEventRecvSidCreated = "recv_sid_created";
const std::string VRLCallEventRecvRing = "recv_ring";
const std::string VRLCallEventRecvServerRing = "recv_server_ring";
const std::string VRLCallEventRecvAccept = "recv_accept";
const std::string VRLCallEventRecvReject = "recv_reject";
const std::string VRLCallEventRecvCancel = "recv_cancel";
const std::string VRLCallEventRecvBusy = "recv_busy";
const std::string VRLCallEventRecvEnd = "recv_end";
const std::string VRLCallEventRecvMemberState = "recv_member_state";
const std::string VRLCallEventTimeoutCalling = "timeout_calling";
const std::string VRLCallEventTimeoutCalled = "timeout_called";
const std::string VRLCallEventCallkitActiveAudio = "callkit_active_audio";
const std::string VRLCallEventCallkitDeactiveAudio = "callkit_deactive_audio";

const std::string VRLCallStateChangeNotification = "callStateChangeNotification";

VRLCallStateMachineParts VRLCallStateMachineParts::make() {
    VRLCallStateMachineParts p;
    p.idle = VRLState::stateWithName(VRLCallStateIdle);
    p.calling = VRLState::stateWithName(VRLCallStateCalling);
    p.called = VRLState::stateWithName(VRLCallStateCalled);
    p.incall = VRLState::stateWithName(VRLCallStateIncall);
    const auto idle = p.idle, calling = p.calling, called = p.called, incall = p.incall;
    using Map = VRLEvent::StateMap;
    // Keys each source state by its own name, so listing a state twice would leave one entry.
    const auto from = [](std::initializer_list<std::shared_ptr<VRLState>> states) {
        Map m;
        for (const auto& s : states) m[s->name] = s;
        return m;
    };
    // An empty destination marks an event that is accepted in its source states but moves the call
    // to no other state, such as recv_ring while Calling.
    const std::shared_ptr<VRLState> unchanged;
    auto add = [&p](const std::string& name, const Map& sources, std::shared_ptr<VRLState> to) {
        p.events.push_back(VRLEvent::eventWithName(name, sources, std::move(to)));
    };
    add(VRLCallEventInvite, from({idle}), calling);
    add(VRLCallEventAccept, from({called}), incall);
    add(VRLCallEventReject, from({called}), idle);
    add(VRLCallEventCancel, from({calling}), idle);
    add(VRLCallEventEnd, from({calling, called, incall}), idle);
    add(VRLCallEventInviteMember, from({incall}), unchanged);
    add(VRLCallEventKickMember, from({incall}), unchanged);
    // Idle is the only source, so an invitation that arrives during a call has no transition here
    // and cannot replace the running call.
    add(VRLCallEventRecvInvite, from({idle}), called);
    add(VRLCallEventRecvSidCreated, from({calling}), unchanged);
    add(VRLCallEventRecvRing, from({calling}), unchanged);
    add(VRLCallEventRecvServerRing, from({calling}), unchanged);
    add(VRLCallEventRecvAccept, from({calling}), incall);
    add(VRLCallEventRecvReject, from({calling}), idle);
    // Wider than the local cancel, which is limited to Calling: the other side's cancel also ends
    // a call that has already reached InCall.
    add(VRLCallEventRecvCancel, from({called, incall}), idle);
    add(VRLCallEventRecvBusy, from({calling}), idle);
    add(VRLCallEventRecvEnd, from({calling, called, incall}), idle);
    add(VRLCallEventRecvMemberState, from({calling, called, incall}), unchanged);
    add(VRLCallEventTimeoutCalling, from({calling}), idle);
    add(VRLCallEventTimeoutCalled, from({called}), idle);
    add(VRLCallEventCallkitActiveAudio, from({calling, called, incall}), unchanged);
    // Idle is a source here but not for activation, so a deactivation that arrives after recv_end
    // has already returned the call to Idle is still accepted. Called is a source for activation
    // only.
    add(VRLCallEventCallkitDeactiveAudio, from({calling, idle, incall}), unchanged);
    return p;
}

void VRLCallStateMachineParts::addTo(VRLStateMachine& machine) const {
    // The states go in before the events that refer to them and before one of them is made
    // initial.
    machine.addStates({idle, calling, called, incall});
    machine.addEvents(events);
    machine.setInitialState(idle);
}

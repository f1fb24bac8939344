#pragma once
// The call's four states and twenty-one events: their names and the
// structure of the call state machine (sources and destinations, no
// callbacks). The call manager attaches its work to these.

#include <memory>
#include <string>
#include <vector>

class VRLEvent;
class VRLState;
class VRLStateMachine;

extern const std::string VRLCallStateIdle;
extern const std::string VRLCallStateCalling;
extern const std::string VRLCallStateCalled;
extern const std::string VRLCallStateIncall;

extern const std::string VRLCallEventInvite;
extern const std::string VRLCallEventAccept;
extern const std::string VRLCallEventReject;
extern const std::string VRLCallEventCancel;
extern const std::string VRLCallEventEnd;
extern const std::string VRLCallEventInviteMember;
extern const std::string VRLCallEventKickMember;
extern const std::string VRLCallEventRecvInvite;
extern const std::string VRLCallEventRecvSidCreated;
extern const std::string VRLCallEventRecvRing;
extern const std::string VRLCallEventRecvServerRing;
extern const std::string VRLCallEventRecvAccept;
extern const std::string VRLCallEventRecvReject;
extern const std::string VRLCallEventRecvCancel;
extern const std::string VRLCallEventRecvBusy;
extern const std::string VRLCallEventRecvEnd;
extern const std::string VRLCallEventRecvMemberState;
extern const std::string VRLCallEventTimeoutCalling;
extern const std::string VRLCallEventTimeoutCalled;
extern const std::string VRLCallEventCallkitActiveAudio;
extern const std::string VRLCallEventCallkitDeactiveAudio;

// Belongs to the call API; nothing posts under it.
extern const std::string VRLCallStateChangeNotification;

struct VRLCallStateMachineParts {
    // A fresh set of states (Idle, Calling, Called, InCall) and events (in
    // table order), not yet in a machine.
    static VRLCallStateMachineParts make();
    // Adds the parts to `machine`, makes Idle initial; does not activate.
    void addTo(VRLStateMachine& machine) const;

    std::shared_ptr<VRLState> idle, calling, called, incall;
    std::vector<std::shared_ptr<VRLEvent>> events;
};

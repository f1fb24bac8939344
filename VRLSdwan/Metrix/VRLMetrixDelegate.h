#pragma once
// How the metrics tell their owner (the media session) about member events.

enum VRLDeviceStatusEvent : int {
    VRLDeviceStatusEventCameraOn = 50,
    VRLDeviceStatusEventCameraOff = 51,
    VRLDeviceStatusEventMicMuted = 60,
    VRLDeviceStatusEventMicOpen = 61,
    VRLDeviceStatusEventUIOfMeChanged = 201,
};

class VRLMetrixDelegate {
public:
    // uid is the member the event is about. Never called with a metrics or
    // member lock held, so the receiver may call back into the metrics.
    virtual void onEvent(VRLDeviceStatusEvent event, long long uid) = 0;
    virtual ~VRLMetrixDelegate() = default;
};

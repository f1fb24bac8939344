#pragma once
// What the audio device layer needs of the device manager: the device lists
// and the selected devices, and a way to record a new selection. The device
// manager of the devices module implements it; the audio layer holds it
// weakly, so a manager that is gone simply answers nothing.

#include <vector>

#include "VRLKit/Audio/Device/VRLDeviceId.h"

class VRLDeviceManager {
public:
    virtual ~VRLDeviceManager() = default;

    // The selected device (the saved one when present, else the system default).
    virtual VRLDeviceId getSelectedMicrophone() = 0;
    virtual std::vector<VRLDeviceId> getMicrophoneList() = 0;
    virtual VRLDeviceId getSelectedSpeaker() = 0;
    virtual std::vector<VRLDeviceId> getSpeakerList() = 0;

    // Records the choice in the manager's microphone (speaker) list and saves
    // it; the follow-default id, or an id not in the list, switches to
    // following the system default.
    virtual void selectMicrophoneDevice(const VRLDeviceId& microphone) = 0;
    virtual void selectSpeakerDevice(const VRLDeviceId& speaker) = 0;
};

#pragma once
// What the audio device layer needs of the device manager: the device lists
// and the selected devices, and a way to record a new selection. The device
// manager of the devices module implements it; the audio layer holds it
// weakly, so a manager that is gone simply answers nothing.

#include <memory>
#include <vector>

#include "VRLKit/Audio/Device/VRLDeviceId.h"
#include "VRLKit/Audio/Device/VRLDeviceNotify.h"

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

    // ---- what a back-end that follows device changes needs ------------------
    // Microphone authorisation: 3 authorised (the default where the platform
    // does not ask); with `request` an undetermined status asks the user.
    static constexpr int kMicPermissionAuthorized = 3;
    virtual int hasMicphonePermission(bool request) { return kMicPermissionAuthorized; }
    // Re-enumerates the microphones (speakers) before an open.
    virtual void updateDeviceInfoList(bool isInput) {}
    // Whether the selection follows the system default.
    virtual bool microphoneUseSystemSetting() { return false; }
    virtual bool speakerUseSystemSetting() { return false; }
    // Whether the microphone is a Bluetooth device (slow to open).
    virtual bool isBluetoothMicrophone(const VRLDeviceId& microphone) { return false; }
    // Device-change observers, held weakly.
    virtual void addDelegate(std::shared_ptr<VRLDeviceNotify> observer) {}
    virtual void removeDelegate(std::shared_ptr<VRLDeviceNotify> observer) {}
};

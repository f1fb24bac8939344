#pragma once
// What the audio device layer needs of the device manager: the device lists
// and the selected devices, and a way to record a new selection. The device
// manager of the devices module implements it; the audio layer holds it
// weakly, so a manager that is gone simply answers nothing.

#include <memory>
#include <string>
#include <vector>

#include "VRLKit/Audio/Device/VRLDeviceId.h"
#include "VRLKit/Audio/Device/VRLDeviceNotify.h"

class VRLAudioDeviceVolumeDelegate;
class VRLTestSpeakerDelegate;

class VRLDeviceManager {
public:
    virtual ~VRLDeviceManager() = default;

    // The selection as the application sees it (a manager may answer its
    // follow-default entry while the selection follows the system default).
    virtual VRLDeviceId getSelectedMicrophone() = 0;
    virtual std::vector<VRLDeviceId> getMicrophoneList() = 0;
    virtual VRLDeviceId getSelectedSpeaker() = 0;
    virtual std::vector<VRLDeviceId> getSpeakerList() = 0;
    // The device a back-end opens: the saved one when present, else the
    // system default's own entry (isSystemDefault set). A follow-default
    // entry names no device a back-end could open.
    virtual VRLDeviceId microphoneToOpen() { return getSelectedMicrophone(); }
    virtual VRLDeviceId speakerToOpen() { return getSelectedSpeaker(); }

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

    // ---- the application's device API (the devices module implements it;
    // a stand-in answers nothing) ----------------------------------------------
    virtual void cleanDeviceInfo() {}
    virtual void updateDeviceInfo() {}
    virtual void setForceVideoCaptureOutputPixelFormat(int format) {}
    virtual void setDeviceTestMode(bool on) {}
    virtual bool selectCamera(const VRLDeviceId& camera) { return false; }
    virtual bool selectDefaultCamera() { return false; }
    virtual std::vector<VRLDeviceId> getCameraList() { return {}; }
    virtual VRLDeviceId getSelectedCamera() { return {}; }
    virtual bool setCameraOn() { return false; }
    virtual void setCameraOff() {}
    virtual bool getCameraOn() { return false; }
    // The follow-default id selects following the system default; an empty
    // id is refused.
    virtual bool selectSpeaker(const VRLDeviceId& speaker) { return false; }
    virtual bool selectDefaultSpeaker() { return false; }
    virtual bool setSpeakerOn() { return false; }
    virtual void setSpeakerOff() {}
    virtual bool getSpeakerOn() { return false; }
    virtual float getSpeakerVolume(const VRLDeviceId& speaker) { return 0.0f; }
    virtual void setSpeakerVolume(const VRLDeviceId& speaker, float volume) {}
    // Device tests: raw PCM as the audio device delivers and requests it.
    virtual bool testSpeakerStart(const std::string& pcmPath, std::shared_ptr<VRLAudioDeviceVolumeDelegate> level,
                                  std::shared_ptr<VRLTestSpeakerDelegate> finished) {
        return false;
    }
    virtual void testSpeakerFinish() {}
    virtual bool testMicrophoneStart(const std::string& pcmPath) { return false; }
    virtual void testMicrophoneFinish() {}
    virtual bool selectMicrophone(const VRLDeviceId& microphone) { return false; }
    virtual bool selectDefaultMicrophone() { return false; }
    virtual bool setMicrophoneOn(std::shared_ptr<VRLAudioDeviceVolumeDelegate> level) { return false; }
    virtual void setMicrophoneOff() {}
    virtual bool getMicrophoneOn() { return false; }
    virtual float getMicrophoneVolume(const VRLDeviceId& microphone) { return 0.0f; }
    virtual void setMicrophoneVolume(const VRLDeviceId& microphone, float volume) {}
    // -1 until the selected microphone's volume was read.
    virtual float getCachedSelectedMicVolume() { return -1.0f; }
    virtual bool checkAudioPlugin() { return false; }
    virtual int cleanAudioPlugin() { return 0; }
};

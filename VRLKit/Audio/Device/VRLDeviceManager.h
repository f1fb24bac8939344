#pragma once
// What the audio device layer needs of the device manager: the device lists
// and the selected devices, and a way to record a new selection. The device
// manager of the devices module implements it; the audio layer holds it
// weakly, so a manager that is gone simply answers nothing.
//
// For the application (VRLDeviceManagerImpl, from OXKit::getDeviceManager):
// every operation may be called from any thread and runs on it; none throws.
// Failure is the answer itself: false, an empty id or list, a volume of 0.
// Operations that steer a running device need the call manager the kit
// linked; without it (or after the kit is gone) they answer false and do
// nothing. Ids and lists are copies. Selections are saved in the data
// directory's selection file at once.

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
    // Device-change observers, held weakly (the caller keeps them alive).
    // They are told on the device layer's event threads (sound server, udev,
    // XRandR), after the manager's lists were refreshed.
    virtual void addDelegate(std::shared_ptr<VRLDeviceNotify> observer) {}
    virtual void removeDelegate(std::shared_ptr<VRLDeviceNotify> observer) {}

    // ---- the application's device API (the devices module implements it;
    // a stand-in answers nothing) ----------------------------------------------
    // Empties (re-reads) the camera, microphone and speaker lists.
    virtual void cleanDeviceInfo() {}
    virtual void updateDeviceInfo() {}
    virtual void setForceVideoCaptureOutputPixelFormat(int format) {}
    // In test mode the device tests below own the audio device instead of
    // the call; leave it before a call.
    virtual void setDeviceTestMode(bool on) {}
    // Saves the choice (even when it answers false), then starts the preview
    // on that camera: false when it could not.
    virtual bool selectCamera(const VRLDeviceId& camera) { return false; }
    // The first camera not recorded as in use; false when there is none.
    virtual bool selectDefaultCamera() { return false; }
    virtual std::vector<VRLDeviceId> getCameraList() { return {}; }
    virtual VRLDeviceId getSelectedCamera() { return {}; }
    // Starts the preview and turns the camera on; false when either fails.
    virtual bool setCameraOn() { return false; }
    virtual void setCameraOff() {}
    virtual bool getCameraOn() { return false; }
    // Saves the choice and switches a running device later, on the main
    // queue. The follow-default id selects following the system default; an
    // empty id is refused (false).
    virtual bool selectSpeaker(const VRLDeviceId& speaker) { return false; }
    // Follows the system default; switches a running device on the caller's thread.
    virtual bool selectDefaultSpeaker() { return false; }
    // Opens the audio device when needed and unmutes playout; false when no
    // device could be opened.
    virtual bool setSpeakerOn() { return false; }
    virtual void setSpeakerOff() {}
    virtual bool getSpeakerOn() { return false; }
    // Volumes are 0.0-1.0 of the sound server's normal level; 0 when the
    // device is unknown or the server does not answer.
    virtual float getSpeakerVolume(const VRLDeviceId& speaker) { return 0.0f; }
    virtual void setSpeakerVolume(const VRLDeviceId& speaker, float volume) {}
    // Device tests (test mode only; false outside it): raw PCM as the audio
    // device delivers and requests it, read from or written to `pcmPath`.
    // `level` and `finished` are shared with the test and called on the
    // kit's audio threads.
    virtual bool testSpeakerStart(const std::string& pcmPath, std::shared_ptr<VRLAudioDeviceVolumeDelegate> level,
                                  std::shared_ptr<VRLTestSpeakerDelegate> finished) {
        return false;
    }
    virtual void testSpeakerFinish() {}
    virtual bool testMicrophoneStart(const std::string& pcmPath) { return false; }
    virtual void testMicrophoneFinish() {}
    // As selectSpeaker and selectDefaultSpeaker, for the microphone.
    virtual bool selectMicrophone(const VRLDeviceId& microphone) { return false; }
    virtual bool selectDefaultMicrophone() { return false; }
    // Opens the audio device when needed and unmutes capture; `level` (kept
    // by the engine, may be null) hears the capture level on the engine's
    // threads. False when no device could be opened.
    virtual bool setMicrophoneOn(std::shared_ptr<VRLAudioDeviceVolumeDelegate> level) { return false; }
    virtual void setMicrophoneOff() {}
    virtual bool getMicrophoneOn() { return false; }
    virtual float getMicrophoneVolume(const VRLDeviceId& microphone) { return 0.0f; }
    virtual void setMicrophoneVolume(const VRLDeviceId& microphone, float volume) {}
    // -1 until the selected microphone's volume was read.
    virtual float getCachedSelectedMicVolume() { return -1.0f; }
    // Whether the kit's virtual capture sink ("OXAudioPlugin2") exists.
    // cleanAudioPlugin unloads the sound-server modules this process loaded
    // and those of kit processes that have ended (1 when that succeeded).
    virtual bool checkAudioPlugin() { return false; }
    virtual int cleanAudioPlugin() { return 0; }
};

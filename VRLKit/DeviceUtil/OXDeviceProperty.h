/*
 * Gives cameras, microphones and speakers one interface and hands each call to the manager for
 * that kind of device. The managers are made together with the object and held by shared pointers,
 * so one obtained from an accessor can outlive it. Selections go through the managers, while the
 * open state of cameras comes from outside through onCameraStateChanged.
 */
#pragma once
// The three device managers of one data directory behind one object that
// speaks VRLDeviceId, and the process-wide record of which cameras are open
// (shared by every hub of the process).

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "VRLKit/DeviceUtil/NativeAudioDeviceManager.h"
#include "VRLKit/DeviceUtil/NativeCameraManager.h"

class OXDeviceProperty {
public:
    explicit OXDeviceProperty(const std::string& dataDir);

    std::vector<VRLDeviceId> getCameraList();
    bool selectCamera(const VRLDeviceId& camera);
    // False when the current camera list is empty.
    bool selectDefaultCamera();
    VRLDeviceId getSelectedCamera();

    std::vector<VRLDeviceId> getSpeakerList();
    std::vector<VRLDeviceId> getMicrophoneList();
    bool selectSpeaker(const VRLDeviceId& speaker);
    bool selectMicrophone(const VRLDeviceId& microphone);
    bool selectDefaultSpeaker();
    bool selectDefaultMicrophone();
    VRLDeviceId getSelectedSpeaker(bool apiView);
    VRLDeviceId getSelectedMicrophone(bool apiView);
    bool speakerUseSystemSetting();
    bool microphoneUseSystemSetting();
    float getSpeakerVolume(const VRLDeviceId& speaker);
    bool setSpeakerVolume(const VRLDeviceId& speaker, float volume);
    float getMicrophoneVolume(const VRLDeviceId& microphone);
    bool setMicrophoneVolume(const VRLDeviceId& microphone, float volume);

    // Whoever opens or closes a camera has to report it here; otherwise inUse, cameraInuse and
    // getFreeCamera keep answering from the old state. A null camera or one without an id is
    // ignored.
    void onCameraStateChanged(std::shared_ptr<NativeCameraInfo> camera, bool open);
    bool cameraInuse(std::shared_ptr<NativeCameraInfo> camera);
    // Null when the list is empty or all its cameras are recorded as open. The result is the
    // list's own entry, not a copy.
    std::shared_ptr<NativeCameraInfo> getFreeCamera();

    std::shared_ptr<NativeMicrophoneManager> microphones() const { return microphoneManager; }
    std::shared_ptr<NativeSpeakerManager> speakers() const { return speakerManager; }
    std::shared_ptr<NativeCameraManager> cameras() const { return cameraManager; }

private:
    std::shared_ptr<NativeMicrophoneManager> microphoneManager;
    std::shared_ptr<NativeSpeakerManager> speakerManager;
    std::shared_ptr<NativeCameraManager> cameraManager;
};

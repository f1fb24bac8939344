#pragma once
// The application's entry point for cameras, microphones and speakers: lists
// and selections (through the property hub), the running devices (through
// the call manager's engines), volumes, device tests, the camera in-use
// record, and the relay of device changes to its observers.
//
// It also answers the automatic microphone level checker (microPort()).

#include <atomic>
#include <memory>
#include <set>
#include <string>

#include "VRLKit/Audio/Device/VRLDeviceManager.h"
#include "VRLKit/Audio/VRLMicVolumePort.h"
#include "VRLKit/DeviceUtil/DeviceEventMonitors.h"
#include "VRLKit/DeviceUtil/OXDeviceProperty.h"
#include "VRLKit/DeviceUtil/OXDeviceTesting.h"
#include "VRLKit/DeviceUtil/VRLDeviceEnginePorts.h"
#include "VRLSdwan/Utils/VRLMutex.h"

class VRLDeviceManagerImpl : public VRLDeviceManager,
                             public AudioDeviceNotification,
                             public VideoDeviceNotification,
                             public std::enable_shared_from_this<VRLDeviceManagerImpl> {
public:
    static std::shared_ptr<VRLDeviceManagerImpl> create(const std::string& dataDir);
    ~VRLDeviceManagerImpl() override;

    void setCallManager(std::shared_ptr<VRLDeviceCallManager> callManager);
    // The call manager's port set last (null when none or gone).
    std::shared_ptr<VRLDeviceCallManager> callManagerPort() const { return callManager.lock(); }
    // The level checker's view of this manager (lives as long as it).
    std::shared_ptr<VRLMicVolumePort> micVolumePort();

    // VRLDeviceManager: the application's API.
    void addDelegate(std::shared_ptr<VRLDeviceNotify> observer) override;
    void removeDelegate(std::shared_ptr<VRLDeviceNotify> observer) override;
    void cleanDeviceInfo() override;
    void updateDeviceInfo() override;
    void setForceVideoCaptureOutputPixelFormat(int format) override {}
    void setDeviceTestMode(bool on) override;
    bool selectCamera(const VRLDeviceId& camera) override;
    bool selectDefaultCamera() override;
    std::vector<VRLDeviceId> getCameraList() override;
    VRLDeviceId getSelectedCamera() override;
    bool setCameraOn() override;
    void setCameraOff() override;
    bool getCameraOn() override;
    bool selectSpeaker(const VRLDeviceId& speaker) override;
    bool selectDefaultSpeaker() override;
    std::vector<VRLDeviceId> getSpeakerList() override;
    VRLDeviceId getSelectedSpeaker() override;
    bool setSpeakerOn() override;
    void setSpeakerOff() override;
    bool getSpeakerOn() override;
    float getSpeakerVolume(const VRLDeviceId& speaker) override;
    void setSpeakerVolume(const VRLDeviceId& speaker, float volume) override;
    bool testSpeakerStart(const std::string& pcmPath, std::shared_ptr<VRLAudioDeviceVolumeDelegate> level,
                          std::shared_ptr<VRLTestSpeakerDelegate> finished) override;
    void testSpeakerFinish() override;
    bool testMicrophoneStart(const std::string& pcmPath) override;
    void testMicrophoneFinish() override;
    bool selectMicrophone(const VRLDeviceId& microphone) override;
    bool selectDefaultMicrophone() override;
    std::vector<VRLDeviceId> getMicrophoneList() override;
    VRLDeviceId getSelectedMicrophone() override;
    bool setMicrophoneOn(std::shared_ptr<VRLAudioDeviceVolumeDelegate> level) override;
    void setMicrophoneOff() override;
    bool getMicrophoneOn() override;
    float getMicrophoneVolume(const VRLDeviceId& microphone) override;
    void setMicrophoneVolume(const VRLDeviceId& microphone, float volume) override;
    float getCachedSelectedMicVolume() override { return cachedMicVolume.load(); }
    bool checkAudioPlugin() override;
    int cleanAudioPlugin() override;

    // VRLDeviceManager: what the audio device layer asks. The device's own
    // switch records the choice only: going through selectMicrophone would
    // ask the device to switch again, without end.
    void selectMicrophoneDevice(const VRLDeviceId& microphone) override {
        if (!microphone.id.empty()) deviceProperty.selectMicrophone(microphone);
    }
    void selectSpeakerDevice(const VRLDeviceId& speaker) override {
        if (!speaker.id.empty()) deviceProperty.selectSpeaker(speaker);
    }
    VRLDeviceId microphoneToOpen() override { return getSelectedMicrophone(false); }
    VRLDeviceId speakerToOpen() override { return getSelectedSpeaker(false); }
    int hasMicphonePermission(bool request) override;
    void updateDeviceInfoList(bool isInput) override;
    bool microphoneUseSystemSetting() override { return deviceProperty.microphoneUseSystemSetting(); }
    bool speakerUseSystemSetting() override { return deviceProperty.speakerUseSystemSetting(); }
    bool isBluetoothMicrophone(const VRLDeviceId& microphone) override;

    // The kit's own components.
    VRLDeviceId getSelectedSpeaker(bool apiView) { return deviceProperty.getSelectedSpeaker(apiView); }
    VRLDeviceId getSelectedMicrophone(bool apiView) { return deviceProperty.getSelectedMicrophone(apiView); }
    void onCameraStateChanged(std::shared_ptr<NativeCameraInfo> camera, bool open);
    bool cameraInuse(std::shared_ptr<NativeCameraInfo> camera) { return deviceProperty.cameraInuse(camera); }
    std::shared_ptr<NativeCameraInfo> getFreeCamera() { return deviceProperty.getFreeCamera(); }
    void virtualCameraChanged();
    OXDeviceProperty& property() { return deviceProperty; }

    // Change relays (from the event monitors).
    void onDefaultInputChange() override;
    void onDefaultOutputChange() override;
    void onAudioInputChanged() override;
    void onAudioOutputChanged() override;
    void onCameraChanged() override;

protected:
    explicit VRLDeviceManagerImpl(const std::string& dataDir);

private:
    class MicVolume;
    using Relay = void (VRLDeviceNotify::*)();
    void relay(const char* name, Relay call);
    // Engine operations of the device manager run one at a time.
    bool turnOn(bool isMicrophone, std::shared_ptr<VRLAudioDeviceVolumeDelegate> level) VRL_EXCLUDES(deviceMutex);

    std::set<std::weak_ptr<VRLDeviceNotify>, std::owner_less<std::weak_ptr<VRLDeviceNotify>>> observers
        VRL_GUARDED_BY(observerMutex);
    vrl::RecursiveMutex observerMutex;
    std::weak_ptr<VRLDeviceCallManager> callManager;
    std::atomic<bool> testMode{false};
    OXDeviceProperty deviceProperty;
    OXDeviceTesting deviceTesting;
    vrl::Mutex deviceMutex;
    std::atomic<float> cachedMicVolume{-1.0f};
    std::unique_ptr<MicVolume> micVolume_;
};

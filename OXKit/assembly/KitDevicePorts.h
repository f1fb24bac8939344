#pragma once
// The device manager's view of the call stack. Device management sits below
// call control in the module graph, so it speaks to the call manager and the
// engines through its own small interfaces; the kit object implements them
// here over the production call manager and engines. Everything is held
// weakly: the device manager must not keep the call stack alive.

#include <memory>

#include "VRLKit/DeviceUtil/VRLDeviceEnginePorts.h"

class VRLAudioEngine;
class VRLCallManager;
class VRLCallVideoEngineAdapter;
class VRLVideoEngine;

class KitDeviceAudioEngine : public VRLDeviceAudioEngine {
public:
    explicit KitDeviceAudioEngine(std::weak_ptr<VRLAudioEngine> engine) : engine_(std::move(engine)) {}

    bool PrepareAudioSession() override;
    std::shared_ptr<OXAudioDevice> getAudioDevice() override;
    int getAudioSampleRate() override;
    std::shared_ptr<VRLDeviceManager> deviceManager() override;
    void setSpeakerMute(bool mute) override;
    bool getisSpeakerMuted() override;
    void setMute(bool mute) override;
    bool getisMuted() override;
    void setLevelDelegate(std::shared_ptr<VRLAudioDeviceVolumeDelegate> level) override;
    void captureGainLevelChanged() override;
    std::shared_ptr<VRLAudioGraphDelegate> asGraphDelegate() override;

private:
    const std::weak_ptr<VRLAudioEngine> engine_;
};

class KitDeviceVideoEngine : public VRLDeviceVideoEngine {
public:
    explicit KitDeviceVideoEngine(std::weak_ptr<VRLVideoEngine> engine) : engine_(std::move(engine)) {}

    bool StartPreview() override;
    bool setCameraId(const VRLDeviceId& camera) override;
    bool setCameraOn(bool on) override;
    bool isCameraOn() override;

private:
    const std::weak_ptr<VRLVideoEngine> engine_;
};

class KitDeviceCallManager : public VRLDeviceCallManager {
public:
    KitDeviceCallManager(std::weak_ptr<VRLCallManager> callManager, std::weak_ptr<VRLAudioEngine> audio,
                         std::weak_ptr<VRLVideoEngine> video);

    std::shared_ptr<VRLDeviceAudioEngine> deviceAudioEngine() override;
    std::shared_ptr<VRLDeviceVideoEngine> deviceVideoEngine() override;
    // The engines report to the call manager, whose delegates the
    // application (and a device test) listens to.
    void routeEnginesToCallManager() override;

private:
    const std::weak_ptr<VRLCallManager> callManager_;
    const std::shared_ptr<KitDeviceAudioEngine> audioPort_;
    const std::shared_ptr<KitDeviceVideoEngine> videoPort_;
};

#pragma once
// What the device manager needs of the call manager and its engines. The
// call manager implements VRLDeviceCallManager (and hands out its engines
// through these two faces), so this module does not depend on call control
// or the audio engine.

#include <memory>

#include "VRLKit/Audio/Device/OXAudioDevice.h"
#include "VRLKit/Audio/Device/VRLAudioDeviceVolumeDelegate.h"
#include "VRLKit/Audio/Device/VRLDeviceId.h"

class VRLDeviceManager;

class VRLDeviceAudioEngine {
public:
    virtual ~VRLDeviceAudioEngine() = default;
    // Creates the engine's device and opens both directions once; true when
    // that was done already.
    virtual bool PrepareAudioSession() = 0;
    virtual std::shared_ptr<OXAudioDevice> getAudioDevice() = 0;
    virtual int getAudioSampleRate() = 0;
    // The engine's own (weak) reference to the device manager, locked.
    virtual std::shared_ptr<VRLDeviceManager> deviceManager() = 0;
    virtual void setSpeakerMute(bool mute) = 0;
    virtual bool getisSpeakerMuted() = 0;
    virtual void setMute(bool mute) = 0;
    virtual bool getisMuted() = 0;
    // Replaces the meter that captured buffers feed.
    virtual void setLevelDelegate(std::shared_ptr<VRLAudioDeviceVolumeDelegate> level) = 0;
    virtual void captureGainLevelChanged() = 0;
    // The engine as the device's audio graph (put back when a device test ends).
    virtual std::shared_ptr<VRLAudioGraphDelegate> asGraphDelegate() = 0;
};

class VRLDeviceVideoEngine {
public:
    virtual ~VRLDeviceVideoEngine() = default;
    virtual bool StartPreview() = 0;
    virtual bool setCameraId(const VRLDeviceId& camera) = 0;
    virtual bool setCameraOn(bool on) = 0;
    virtual bool isCameraOn() = 0;
};

class VRLDeviceCallManager {
public:
    virtual ~VRLDeviceCallManager() = default;
    virtual std::shared_ptr<VRLDeviceAudioEngine> deviceAudioEngine() = 0;
    virtual std::shared_ptr<VRLDeviceVideoEngine> deviceVideoEngine() = 0;
    // Device test mode: the engines report levels and preview frames to the
    // call manager's own delegates, and the video engine follows the audio one.
    virtual void routeEnginesToCallManager() = 0;
};

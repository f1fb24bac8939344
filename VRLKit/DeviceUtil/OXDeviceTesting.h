#pragma once
// Drives a device test: puts a local PCM graph in place of the audio engine
// on the call manager's audio device, and starts and stops recording the
// microphone to a file and playing a file to the speaker.

#include <memory>
#include <string>

#include "VRLKit/DeviceUtil/VRLDeviceEnginePorts.h"
#include "VRLKit/DeviceUtil/VRLLocalPcmAudioGraphDelegate.h"
#include "VRLSdwan/Utils/VRLMutex.h"

class OXDeviceTesting {
public:
    void setCallManager(std::shared_ptr<VRLDeviceCallManager> callManager);
    void setMute(bool mute);
    void setSpeakerMute(bool mute);
    bool getisMuted();
    bool getisSpeakerMuted();
    void setPlaybackFile(const std::string& path);
    void setRecordFile(const std::string& path);
    void setPlaybackCallback(std::shared_ptr<VRLAudioDeviceVolumeDelegate> level,
                             std::shared_ptr<VRLTestSpeakerDelegate> finished);
    void setCaptureCallback(std::shared_ptr<VRLAudioDeviceVolumeDelegate> level);
    void playback();
    void stopPlayback();
    void record();
    void stopRecord();
    void quit();

    std::shared_ptr<VRLLocalPcmAudioGraphDelegate> graph();

private:
    // Installs the graph on the engine's device; false when any link is missing.
    bool installLocked() VRL_REQUIRES(mutex_);

    vrl::Mutex mutex_;
    std::weak_ptr<VRLDeviceCallManager> callManager_ VRL_GUARDED_BY(mutex_);
    std::shared_ptr<VRLLocalPcmAudioGraphDelegate> graph_ VRL_GUARDED_BY(mutex_);
};

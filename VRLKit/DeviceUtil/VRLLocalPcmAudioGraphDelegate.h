#pragma once
// The audio graph of a device test: captured buffers go to a raw PCM file
// (and a level meter), playout requests are served from another. The audio
// threads and the test's controls meet under one lock.
//
// A new file given while one is open replaces it (the old one is closed), so
// a restarted test never plays or writes through a broken stream; a read
// that falls short of a whole buffer ends the playback and delivers nothing.

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "VRLKit/Audio/Device/OXAudioDevice.h"
#include "VRLKit/Audio/Device/VRLAudioDeviceVolumeDelegate.h"
#include "VRLKit/Audio/Device/VRLTestSpeakerDelegate.h"
#include "VRLSdwan/Utils/VRLMutex.h"

class VRLLocalPcmAudioGraphDelegate : public VRLAudioGraphDelegate {
public:
    void onNewAudioRecordingData(OXAudioBuffer& buffer) override;
    uint64_t onRequestAudioPlaybackData(OXAudioBuffer& buffer, OXAudioBuffer* second) override;
    void onAudioDeviceRestart() override {}
    ~VRLLocalPcmAudioGraphDelegate() override;

    void setMute(bool mute);
    void setSpeakerMute(bool mute);
    bool getisMuted();
    bool getisSpeakerMuted();

    bool openPlayback(const std::string& path);
    bool openRecord(const std::string& path);
    void setPlaybackCallback(std::shared_ptr<VRLAudioDeviceVolumeDelegate> level,
                             std::shared_ptr<VRLTestSpeakerDelegate> finished);
    void setCaptureCallback(std::shared_ptr<VRLAudioDeviceVolumeDelegate> level);
    void clearCallbacks();
    void playback();
    void stopPlayback();
    void record();
    void stopRecord();

private:
    vrl::Mutex mutex_;
    std::shared_ptr<VRLAudioDeviceVolumeDelegate> playbackLevel VRL_GUARDED_BY(mutex_);
    std::shared_ptr<VRLTestSpeakerDelegate> playbackEnd VRL_GUARDED_BY(mutex_);
    std::shared_ptr<VRLAudioDeviceVolumeDelegate> captureLevel VRL_GUARDED_BY(mutex_);
    std::string playbackPath VRL_GUARDED_BY(mutex_);
    std::ifstream playbackFile VRL_GUARDED_BY(mutex_);
    bool playing VRL_GUARDED_BY(mutex_) = false;
    bool stopRequested VRL_GUARDED_BY(mutex_) = false;
    bool mute VRL_GUARDED_BY(mutex_) = false;
    bool speakerMute VRL_GUARDED_BY(mutex_) = false;
    std::string recordPath VRL_GUARDED_BY(mutex_);
    std::ofstream recordFile VRL_GUARDED_BY(mutex_);
    bool recordStopped VRL_GUARDED_BY(mutex_) = true;
};

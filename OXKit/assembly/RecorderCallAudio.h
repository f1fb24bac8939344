#pragma once
// The recorder's audio port over the call's audio engine: its rate, its
// speaker state and its microphone and playout flows.

#include <memory>

#include "OXKit/ScreenRecorder/recorder/RecorderPorts.h"

class VRLAudioEngine;

class RecorderCallAudio : public RecorderAudioPort {
public:
    explicit RecorderCallAudio(std::shared_ptr<VRLAudioEngine> engine);
    const std::shared_ptr<VRLAudioEngine>& engine() const { return engine_; }

    int getAudioSampleRate() override;
    bool getisSpeakerMuted() override;
    void addRecordObserver(VRLAudioFlowNotify* observer) override;
    void addPlayingObserver(VRLAudioFlowNotify* observer) override;
    void delRecordObserver(VRLAudioFlowNotify* observer) override;
    void delPlayingObserver(VRLAudioFlowNotify* observer) override;

private:
    const std::shared_ptr<VRLAudioEngine> engine_;
};

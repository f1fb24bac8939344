#pragma once
// The audio engine as the video streams see it. The engine speaks of audio
// sequences as signed 16-bit numbers and the streams as unsigned ones: the
// same 16 bits either way, so each is passed through bit for bit. Holds the
// engine weakly: without it the answers are those of an engine with no
// sessions.

#include <memory>

#include "VRLKit/Video/VRLVideoAudioPort.h"

class VRLAudioEngine;

class VRLAudioEngineVideoPort : public VRLVideoAudioPort {
public:
    static constexpr int kFrameMsWithoutEngine = 10;

    explicit VRLAudioEngineVideoPort(std::weak_ptr<VRLAudioEngine> engine);

    uint16_t getCurrentRecordingSeqid() override;
    uint16_t getCurrentPlayingSeqidOf(int64_t uid) override;
    int getAudioFrameMsOf(int64_t uid) override;
    void setVideoDelayExtra(int extra, int64_t uid) override;

private:
    const std::weak_ptr<VRLAudioEngine> engine_;
};

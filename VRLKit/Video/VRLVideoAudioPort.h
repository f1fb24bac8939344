#pragma once
// What the video streams need of the audio engine, and nothing more: the
// sender stamps each frame with the audio recording sequence, and the render
// scheduler keeps each member's video in step with that member's audio.
// VRLAudioEngineVideoPort implements it over the audio engine; tests give a
// fake.

#include <cstdint>

class VRLVideoAudioPort {
public:
    // The audio engine's current capture (recording) sequence.
    virtual uint16_t getCurrentRecordingSeqid() = 0;
    // The audio sequence now playing for a remote member; 0 while none.
    virtual uint16_t getCurrentPlayingSeqidOf(int64_t uid) = 0;
    // Duration of that member's audio frames in milliseconds.
    virtual int getAudioFrameMsOf(int64_t uid) = 0;
    // Asks the audio engine to delay that member's audio by `extra` frames.
    virtual void setVideoDelayExtra(int extra, int64_t uid) = 0;
    virtual ~VRLVideoAudioPort() = default;
};

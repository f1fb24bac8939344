#pragma once
// What the video streams need of the audio engine, and nothing more: the
// sender stamps each frame with the audio recording sequence, and the render
// scheduler keeps each member's video in step with that member's audio.
// The audio engine implements it; tests give a fake.

#include <cstdint>

class VRLVideoAudioPort {
public:
    // The audio engine's current capture (recording) sequence.
    virtual uint16_t getCurrentRecordingSeqid() = 0;
    // The audio sequence now playing for a remote member; false when the
    // member has no audio being played.
    virtual bool getPlayingAudioSeq(int64_t uid, uint16_t& seq) = 0;
    // Duration of that member's audio frames in milliseconds (20 by default).
    virtual int getAudioFrameDurationMs(int64_t uid) = 0;
    // Asks the audio engine to delay that member's audio by this many frames.
    virtual void setVideoDelayExtra(int64_t uid, int frames) = 0;
    virtual ~VRLVideoAudioPort() = default;
};

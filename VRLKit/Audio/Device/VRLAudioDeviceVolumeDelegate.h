#pragma once
// A coarse loudness level (0 to 9) of a stream of 16-bit PCM buffers, for the
// test bar of a microphone or speaker test. The application derives from it
// and implements onVolumeLevel; the kit feeds it buffers on the device's
// capture or playout thread and calls onVolumeLevel on that same thread.

#include <cstdint>

class VRLAudioDeviceVolumeDelegate {
public:
    virtual ~VRLAudioDeviceVolumeDelegate() = default;

    // Called every `interval` + 1 buffers with the level of the loudest
    // sample since the last report; a loud sound fades over later reports.
    virtual void onVolumeLevel(int32_t level) = 0;

    // Reports after a / b buffers (b of 0 counts as 1).
    void init(int a, int b);
    // Reports after a buffers.
    void init(int a);
    // One buffer of signed 16-bit samples; an odd trailing byte is ignored.
    void setAudioFrameVolume(char* data, int bytes);

    // Level of a peak sample magnitude (0 to 32768).
    static int32_t levelOfPeak(int32_t peak);

protected:
    int32_t count = 0;
    int32_t peak = 0;
    int32_t interval = 0;
};

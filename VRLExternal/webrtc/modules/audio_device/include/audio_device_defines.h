#pragma once
// The transport callback through which the audio device buffer hands
// captured PCM to the module's user and asks it for PCM to play.

#include <cstddef>
#include <cstdint>

#include "VRLExternal/webrtc/rtc_base/vrl_adm_namespace.h"

namespace webrtc {
VRL_ADM_NAMESPACE_BEGIN

class AudioTransport {
public:
    // One captured block; -1 means failure. bytesPerFrame counts all channels.
    virtual int32_t RecordedDataIsAvailable(const void* audioSamples, size_t nSamples, size_t nBytesPerSample,
                                            size_t nChannels, uint32_t samplesPerSec, uint32_t totalDelayMS,
                                            int32_t clockDrift, uint32_t currentMicLevel, bool keyPressed,
                                            uint32_t& newMicLevel) = 0;
    // Fill one playout block; nSamplesOut counts samples over all channels.
    // Non-zero means failure.
    virtual int32_t NeedMorePlayData(size_t nSamples, size_t nBytesPerSample, size_t nChannels,
                                     uint32_t samplesPerSec, void* audioSamples, size_t& nSamplesOut,
                                     int64_t* elapsedTimeMs, int64_t* ntpTimeMs) = 0;
    virtual void PullRenderData(int bitsPerSample, int sampleRate, size_t numberOfChannels, size_t numberOfFrames,
                                void* audioData, int64_t* elapsedTimeMs, int64_t* ntpTimeMs) = 0;
    virtual ~AudioTransport() = default;
};

VRL_ADM_NAMESPACE_END
}  // namespace webrtc

#pragma once
// The interface every capture filter shares: in-place processing of 16-bit
// mono PCM in whole 10 ms chunks, and the settings the engine applies to its
// default filters.

#include <cstdint>

struct OXDefAudioFilterConfig {
    bool aec = true;          // use the echo-cancellation filter
    bool agc = true;          // adaptive gain control (enableAgc)
    float fixGain = 0;        // fixed digital gain in dB, applied when above 0.01
    int32_t denoiseLevel = 3; // noise suppression 0-3, -1 off
};

class VRLAudioFilterProtocol {
public:
    enum Type : int {
        kNoiseSuppression = 1,
        kEchoCancellation = 4,
        kSimpleGain = 5,
    };

    VRLAudioFilterProtocol(int sampleRate, bool skipWhileMuted)
        : sampleRate_(sampleRate), skipWhileMuted_(skipWhileMuted) {}
    virtual ~VRLAudioFilterProtocol() = default;
    VRLAudioFilterProtocol(const VRLAudioFilterProtocol&) = delete;
    VRLAudioFilterProtocol& operator=(const VRLAudioFilterProtocol&) = delete;

    virtual int filterType() = 0;
    virtual void filterAudio(char* data, int bytes) = 0;
    virtual void filterAudio(char* data, int bytes, bool flag) = 0;
    // Samples of one 10 ms chunk.
    virtual int sampleCount() { return sampleRate_ / 100; }

    int sampleRate() const { return sampleRate_; }
    bool skipWhileMuted() const { return skipWhileMuted_; }

protected:
    const int sampleRate_;
    const bool skipWhileMuted_;
};

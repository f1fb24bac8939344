#pragma once
// The noise-suppression capture filter: the recurrent-network suppressor on
// each 10 ms chunk, with an attenuation floor set by the denoise level, and
// the voice probability of the last chunk for voice-activity gating.
//
// The suppressor works on 480-sample frames, so the filter only processes at
// 48 kHz; at any other rate it passes audio through (and says so once).

#include <array>
#include <memory>

#include "VRLKit/Audio/VRLAudioFilterProtocol.h"
#include "VRLKit/Audio/rnnoise/rnnoise.h"

class VRLAudioFilterRnnoise : public VRLAudioFilterProtocol {
public:
    static constexpr int kDefaultLevel = 3;
    static constexpr int kMaxLevel = 3;

    explicit VRLAudioFilterRnnoise(int sampleRate);

    int filterType() override { return kNoiseSuppression; }
    void filterAudio(char* data, int bytes) override { filterAudio(data, bytes, false); }
    void filterAudio(char* data, int bytes, bool flag) override;

    // 0 (pass through) to 3 (floor -60 dB); other values are ignored.
    void setDenoiseLevel(int level);
    int denoiseLevel() const { return level_; }
    float getVadRatio() const { return vadRatio_; }
    // Whether the suppressor runs (48 kHz and a state could be made).
    bool active() const { return state_ != nullptr; }

private:
    struct StateDeleter {
        void operator()(DenoiseState* st) const { rnnoise_destroy(st); }
    };

    std::unique_ptr<DenoiseState, StateDeleter> state_;
    int level_ = kDefaultLevel;
    float vadRatio_ = 0;
    std::array<float, kRnnoiseFrameSamples> frame_{};
    bool refusalLogged_ = false;
};

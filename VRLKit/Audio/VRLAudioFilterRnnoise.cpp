/*
 * Suppresses noise in 48000 Hz PCM by running each 10 ms chunk through RNNoise and writing the
 * result back in place. The constructor decides whether a suppressor exists; without one,
 * filterAudio leaves the audio unchanged. The level sets the attenuation limit, and vadRatio_
 * keeps the voice ratio of the last chunk processed.
 */
#include "VRLKit/Audio/VRLAudioFilterRnnoise.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

// Indexed by level; a smaller limit goes with a higher level.
constexpr float kLimitOfLevel[VRLAudioFilterRnnoise::kMaxLevel + 1] = {1.0f, 0.1f, 0.01f, 0.001f};

int16_t toPcm16(float v) {
    // std::clamp would let NaN through, and converting NaN to an integer is undefined. Otherwise
    // 40000.0 becomes 32767 and -3.7 becomes -3.
    if (std::isnan(v)) return 0;
    return static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f));  // truncation toward zero
}

}  // namespace

VRLAudioFilterRnnoise::VRLAudioFilterRnnoise(int sampleRate)
    : VRLAudioFilterProtocol(sampleRate, true) {
    if (sampleCount() != kRnnoiseFrameSamples) {
        VRL_LOGW("filter rnnoise works at 48000 Hz only, passing %d Hz audio through", sampleRate);
        return;
    }
    state_.reset(rnnoise_create());
    if (!state_) {
        VRL_LOGE("filter rnnoise: no memory for the suppressor, passing audio through");
        return;
    }
    rnnoise_init(state_.get());
    rnnoise_set_param(state_.get(), kRnnoiseParamAttenuationLimit, kLimitOfLevel[kDefaultLevel]);
}

void VRLAudioFilterRnnoise::setDenoiseLevel(int level) {
    // A level outside the table, -1 included, is ignored and the previous one stays in force.
    if (level < 0 || level > kMaxLevel) return;
    level_ = level;
    if (state_) rnnoise_set_param(state_.get(), kRnnoiseParamAttenuationLimit, kLimitOfLevel[level]);
}

void VRLAudioFilterRnnoise::filterAudio(char* data, int bytes, bool) {
    // Level 0 bypasses the suppressor and reports a ratio of 1, so an old value does not linger.
    if (level_ == 0) {
        vadRatio_ = 1.0f;
        return;
    }
    if (data == nullptr || bytes <= 0) return;
    const int c = sampleCount();
    if (c <= 0 || (bytes / 2) % c != 0) {
        VRL_LOGI("filter rnnoise 不能处理的size：%d", bytes);
        return;
    }
    if (!state_) {
        if (!refusalLogged_) {
            refusalLogged_ = true;
            VRL_LOGW("filter rnnoise inactive at %d Hz: audio passes unchanged", sampleRate_);
        }
        return;
    }
    const int chunks = (bytes / 2) / c;
    for (int k = 0; k < chunks; ++k) {
        char* chunk = data + static_cast<size_t>(k) * c * 2;
        for (int i = 0; i < c; ++i) {
            int16_t s;
            std::memcpy(&s, chunk + 2 * i, sizeof s);
            // Samples keep their 16-bit range as floats, the scale RNNoise expects, and are not
            // normalised to 1.
            frame_[i] = s;
        }
        vadRatio_ = rnnoise_process_frame(state_.get(), frame_.data(), frame_.data());
        for (int i = 0; i < c; ++i) {
            const int16_t s = toPcm16(frame_[i]);
            std::memcpy(chunk + 2 * i, &s, sizeof s);
        }
    }
}

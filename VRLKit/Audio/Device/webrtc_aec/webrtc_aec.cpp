// The echo-cancellation adapter over the library's EchoCanceller3 and
// GainController2. Every check the library would make with an aborting
// assertion (rate, channel count, gain range) is made here first, so bad
// input is refused or clamped instead of ending the process.

#include "VRLKit/Audio/Device/webrtc_aec/webrtc_aec.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include <api/audio/echo_canceller3_config.h>
#include <modules/audio_processing/aec3/echo_canceller3.h>
#include <modules/audio_processing/audio_buffer.h>
#include <modules/audio_processing/gain_controller2.h>
#include <modules/audio_processing/include/audio_processing.h>

#include "VRLKit/Audio/Device/webrtc_aec/TgOwtLogSink.h"
#include "VRLKit/Audio/Device/webrtc_aec/WebRtcAecDiagnostics.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

constexpr int kFramesPerSecond = 100;           // one frame is 10 ms
constexpr int kMaxRate = 48000;
// 480 samples, the size of the stack arrays in webrtc_aec_cancel; a rate above kMaxRate in
// supportedRate would overrun them.
constexpr int kMaxFrameSamples = kMaxRate / kFramesPerSecond;
constexpr int kFullBandRate = 16000;            // above it the library works in bands
constexpr float kPcmScale = 32767.0f;
// The library refuses fixed gains outside [0, 50) dB, and its adaptive
// level estimator refuses frames that peak at 50 dB above full scale or more
// after the fixed gain, each with an aborting check. The canceller's output
// is therefore held within full scale before the gain controller, and the
// fixed gain stays 1 dB below that limit.
constexpr float kMinFixedGainDb = 0.0f;
constexpr float kMaxFixedGainDb = 49.0f;
constexpr float kFullScale = 32767.0f;  // the library's float samples use the 16-bit scale

// Gain-controller settings of this adapter.
constexpr int kVadResetPeriodMs = 1500;
constexpr int kAdjacentSpeechFrames = 12;
constexpr float kMaxGainChangeDbPerSecond = 3.0f;
constexpr float kMaxOutputNoiseLevelDbfs = -50.0f;

bool supportedRate(int rate) { return rate == 16000 || rate == 32000 || rate == 48000; }

webrtc::AudioProcessing::Config::GainController2 gainConfig(float fixedGainDb, bool adaptive) {
    webrtc::AudioProcessing::Config::GainController2 c;
    c.enabled = true;
    c.fixed_digital.gain_db = fixedGainDb;
    c.adaptive_digital.enabled = adaptive;
    c.adaptive_digital.dry_run = false;
    c.adaptive_digital.vad_reset_period_ms = kVadResetPeriodMs;
    c.adaptive_digital.adjacent_speech_frames_threshold = kAdjacentSpeechFrames;
    c.adaptive_digital.max_gain_change_db_per_second = kMaxGainChangeDbPerSecond;
    c.adaptive_digital.max_output_noise_level_dbfs = kMaxOutputNoiseLevelDbfs;
    return c;
}

float clampGainDb(float gainDb) {
    // The negated comparison is true for not a number as well, which a plain gainDb < 0 would let
    // through.
    if (!(gainDb >= kMinFixedGainDb)) return kMinFixedGainDb;  // also not a number
    return std::min(gainDb, kMaxFixedGainDb);
}

// The range is checked before the cast, because converting a float outside the range of int16_t is
// undefined. 0.5 becomes 16383.5 and then 16383; 1.0 gives 32767, and not a number gives 0.
int16_t toPcm16(float v) {
    const float scaled = v * kPcmScale;
    if (!(scaled > -32768.0f)) return std::isnan(scaled) ? 0 : INT16_MIN;
    if (scaled >= 32767.0f) return INT16_MAX;
    return static_cast<int16_t>(scaled);  // truncation toward zero
}

}  // namespace

// Everything one capture stream needs, owned by the struct and freed with it. The two audio
// buffers are work space refilled by each webrtc_aec_cancel call, while canceller and gain
// controller carry their adaptation from frame to frame, so one state must not serve two streams.
struct webrtc_aec_state {
    webrtc_aec_state(int rate, bool linearEchoPath, bool adaptiveGain)
        : sampleRate(rate),
          frameSamples(rate / kFramesPerSecond),
          captureFormat(rate, 1),
          renderFormat(rate, 1),
          adaptive(adaptiveGain) {
        webrtc::EchoCanceller3Config config;
        config.echo_removal_control.linear_and_stable_echo_path = linearEchoPath;
        canceller = std::make_unique<webrtc::EchoCanceller3>(config, absl::nullopt, rate, kChannels,
                                                             kChannels);
        // Input, buffer and output rates are equal, so the buffers do no resampling and a frame
        // keeps its sample count from CopyFrom to CopyTo.
        capture = std::make_unique<webrtc::AudioBuffer>(rate, kChannels, rate, kChannels, rate,
                                                        kChannels);
        render = std::make_unique<webrtc::AudioBuffer>(rate, kChannels, rate, kChannels, rate,
                                                       kChannels);
        // The fixed gain starts at 0 dB and stays there until webrtc_aec_state_fixed_gain is
        // called. The internal voice detector is on, which is why webrtc_aec_cancel passes no
        // speech probability.
        gain = std::make_unique<webrtc::GainController2>(gainConfig(0.0f, adaptive), rate,
                                                         kChannels, /*use_internal_vad=*/true);
    }

    static constexpr int kChannels = 1;
    const int sampleRate;
    const int frameSamples;
    const int channels = kChannels;
    std::unique_ptr<webrtc::EchoCanceller3> canceller;
    std::unique_ptr<webrtc::AudioBuffer> capture;
    std::unique_ptr<webrtc::AudioBuffer> render;
    webrtc::StreamConfig captureFormat;
    webrtc::StreamConfig renderFormat;
    std::unique_ptr<webrtc::GainController2> gain;
    bool gainControl = true;
    const bool adaptive;
};

extern "C" {

webrtc_aec_state* webrtc_aec_state_init(int sampleRate, int channels, uint64_t flags) {
    if (!supportedRate(sampleRate) || channels != 1) {
        VRL_LOGE("echo canceller refuses rate %d with %d channels (16000, 32000 or 48000 mono)",
                 sampleRate, channels);
        return nullptr;
    }
    // The sink goes in before the canceller is built, so that log lines from its construction
    // already reach the kit's logger.
    vrl::installTgOwtLogSink();
    return new webrtc_aec_state(sampleRate, (flags & kWebRtcAecFlagLinearEchoPath) != 0,
                                (flags & kWebRtcAecFlagAdaptiveGain) != 0);
}

void webrtc_aec_state_fixed_gain(webrtc_aec_state* state, float gainDb) {
    if (state == nullptr) return;
    const float gain = clampGainDb(gainDb);
    // Not a number compares unequal to everything, so it is reported here too; 60 dB is reported
    // and becomes 49.
    if (gain != gainDb) VRL_LOGW("fixed gain %f dB out of range, using %f dB", gainDb, gain);
    state->gain->SetFixedGainDb(gain);
}

void webrtc_aec_state_destroy(webrtc_aec_state* state) { delete state; }

// Runs one frame through the canceller and then the gain controller. Both inputs are copied to
// floats first and out is written only at the end, which is what lets out be the same memory as
// nearEnd. A null nearEnd, out or state returns with out untouched.
void webrtc_aec_cancel(webrtc_aec_state* state, const int16_t* nearEnd, const int16_t* farEnd,
                       int16_t* out, int delayMs, bool levelChanged) {
    if (nearEnd == nullptr || out == nullptr) return;
    if (state == nullptr) return;  // the caller's audio stays as it is
    const int n = state->frameSamples;

    std::array<float, kMaxFrameSamples> nearF;
    std::array<float, kMaxFrameSamples> farF;
    for (int i = 0; i < n; ++i) nearF[i] = static_cast<float>(nearEnd[i]) / kPcmScale;
    if (farEnd != nullptr) {
        for (int i = 0; i < n; ++i) farF[i] = static_cast<float>(farEnd[i]) / kPcmScale;
    } else {
        // The canceller still receives a render frame for each capture frame, so the two streams
        // stay in step when nothing is played.
        std::fill_n(farF.begin(), n, 0.0f);
    }
    const float* nearChannels[] = {nearF.data()};
    const float* farChannels[] = {farF.data()};
    state->capture->CopyFrom(nearChannels, state->captureFormat);
    state->render->CopyFrom(farChannels, state->renderFormat);

    // 16 kHz is a single band and needs no split; 32 kHz gives two bands and 48 kHz three.
    const bool bands = state->sampleRate > kFullBandRate;
    // Reads the full-band signal, so it comes before the split.
    state->canceller->AnalyzeCapture(state->capture.get());
    if (bands) {
        state->capture->SplitIntoFrequencyBands();
        state->render->SplitIntoFrequencyBands();
    }
    // The loudspeaker frame has to be in the canceller before ProcessCapture removes its echo.
    state->canceller->AnalyzeRender(state->render.get());
    if (delayMs > 0) state->canceller->SetAudioBufferDelay(delayMs);
    state->canceller->ProcessCapture(state->capture.get(), levelChanged);
    // Only the capture side is merged back, as the render buffer is not read again in this call.
    if (bands) state->capture->MergeFrequencyBands();
    float* captured = state->capture->channels()[0];
    for (int i = 0; i < n; ++i) {
        const float v = captured[i];
        // std::clamp passes not a number through, so that case is replaced first. The samples are
        // on the 16-bit scale here, hence the limits of -32768 and 32767.
        captured[i] = std::isnan(v) ? 0.0f : std::clamp(v, -kFullScale - 1, kFullScale);
    }
    if (state->gainControl) state->gain->Process(absl::nullopt, levelChanged, state->capture.get());

    float* outChannels[] = {nearF.data()};
    state->capture->CopyTo(state->captureFormat, outChannels);
    for (int i = 0; i < n; ++i) out[i] = toPcm16(nearF[i]);
}

void webrtc_aec_output_usage(webrtc_aec_state* state, bool used) {
    if (state == nullptr) return;
    state->canceller->SetCaptureOutputUsage(used);
}

}  // extern "C"

namespace vrl {

int webrtcAecFrameSamplesForTesting(const webrtc_aec_state* state) {
    return state == nullptr ? 0 : state->frameSamples;
}

// The count comes from the capture buffer: 1, 2 or 3 at 16, 32 and 48 kHz.
int webrtcAecBandCountForTesting(const webrtc_aec_state* state) {
    return state == nullptr ? 0 : static_cast<int>(state->capture->num_bands());
}

bool webrtcAecAdaptiveGainForTesting(const webrtc_aec_state* state) {
    return state != nullptr && state->adaptive;
}

}  // namespace vrl

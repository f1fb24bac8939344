// Frame processing of the recurrent-network noise suppressor: analysis
// transform, band features, pitch filter, network gains, attenuation limit
// and overlap-add synthesis.

#include "VRLKit/Audio/rnnoise/rnnoise.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "VRLKit/Audio/rnnoise/RnnBands.h"
#include "VRLKit/Audio/rnnoise/RnnDenoiseState.h"
#include "VRLKit/Audio/rnnoise/RnnFft.h"
#include "VRLKit/Audio/rnnoise/RnnNetwork.h"
#include "VRLKit/Audio/rnnoise/RnnPitch.h"
#include "VRLKit/Audio/rnnoise/RnnProcess.h"

namespace vrl::rnn {
namespace {

// High-pass biquad.
constexpr double kHpA1 = 1.99599;
constexpr double kHpA2 = 0.996;
constexpr double kHpB1 = -2.0;
// Features.
constexpr float kLogFloor = 1e-2f;
constexpr float kLogMaxSpan = 7.0f;
constexpr float kLogFollowDecay = 1.5f;
constexpr float kLogStart = -2.0f;
constexpr float kSilenceEnergy = 0.04f;
constexpr float kCeps0Offset = 12.0f;
constexpr float kCeps1Offset = 4.0f;
constexpr float kPitchCorrOffset0 = 1.3f;
constexpr float kPitchCorrOffset1 = 0.9f;
constexpr float kPitchPeriodScale = 0.01f;
constexpr int kPitchPeriodCentre = 300;
constexpr float kVariabilityStart = 1e15f;
constexpr float kVariabilityOffset = 2.1f;
constexpr float kCorrFloor = 0.001f;
constexpr float kEnergyFloor = 1e-8f;
// Gains.
constexpr float kGainDecay = 0.6f;
// A gain of 1e-6 is -120 dB; it also stands in for rejected limits.
constexpr float kMinLimit = 0.000001f;
constexpr float kSampleLimit = 32768.0f;

// Feature layout.
constexpr int kFeatPitchCorr = kBands + 2 * kDeltaCeps;  // 34
constexpr int kFeatPitchPeriod = kFeatPitchCorr + kDeltaCeps;  // 40
constexpr int kFeatVariability = kFeatPitchPeriod + 1;  // 41

// Read-only after construction, so all suppressor states share one copy.
struct CommonTables {
    FftPlan fft;
    float half_window[kFrameSize];
};

// Built once, safely even when two suppressors start on different threads.
const CommonTables& check_init() {
    static const CommonTables tables = [] {
        CommonTables t;
        t.fft = opus_fft_alloc_twiddles(kWindowSize);
        const double pi = std::acos(-1.0);
        for (int i = 0; i < kFrameSize; ++i) {
            // The squares of window values mirrored within the half add up to 1. As the window is
            // applied both before and after the transforms, overlapping halves sum back to the
            // original level.
            const double s = std::sin(0.5 * pi * (i + 0.5) / kFrameSize);
            t.half_window[i] = static_cast<float>(std::sin(0.5 * pi * s * s));
        }
        return t;
    }();
    return tables;
}

void apply_window(float* x) {
    const CommonTables& t = check_init();
    for (int i = 0; i < kFrameSize; ++i) {
        x[i] *= t.half_window[i];
        x[kWindowSize - 1 - i] *= t.half_window[i];
    }
}

void forward_transform(Complex* out, const float* in, float scale) {
    const CommonTables& t = check_init();
    Complex x[kWindowSize];
    Complex y[kWindowSize];
    for (int i = 0; i < kWindowSize; ++i) x[i] = Complex(in[i], 0);
    rn_opus_fft_c(t.fft, x, y, scale);
    // The input is real, so the bins above kFreqSize are conjugates of those kept.
    std::copy(y, y + kFreqSize, out);
}

void inverse_transform(float* out, const Complex* in, float scale) {
    const CommonTables& t = check_init();
    Complex x[kWindowSize];
    Complex y[kWindowSize];
    std::copy(in, in + kFreqSize, x);
    // Rebuilds the upper half from conjugate symmetry, which makes the inverse real.
    for (int i = kFreqSize; i < kWindowSize; ++i) x[i] = std::conj(x[kWindowSize - i]);
    rn_opus_fft_c(t.fft, x, y, scale);
    // The forward transform of the completed spectrum, read backwards, is
    // the unscaled inverse.
    out[0] = y[0].real();
    for (int i = 1; i < kWindowSize; ++i) out[i] = y[kWindowSize - i].real();
}

void frame_analysis(DenoiseState* st, Complex* X, float* Ex, const float* in,
                    const FrameScale& scale) {
    float x[kWindowSize];
    std::copy(st->analysis_mem, st->analysis_mem + kFrameSize, x);
    std::copy(in, in + kFrameSize, x + kFrameSize);
    // Stores the frame unwindowed, because next time it becomes the first half and meets the other
    // side of the window.
    std::copy(in, in + kFrameSize, st->analysis_mem);
    apply_window(x);
    forward_transform(X, x, scale.forward);
    compute_band_energy(Ex, X);
}

// Fills the features; true when the frame is silent (features all 0).
bool compute_frame_features(DenoiseState* st, Complex* X, Complex* P, float* Ex, float* Ep,
                            float* Exp, float* features, const float* in,
                            const FrameScale& scale) {
    frame_analysis(st, X, Ex, in, scale);

    // Drops the oldest frame and appends the new one, so the newest sample is always last.
    std::memmove(st->pitch_buf, st->pitch_buf + kFrameSize,
                 sizeof(float) * (kPitchBufSize - kFrameSize));
    std::copy(in, in + kFrameSize, st->pitch_buf + kPitchBufSize - kFrameSize);
    float pitch_buf_lp[kPitchBufSize >> 1];
    rn_pitch_downsample(st->pitch_buf, pitch_buf_lp, kPitchBufSize, 1);
    int pitch_index = 0;
    // The target starts kPitchMaxPeriod into the buffer, at half that index after halving. Leaving
    // out the last 3 * kPitchMinPeriod lags keeps very short periods out of the search;
    // rn_remove_doubling can still reach them by division.
    rn_pitch_search(pitch_buf_lp + (kPitchMaxPeriod >> 1), pitch_buf_lp, kPitchFrameSize,
                    kPitchMaxPeriod - 3 * kPitchMinPeriod, &pitch_index);
    // The search lag counts from the start of the buffer, so the period is its distance from the
    // target.
    pitch_index = kPitchMaxPeriod - pitch_index;
    const float gain = rn_remove_doubling(pitch_buf_lp, kPitchMaxPeriod, kPitchMinPeriod,
                                          kPitchFrameSize, &pitch_index, st->last_period,
                                          st->last_gain);
    // Saved before the silence test, so pitch tracking moves on even in silent frames.
    st->last_period = pitch_index;
    st->last_gain = gain;

    float p[kWindowSize];
    // The same length of signal taken one pitch period before the target; its spectrum P feeds the
    // pitch filter.
    std::copy(st->pitch_buf + kPitchMaxPeriod - pitch_index,
              st->pitch_buf + kPitchMaxPeriod - pitch_index + kWindowSize, p);
    apply_window(p);
    forward_transform(P, p, scale.forward);
    compute_band_energy(Ep, P);
    compute_band_corr(Exp, X, P);
    // Turns the band correlation into a coefficient independent of level; the floor avoids
    // dividing by zero in empty bands.
    for (int b = 0; b < kBands; ++b) Exp[b] = Exp[b] / std::sqrt(kCorrFloor + Ex[b] * Ep[b]);

    float tmp[kBands];
    dct(tmp, Exp);
    for (int i = 0; i < kDeltaCeps; ++i) features[kFeatPitchCorr + i] = tmp[i];
    features[kFeatPitchCorr] -= kPitchCorrOffset0;
    features[kFeatPitchCorr + 1] -= kPitchCorrOffset1;
    // A period of 300 gives 0 and one of 100 gives -2.
    features[kFeatPitchPeriod] = kPitchPeriodScale * static_cast<float>(pitch_index - kPitchPeriodCentre);

    float Ly[kBands];
    float logMax = kLogStart;
    float follow = kLogStart;
    float E = 0;
    for (int b = 0; b < kBands; ++b) {
        Ly[b] = std::log10(kLogFloor + Ex[b]);
        // Limits how far a band can fall below its neighbours. If a band at 3 is followed by empty
        // ones, they read 1.5 and then 0, instead of the bare floor of -2.
        Ly[b] = std::max(logMax - kLogMaxSpan, std::max(follow - kLogFollowDecay, Ly[b]));
        logMax = std::max(logMax, Ly[b]);
        follow = std::max(follow - kLogFollowDecay, Ly[b]);
        E += Ex[b];
    }
    // Written as a negation so that a NaN energy also counts as silence. The cepstral history is
    // then not advanced.
    if (!(E >= kSilenceEnergy)) {
        std::fill(features, features + kFeatures, 0.0f);
        return true;
    }
    dct(features, Ly);
    features[0] -= kCeps0Offset;
    features[1] -= kCeps1Offset;
    // The history is a ring; adding kCepsMem before the modulo keeps the older indices from going
    // negative.
    float* ceps_0 = st->cepstral_mem[st->memid];
    const float* ceps_1 = st->cepstral_mem[(st->memid + kCepsMem - 1) % kCepsMem];
    const float* ceps_2 = st->cepstral_mem[(st->memid + kCepsMem - 2) % kCepsMem];
    // Must come before the loop below, which overwrites the first coefficients with sums over
    // three frames.
    std::copy(features, features + kBands, ceps_0);
    st->memid = (st->memid + 1) % kCepsMem;
    // Stores a sum, a first difference and a second difference over the last three frames, the
    // differences after the kBands cepstral values.
    for (int i = 0; i < kDeltaCeps; ++i) {
        features[i] = ceps_0[i] + ceps_1[i] + ceps_2[i];
        features[kBands + i] = ceps_0[i] - ceps_2[i];
        features[kBands + kDeltaCeps + i] = ceps_0[i] - 2 * ceps_1[i] + ceps_2[i];
    }
    // Averages each stored cepstrum's squared distance to its nearest other one: steady sound
    // gives small values, changing sound large ones.
    float spec_variability = 0;
    for (int i = 0; i < kCepsMem; ++i) {
        float mindist = kVariabilityStart;
        for (int j = 0; j < kCepsMem; ++j) {
            if (j == i) continue;
            float dist = 0;
            for (int k = 0; k < kBands; ++k) {
                const float d = st->cepstral_mem[i][k] - st->cepstral_mem[j][k];
                dist += d * d;
            }
            mindist = std::min(mindist, dist);
        }
        spec_variability += mindist;
    }
    features[kFeatVariability] = spec_variability / kCepsMem - kVariabilityOffset;
    return false;
}

void pitch_filter(Complex* X, const Complex* P, const float* Ex, const float* Ep,
                  const float* Exp, const float* g) {
    float r[kBands];
    float rf[kFreqSize];
    for (int b = 0; b < kBands; ++b) {
        // The less a band's pitch correlation falls short of its gain, the more of P is mixed in.
        // With Exp = 0.5 and g = 0.8, r is 0.25 * 0.36 / 0.481 = 0.187, and its root 0.43.
        if (Exp[b] > g[b]) {
            r[b] = 1;
        } else {
            const float e2 = Exp[b] * Exp[b];
            const float g2 = g[b] * g[b];
            r[b] = e2 * (1 - g2) / (.001f + g2 * (1 - e2));
        }
        r[b] = std::sqrt(std::min(1.0f, std::max(0.0f, r[b])));
        // Brings P to the level of X in this band before mixing.
        r[b] *= std::sqrt(Ex[b] / (kEnergyFloor + Ep[b]));
    }
    interp_band_gain(rf, r);
    for (int i = 0; i < kFreqSize; ++i) X[i] += rf[i] * P[i];
    // Adding P changed the band energies, so each band is scaled back to its energy from before
    // the filter.
    float newE[kBands];
    compute_band_energy(newE, X);
    float norm[kBands];
    float normf[kFreqSize];
    for (int b = 0; b < kBands; ++b) norm[b] = std::sqrt(Ex[b] / (kEnergyFloor + newE[b]));
    interp_band_gain(normf, norm);
    for (int i = 0; i < kFreqSize; ++i) X[i] *= normf[i];
}

// Lifts the gains so the smallest is the limit and a gain of 1 stays 1.
void apply_attenuation_limit(float* g, float* lastg, float limit) {
    // A limit of 0 turns the feature off.
    if (limit == 0) return;
    float m = 1;
    for (int b = 0; b < kBands; ++b) m = std::min(m, g[b]);
    if (!(limit > m)) return;
    // The divisor is positive, since m is below a limit of at most 1. With limit 0.1 and smallest
    // gain 0, k is about 0.9, so gains 0, 0.5 and 1 become 0.1, 0.55 and 1.
    const float k = (1 - limit) / (1 - std::max(m, kMinLimit));
    for (int b = 0; b < kBands; ++b) {
        g[b] = 1 - (1 - std::max(g[b], kMinLimit)) * k;
        // The decay in the next frame starts from the lifted gain, not the network's own.
        lastg[b] = g[b];
    }
}

void frame_synthesis(DenoiseState* st, float* out, const Complex* y, float scale) {
    float x[kWindowSize];
    inverse_transform(x, y, scale);
    apply_window(x);
    // Adds the tail kept from the last frame, so the output lags the input by one frame.
    for (int i = 0; i < kFrameSize; ++i) out[i] = x[i] + st->synthesis_mem[i];
    std::copy(x + kFrameSize, x + kWindowSize, st->synthesis_mem);
}

// The zeros sit at DC and remove any offset. The memory is double because the poles lie close to
// the unit circle. Each x[i] is read before y[i] is written, so both may be the same buffer.
void biquad(float* y, double* mem, const float* x, int n) {
    for (int i = 0; i < n; ++i) {
        const double xi = x[i];
        const double yi = xi + mem[0];
        mem[0] = mem[1] + (kHpB1 * xi + kHpA1 * yi);
        mem[1] = xi - kHpA2 * yi;
        y[i] = static_cast<float>(yi);
    }
}

float sanitize(float v) {
    // std::clamp would pass a NaN through, and it would then stay in the filter memory for good.
    // Infinities end at the sample limit.
    if (std::isnan(v)) return 0;
    return std::clamp(v, -kSampleLimit, kSampleLimit);
}

}  // namespace

// Returns the voice probability, or 0 for a null argument or a silent frame. The input is copied
// before anything is written to out, so both may be the same buffer.
float process_frame(DenoiseState* st, float* out, const float* in, const FrameScale& scale) {
    if (st == nullptr || out == nullptr || in == nullptr) return 0;
    Complex X[kFreqSize];
    Complex P[kFreqSize];
    float Ex[kBands], Ep[kBands], Exp[kBands];
    float features[kFeatures];
    float g[kBands];
    float gf[kFreqSize];
    float x[kFrameSize];
    float vad_prob = 0;

    for (int i = 0; i < kFrameSize; ++i) x[i] = sanitize(in[i]) * scale.sample;
    biquad(x, st->mem_hp_x, x, kFrameSize);
    const bool silence = compute_frame_features(st, X, P, Ex, Ep, Exp, features, x, scale);
    // A silent frame skips the network and the gains but still goes through synthesis, which keeps
    // the overlap continuous. The recurrent states and last gains stay as they were.
    if (!silence) {
        compute_rnn(rnnoise_model_orig(), st, g, &vad_prob, features);
        // Uses the network's raw gains, so it has to run before they are smoothed and limited.
        pitch_filter(X, P, Ex, Ep, Exp, g);
        for (int b = 0; b < kBands; ++b) {
            // Gains rise at once but fall to no less than 0.6 of the last value: 1, 0.6, 0.36 and
            // so on. This avoids abrupt cuts at the ends of words.
            g[b] = std::max(g[b], kGainDecay * st->lastg[b]);
            st->lastg[b] = g[b];
        }
        apply_attenuation_limit(g, st->lastg, st->attenuation_limit);
        interp_band_gain(gf, g);
        for (int i = 0; i < kFreqSize; ++i) X[i] *= gf[i];
    }
    frame_synthesis(st, out, X, scale.inverse);
    if (scale.sample != 1.0f) {
        for (int i = 0; i < kFrameSize; ++i) out[i] /= scale.sample;
    }
    return vad_prob;
}

}  // namespace vrl::rnn

using namespace vrl::rnn;

extern "C" {

int rnnoise_get_size(void) { return static_cast<int>(sizeof(DenoiseState)); }

int rnnoise_init(DenoiseState* st) {
    if (st == nullptr) return -1;
    // Zeroes the histories, the recurrent states and also the attenuation limit, so a limit has to
    // be set again after this call.
    std::memset(static_cast<void*>(st), 0, sizeof(DenoiseState));
    return 0;
}

DenoiseState* rnnoise_create(void) {
    // Gives null instead of throwing when memory runs out, as C callers expect.
    auto* st = new (std::nothrow) DenoiseState;
    if (st != nullptr) rnnoise_init(st);
    return st;
}

void rnnoise_destroy(DenoiseState* st) { delete st; }

float rnnoise_process_frame(DenoiseState* st, float* out, const float* in) {
    return process_frame(st, out, in, FrameScale{});
}

void rnnoise_set_param(DenoiseState* st, int request, float value) {
    if (st == nullptr || request != kRnnoiseParamAttenuationLimit) return;
    // The value is a linear gain: 0.1 limits the reduction to 20 dB and 0 removes the limit.
    // Anything else outside the range, NaN included, becomes kMinLimit.
    const bool valid = value == 0 || (value > kMinLimit && value <= 1);
    st->attenuation_limit = valid ? value : kMinLimit;
}

}  // extern "C"

// The echo-cancellation adapter on real speech: a far-end talker played into
// a synthetic room (a decaying impulse response after an acoustic delay)
// and picked up again beside a near-end talker.

#include "VRLKit/Audio/Device/webrtc_aec/webrtc_aec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>

#include "VRLKit/Audio/Device/webrtc_aec/WebRtcAecDiagnostics.h"
#include "tests/VRLKit/Audio/support/AudioSignals.h"
#include "tests/support/TestDataDir.h"

using vrltest::Pcm;

namespace {

constexpr const char* kFarText =
    "The quick brown fox jumps over the lazy dog. A noise suppressor should keep this voice "
    "and remove the hiss around it. Every morning the train leaves the station at seven.";
// Levels of the scene: the loudspeaker's sound reaches the microphone 16 dB
// weaker than the far talker's signal; the near talker speaks 6 dB below the
// far talker (so 10 dB above the echo).
constexpr double kEchoPathLossDb = 16;
constexpr double kNearTalkerBelowFarDb = 6;
constexpr const char* kNearText = "Hello, can you hear me now? I am talking at the same time.";

// A room: the direct path after `delayMs`, then reflections whose
// amplitude decays by 60 dB over `decayMs`.
std::vector<std::pair<size_t, double>> roomResponse(int rate, int delayMs, int decayMs) {
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> uni(-1.0, 1.0);
    const size_t delay = static_cast<size_t>(rate) * delayMs / 1000;
    const size_t decay = static_cast<size_t>(rate) * decayMs / 1000;
    std::vector<std::pair<size_t, double>> taps{{delay, 0.6}};
    constexpr int kReflections = 48;
    for (int k = 0; k < kReflections; ++k) {
        const size_t at = delay + 1 + static_cast<size_t>((uni(gen) + 1) / 2 * decay);
        const double t = static_cast<double>(at - delay) / decay;
        taps.emplace_back(at, 0.35 * uni(gen) * std::pow(10.0, -3.0 * t));
    }
    return taps;
}

Pcm throughRoom(const Pcm& x, const std::vector<std::pair<size_t, double>>& taps) {
    Pcm out(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        double acc = 0;
        for (const auto& [at, gain] : taps) {
            if (i >= at) acc += gain * x[i - at];
        }
        out[i] = static_cast<int16_t>(std::clamp(std::lround(acc), -32768L, 32767L));
    }
    return out;
}

Pcm runCanceller(webrtc_aec_state* st, const Pcm& nearEnd, const Pcm& farEnd, int rate) {
    const size_t n = static_cast<size_t>(rate) / 100;
    Pcm out(nearEnd.size(), 0);
    for (size_t i = 0; i + n <= nearEnd.size(); i += n) {
        webrtc_aec_cancel(st, &nearEnd[i], &farEnd[i], &out[i], -1, false);
    }
    return out;
}

struct Scene {
    Pcm far, echo, nearTalker, nearEnd;
    size_t talkBegin = 0, talkEnd = 0;
};

// Far speech for the whole scene; the near talker speaks from second
// `talkAt` on, over the far talker (double talk).
Scene makeScene(const std::string& dir, int rate, int delayMs, double talkAt) {
    Scene s;
    Pcm far = vrltest::speech(dir, kFarText, rate);
    Pcm nearTalker = vrltest::speech(dir, kNearText, rate, "en-gb");
    if (far.empty() || nearTalker.empty()) return s;
    s.far = vrltest::scaledTo(far, far, 0);
    s.echo = vrltest::scaledTo(throughRoom(s.far, roomResponse(rate, delayMs, 80)), s.far,
                               -kEchoPathLossDb);
    s.talkBegin = static_cast<size_t>(talkAt * rate);
    s.nearTalker = vrltest::delayed(vrltest::scaledTo(nearTalker, s.far, -kNearTalkerBelowFarDb), s.talkBegin,
                                    s.far.size());
    s.talkEnd = std::min(s.far.size(), s.talkBegin + nearTalker.size());
    s.nearEnd = vrltest::mix(s.echo, s.nearTalker);
    return s;
}

class WebRtcAecTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!vrltest::haveSpeechTools()) GTEST_SKIP() << "espeak-ng or sox missing";
    }
    vrltest::TestDataDir dir_;
};

}  // namespace

// Floors calibrated on this scene with Debian's libtgowt 0~git20230105:
// measured ERLE 37.7-39.9 dB and double-talk correlation 0.907-0.951 over
// the rates and delays below.
constexpr double kErleFloorDb = 30;
constexpr double kDoubleTalkCorrelation = 0.9;

TEST_F(WebRtcAecTest, RemovesEchoAfterConvergenceAndKeepsTheNearTalker) {
    struct Case {
        int rate;
        int delayMs;
        int bands;
    };
    for (const Case& c : {Case{48000, 60, 3}, Case{48000, 120, 3}, Case{16000, 90, 1},
                          Case{16000, 120, 1}, Case{32000, 90, 2}}) {
        SCOPED_TRACE("rate " + std::to_string(c.rate) + " delay " + std::to_string(c.delayMs));
        Scene s = makeScene(dir_.path(), c.rate, c.delayMs, 5.0);
        ASSERT_FALSE(s.far.empty());
        webrtc_aec_state* st = webrtc_aec_state_init(c.rate, 1, 0);
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(vrl::webrtcAecFrameSamplesForTesting(st), c.rate / 100);
        EXPECT_EQ(vrl::webrtcAecBandCountForTesting(st), c.bands);  // 16 kHz: no band split
        Pcm out = runCanceller(st, s.nearEnd, s.far, c.rate);
        webrtc_aec_state_destroy(st);

        // Single talk, after three seconds of convergence.
        const size_t from = static_cast<size_t>(3 * c.rate);
        const double erle = vrltest::energyDb(s.nearEnd, from, s.talkBegin) -
                            vrltest::energyDb(out, from, s.talkBegin);
        // Double talk: the near talker survives, shifted by the band filters.
        double corr = 0;
        vrltest::bestLag(s.nearTalker, out, static_cast<size_t>(c.rate) / 20, s.talkBegin,
                         s.talkEnd, &corr);
        std::printf("rate %d, delay %d ms: ERLE %.1f dB, double-talk correlation %.3f\n", c.rate,
                    c.delayMs, erle, corr);
        EXPECT_GT(erle, kErleFloorDb);
        EXPECT_GT(corr, kDoubleTalkCorrelation);
    }
}

TEST_F(WebRtcAecTest, AnExternalDelayEstimateKeepsTheCancellerWorking) {
    constexpr int kRate = 48000;
    constexpr int kDelayMs = 80;
    Scene s = makeScene(dir_.path(), kRate, kDelayMs, 5.0);
    ASSERT_FALSE(s.far.empty());
    webrtc_aec_state* st = webrtc_aec_state_init(kRate, 1, kWebRtcAecFlagLinearEchoPath);
    ASSERT_NE(st, nullptr);
    const size_t n = kRate / 100;
    Pcm out(s.nearEnd.size(), 0);
    for (size_t i = 0; i + n <= s.nearEnd.size(); i += n) {
        webrtc_aec_cancel(st, &s.nearEnd[i], &s.far[i], &out[i], kDelayMs, i == 0);
    }
    webrtc_aec_state_destroy(st);
    const size_t from = 3 * kRate;
    EXPECT_GT(vrltest::energyDb(s.nearEnd, from, s.talkBegin) - vrltest::energyDb(out, from, s.talkBegin),
              kErleFloorDb);
}

TEST(WebRtcAecLimits, UnsupportedRatesAndChannelsAreRefused) {
    for (int rate : {0, -48000, 8000, 22050, 44100, 96000}) {
        EXPECT_EQ(webrtc_aec_state_init(rate, 1, 0), nullptr) << rate;
    }
    EXPECT_EQ(webrtc_aec_state_init(48000, 2, 0), nullptr);
    EXPECT_EQ(webrtc_aec_state_init(48000, 0, 0), nullptr);
    // Every function accepts the null state a refusal gives.
    int16_t frame[480] = {1, 2, 3};
    int16_t out[480] = {};
    webrtc_aec_cancel(nullptr, frame, frame, out, 10, true);
    EXPECT_EQ(out[0], 0);  // nothing written: the caller keeps its audio
    webrtc_aec_state_fixed_gain(nullptr, 3);
    webrtc_aec_output_usage(nullptr, false);
    webrtc_aec_state_destroy(nullptr);
    EXPECT_EQ(vrl::webrtcAecFrameSamplesForTesting(nullptr), 0);
}

TEST(WebRtcAecLimits, FullScaleInputAndHugeGainsSaturateCleanly) {
    webrtc_aec_state* st = webrtc_aec_state_init(48000, 1, kWebRtcAecFlagAdaptiveGain);
    ASSERT_NE(st, nullptr);
    // Out-of-range and not-a-number gains are clamped instead of tripping
    // the library's checks.
    webrtc_aec_state_fixed_gain(st, 1000.0f);
    webrtc_aec_state_fixed_gain(st, -5.0f);
    webrtc_aec_state_fixed_gain(st, std::nanf(""));
    webrtc_aec_state_fixed_gain(st, 49.0f);
    int16_t nearEnd[480];
    int16_t farEnd[480];
    for (int i = 0; i < 480; ++i) {
        nearEnd[i] = (i / 24) % 2 ? INT16_MIN : INT16_MAX;
        farEnd[i] = (i / 7) % 2 ? INT16_MAX : INT16_MIN;
    }
    int minSeen = 0, maxSeen = 0;
    for (int frame = 0; frame < 200; ++frame) {
        int16_t out[480];
        webrtc_aec_cancel(st, nearEnd, farEnd, out, frame % 3 - 1, frame % 50 == 0);
        for (int16_t v : out) {
            minSeen = std::min<int>(minSeen, v);
            maxSeen = std::max<int>(maxSeen, v);
        }
    }
    webrtc_aec_output_usage(st, false);
    webrtc_aec_cancel(st, nearEnd, nullptr, nearEnd, -1, false);  // in place, no reference
    webrtc_aec_state_destroy(st);
    EXPECT_GE(minSeen, INT16_MIN);
    EXPECT_LE(maxSeen, INT16_MAX);
    EXPECT_GT(maxSeen - minSeen, 0);
}

TEST_F(WebRtcAecTest, FixedAndAdaptiveGainRaiseAQuietTalker) {
    constexpr int kRate = 48000;
    Pcm talker = vrltest::speech(dir_.path(), kFarText, kRate);
    ASSERT_FALSE(talker.empty());
    // A talker 40 dB below the usual level, with no loudspeaker sound.
    Pcm quiet = vrltest::scaledTo(talker, talker, -40);
    Pcm silence(quiet.size(), 0);
    auto level = [&](uint64_t flags, float fixedDb) {
        webrtc_aec_state* st = webrtc_aec_state_init(kRate, 1, flags);
        if (fixedDb > 0) webrtc_aec_state_fixed_gain(st, fixedDb);
        Pcm out = runCanceller(st, quiet, silence, kRate);
        EXPECT_EQ(vrl::webrtcAecAdaptiveGainForTesting(st), (flags & kWebRtcAecFlagAdaptiveGain) != 0);
        webrtc_aec_state_destroy(st);
        const size_t from = out.size() / 2;  // after the adaptive gain has moved
        return vrltest::energyDb(out, from) - vrltest::energyDb(quiet, from);
    };
    const double plain = level(0, 0);
    const double fixed = level(0, 12);
    const double adaptive = level(kWebRtcAecFlagAdaptiveGain, 0);
    std::printf("gain: plain %.1f dB, fixed 12 dB %.1f dB, adaptive %.1f dB\n", plain, fixed, adaptive);
    EXPECT_NEAR(plain, 0, 1.0);
    EXPECT_NEAR(fixed - plain, 12, 1.0);
    EXPECT_GT(adaptive - plain, 6);
}

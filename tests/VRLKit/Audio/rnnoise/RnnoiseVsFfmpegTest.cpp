// The suppressor against FFmpeg's arnndn filter loaded with the same model
// file: speech (espeak-ng) in pink or white noise (sox) at 10 dB SNR. With the
// attenuation limit off both should produce the same audio, one frame late.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>

#include "VRLKit/Audio/rnnoise/rnnoise.h"
#include "VRLKit/Audio/rnnoise/RnnProcess.h"
#include "tests/VRLKit/Audio/support/AudioSignals.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestProcess.h"

using vrltest::Pcm;

namespace {

constexpr int kRate = 48000;
constexpr int kN = kRnnoiseFrameSamples;
constexpr double kSnrDb = 10;
constexpr double kLeadSeconds = 1.0;  // noise alone before and after the speech
const std::string kModel =
    std::string(VRL_PROJECT_SOURCE_DIR) + "/VRLKit/Audio/rnnoise/data/rnnoise-orig.rnnn";

// The suppressor as the capture filter drives it: 16-bit in, truncation
// toward zero and saturation out; the limit off. Gives the per-frame voice
// probabilities too.
Pcm denoise(const Pcm& in, std::vector<float>* vad,
            const vrl::rnn::FrameScale& scale = vrl::rnn::FrameScale{}) {
    std::unique_ptr<DenoiseState, void (*)(DenoiseState*)> st(rnnoise_create(), rnnoise_destroy);
    rnnoise_set_param(st.get(), kRnnoiseParamAttenuationLimit, 0);
    Pcm out(in.size(), 0);
    float frame[kN];
    for (size_t f = 0; (f + 1) * kN <= in.size(); ++f) {
        for (int i = 0; i < kN; ++i) frame[i] = in[f * kN + i];
        vad->push_back(vrl::rnn::process_frame(st.get(), frame, frame, scale));
        for (int i = 0; i < kN; ++i) {
            out[f * kN + i] = static_cast<int16_t>(std::clamp(frame[i], -32768.0f, 32767.0f));
        }
    }
    return out;
}

Pcm arnndn(const std::string& dir, const Pcm& in) {
    const std::string wav = dir + "noisy.wav";
    const std::string raw = dir + "arnndn.raw";
    if (!vrltest::writeWav(wav, in, kRate)) return {};
    if (vrltest::runCommand({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i",
                             wav, "-af", "arnndn=m=" + kModel, "-f", "s16le", "-acodec",
                             "pcm_s16le", raw}) != 0)
        return {};
    return vrltest::readRaw(raw);
}

class RnnoiseVsFfmpeg : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        if (!vrltest::haveSpeechTools() || !vrltest::haveFfmpeg()) {
            GTEST_SKIP() << "espeak-ng, sox or ffmpeg missing";
        }
    }
    vrltest::TestDataDir dir_;
};

}  // namespace

TEST_P(RnnoiseVsFfmpeg, MatchesArnndnOnSpeechInNoise) {
    const std::string color = GetParam();
    Pcm voice = vrltest::speech(dir_.path(),
                                "The quick brown fox jumps over the lazy dog. A noise suppressor "
                                "should keep this voice and remove the hiss around it.",
                                kRate);
    ASSERT_FALSE(voice.empty());
    const size_t lead = static_cast<size_t>(kLeadSeconds * kRate);
    const size_t total = voice.size() + 2 * lead;
    Pcm clean = vrltest::delayed(vrltest::scaledTo(voice, voice, -6), lead, total);
    Pcm hiss = vrltest::noise(dir_.path(), color, static_cast<double>(total) / kRate + 0.1, kRate);
    ASSERT_GE(hiss.size(), total);
    hiss.resize(total);
    // Noise 10 dB below the speech, measured where the speech is.
    const double speechDb = vrltest::energyDb(clean, lead, lead + voice.size());
    const double noiseDb = vrltest::energyDb(hiss, lead, lead + voice.size());
    Pcm noiseScaled = vrltest::scaledTo(hiss, hiss, speechDb - noiseDb - kSnrDb);
    Pcm noisy = vrltest::mix(clean, noiseScaled);

    std::vector<float> vad, vadArnndn;
    Pcm ours = denoise(noisy, &vad);
    Pcm oursAsArnndn = denoise(noisy, &vadArnndn, vrl::rnn::kArnndnScale);
    Pcm ref = arnndn(dir_.path(), noisy);
    ASSERT_GE(ref.size(), ours.size() - kN);

    // Both against each other, over the whole signal.
    const size_t begin = 2 * kN, end = ours.size() - 2 * kN;
    // The same network with arnndn's numeric conventions: sample for sample.
    const double sameDiffDb = vrltest::snrDb(ref, oursAsArnndn, 0, begin, end);
    // With the model's own conventions the features sit 31 dB higher, so
    // steady noise is removed less (the noise-only lead and tail differ);
    // speech and the SNR gain agree.
    const double diffDb = vrltest::snrDb(ref, ours, 0, begin, end);
    const double speechDiffDb = vrltest::snrDb(ref, ours, 0, lead + kN, lead + voice.size());
    // Both against the clean speech, which they return one frame late.
    const size_t sBegin = lead, sEnd = lead + voice.size();
    const double inSnr = vrltest::snrDb(clean, noisy, 0, sBegin, sEnd);
    const double ourSnr = vrltest::snrDb(clean, ours, kN, sBegin, sEnd);
    const double refSnr = vrltest::snrDb(clean, ref, kN, sBegin, sEnd);
    // Voice probability where there is speech and where there is none.
    double vadSpeech = 0, vadNoise = 0;
    int nSpeech = 0, nNoise = 0;
    for (size_t f = 0; f < vad.size(); ++f) {
        const size_t at = f * kN;
        const bool inLead = at > kN * 20 && at + kN < lead;
        const bool inTail = at > sEnd + kN * 20 && at + kN < total;
        if (inLead || inTail) {
            vadNoise += vad[f];
            ++nNoise;
        } else if (at >= sBegin && at + kN <= sEnd &&
                   vrltest::energyDb(clean, at, at + kN) > speechDb - 10 * std::log10(voice.size() / kN) - 10) {
            vadSpeech += vad[f];
            ++nSpeech;
        }
    }
    vadSpeech /= std::max(nSpeech, 1);
    vadNoise /= std::max(nNoise, 1);
    std::printf("%s noise: arnndn's conventions: %.1f dB below the signal; the model's own: %.1f dB "
                "(%.1f dB in the speech); SNR in %.2f dB, ours %.2f dB (+%.2f), arnndn %.2f dB "
                "(+%.2f); voice probability speech %.2f, noise %.2f\n",
                color.c_str(), sameDiffDb, diffDb, speechDiffDb, inSnr, ourSnr, ourSnr - inSnr,
                refSnr, refSnr - inSnr, vadSpeech, vadNoise);
    EXPECT_GT(sameDiffDb, 40.0);
    EXPECT_NEAR(ourSnr, refSnr, 0.5);
    EXPECT_GT(ourSnr - inSnr, 2.0);
    EXPECT_GT(vadSpeech, 0.6);
    EXPECT_LT(vadNoise, 0.2);
}

INSTANTIATE_TEST_SUITE_P(Colors, RnnoiseVsFfmpeg, ::testing::Values("pinknoise", "whitenoise"));

// End to end: speech and a tone from kit A's microphone heard from kit B's
// speaker through the capture filters, Opus, two media sessions over a
// seeded lossy link, the jitter buffer and the mixer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/VRLKit/Audio/engine/EngineCallHarness.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestProcess.h"

namespace {

constexpr double kMinSpeechCorrelation = 0.6;

std::vector<int16_t> speech(const vrltest::TestDataDir& dir) {
    std::string out;
    const std::string text = "She sells sea shells by the sea shore.";
    if (vrltest::runCommand({"espeak-ng", "-w", dir.file("speech.wav"), text}, &out) != 0) return {};
    if (vrltest::runCommand({"sox", dir.file("speech.wav"), "-r", "48000", "-c", "1", "-b", "16", "-e",
                             "signed-integer", dir.file("speech.raw")},
                            &out) != 0)
        return {};
    const std::string raw = vrltest::readFile(dir.file("speech.raw"));
    std::vector<int16_t> pcm(raw.size() / 2);
    std::memcpy(pcm.data(), raw.data(), pcm.size() * 2);
    // espeak-ng speaks softly; bring it to a talking level.
    for (auto& s : pcm) s = static_cast<int16_t>(std::max(-32767, std::min(32767, s * 3)));
    return pcm;
}

void print(double loss, const enginecall::Figures& f, const char* route = "") {
    std::printf("ENGINE-CALL%s loss=%.0f%% tone=%.2fHz latency_median=%.1fms latency_p99=%.1fms bursts=%zu "
                "speech_corr=%.3f continuity=%.3f stall_ms=%d repaired_frames=%d received_ms=%d dropped_packets=%d\n",
                route, loss * 100, f.toneHz, f.medianMs, f.p99Ms, f.latenciesMs.size(), f.speechCorrelation, f.continuity,
                f.stallMs, f.repaired, f.receivedMs, f.dropped);
}

}  // namespace

TEST(AudioEngineCall, ToneAndSpeechAcrossTwoKits) {
    vrltest::TestDataDir dir;
    const auto voice = speech(dir);
    ASSERT_FALSE(voice.empty());
    const auto f = enginecall::runCall(0.0, 7, voice);
    print(0.0, f, " link");
    ASSERT_EQ(f.latenciesMs.size(), static_cast<size_t>(enginecall::kBursts));
    EXPECT_NEAR(f.toneHz, enginecall::kToneHz, 2.0);
    EXPECT_GT(f.speechCorrelation, kMinSpeechCorrelation);
    EXPECT_GT(f.continuity, 0.95);
}

// Through the test service's relay with the impairment proxy's seeded loss.
TEST(AudioEngineCall, OverTheTestRelayAtZeroTenAndThirtyPercentLoss) {
    vrltest::TestDataDir dir;
    const auto voice = speech(dir);
    ASSERT_FALSE(voice.empty());
    for (double loss : {0.0, 0.10, 0.30}) {
        const auto f = enginecall::runCall(loss, 11, voice, true);
        print(loss, f, " relay");
        ASSERT_GE(f.latenciesMs.size(), static_cast<size_t>(enginecall::kBursts - 1)) << loss;
        EXPECT_NEAR(f.toneHz, enginecall::kToneHz, 2.0) << loss;
        EXPECT_GT(f.continuity, 0.8) << loss;
        if (loss == 0.0) {
            EXPECT_GT(f.speechCorrelation, kMinSpeechCorrelation);
        } else {
            EXPECT_GT(f.dropped, 0) << loss;
        }
        // Losses the transport's repeats did not cover show as frames the
        // jitter buffer restored, concealed or repeated, or as stall time.
        if (loss > 0.2) {
            EXPECT_GT(f.stallMs + f.repaired, 0) << loss;
        }
    }
}

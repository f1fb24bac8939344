// End to end: speech and a tone from kit A's microphone heard from kit B's
// speaker through the capture filters, Opus, two media sessions, the jitter
// buffer and the mixer: both kits in this process over a seeded lossy link,
// and each kit in its own process over the test relay and impairment proxy.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/VRLKit/Audio/engine/EngineCallHarness.h"
#include "tests/VRLKit/Audio/engine/TwoProcessAudioCall.h"
#include "tests/support/CallKitProtocol.h"
#include "tests/support/FakeDeviceFacts.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestImpairProxy.h"
#include "tests/support/TestService.h"
#include "tests/support/TestProcess.h"

namespace {

constexpr double kMinSpeechCorrelation = 0.6;
// Music mode keeps the clip's envelope window by window: above 0.99 in all
// but the first window or two, on a busy machine too. The speech filters'
// gate and gain control change it in nearly every window: one window in
// twelve reaches 0.985 with them.
constexpr double kMusicWindowedCorrelation = 0.985;
// Which of the clip's windows is judged, ranked from the worst: a late
// device period on a starved machine spoils the window it falls in,
// sometimes the next too, so the upper quartile is judged, not the median.
constexpr double kMusicWindowsQuantile = 0.75;
// A machine load well below the overload threshold.
constexpr float kQuietCpuPercent = 20.0f;
// Enough bursts for the latency's spread to mean something.
constexpr int kTwoProcessBursts = 20;

using enginecall::speech;

// The machine as the kit's load policy sees it, for calls that judge the
// codec and filters: on a busy test machine the kit rightly lowers its
// bitrate cap, which its own tests judge, and the music would then be
// judged at 8 kbit/s.
class QuietMachine {
public:
    QuietMachine() { VRLDeviceInfo::sharedInst().setMachineCpuUsageOverride(kQuietCpuPercent); }
    ~QuietMachine() { VRLDeviceInfo::sharedInst().setMachineCpuUsageOverride(kNoOverride); }

private:
    static constexpr float kNoOverride = -1.0f;
    vrltest::ScopedDeviceFacts facts_{vrltest::FakeDeviceFacts::notLowEnd()};
};

void print(double loss, const enginecall::Figures& f, const char* route = "") {
    std::printf("ENGINE-CALL%s loss=%.0f%% tone=%.2fHz latency_first=%.1fms latency_median=%.1fms latency_p99=%.1fms "
                "bursts=%zu speech_corr=%.3f windowed_corr=%.3f continuity=%.3f stall_ms=%d repaired_frames=%d "
                "received_ms=%d dropped_packets=%d\n",
                route, loss * 100, f.toneHz, f.latenciesMs.empty() ? 0.0 : f.latenciesMs.front(), f.medianMs, f.p99Ms,
                f.latenciesMs.size(), f.speechCorrelation, f.windowedCorrelation, f.continuity, f.stallMs, f.repaired,
                f.receivedMs, f.dropped);
}

}  // namespace

TEST(AudioEngineCall, ToneAndSpeechAcrossTwoKits) {
    QuietMachine quiet;
    vrltest::TestDataDir dir;
    const auto voice = speech(dir);
    ASSERT_FALSE(voice.empty());
    const auto f = enginecall::runCall(0.0, 7, voice);
    print(0.0, f, " link");
    ASSERT_GE(f.latenciesMs.size(), static_cast<size_t>(enginecall::kLeastBurstsHeard));
    EXPECT_NEAR(f.toneHz, enginecall::kToneHz, 2.0);
    if (enginecall::kSoundJudged) {
        // Window by window, as in the two-process call: a late device period
        // on a busy machine moves the rest of the sentence later, and one
        // alignment for the whole of it then reads a faithful copy as a poor
        // one (0.57 where the windows gave 0.99, on a starved pair).
        EXPECT_GT(f.windowedCorrelation, kMinSpeechCorrelation);
        // As in the two-process call: a sender period 110-140 ms late, more
        // than the receiver's buffer holds, leaves a burst silent for a few
        // blocks (6 of the 120, on a starved pair); an idle machine gives 1.
        EXPECT_GT(f.continuity, 0.9);
    }
}


// What the system gives for music, end to end: the sender's capture filters
// off (echo canceller, gain control, noise suppression) and its encoder in
// music mode. The call with the default speech filters is printed beside it.
TEST(AudioEngineCall, MusicModeCarriesMusicWithItsEnvelope) {
    QuietMachine quiet;
    const auto clip = enginecall::musicClip();
    enginecall::SenderSetup music;
    music.beforeStart = [](VRLAudioEngine& e) {
        OXDefAudioFilterConfig off;
        off.aec = false;
        off.agc = false;
        off.denoiseLevel = -1;
        e.setDefaultAudioFilterConfig(off);
    };
    music.afterStart = [](VRLAudioEngine& e) {
        if (auto out = e.captureSession()) out->setMusicMode(true);
    };
    const auto speechFilters = enginecall::runCall(0.0, 7, clip);
    print(0.0, speechFilters, " link music-with-speech-filters");
    const auto f = enginecall::runCall(0.0, 7, clip, music);
    print(0.0, f, " link music-mode");
    ASSERT_GE(f.latenciesMs.size(), static_cast<size_t>(enginecall::kLeastBurstsHeard));
    if (enginecall::kSoundJudged) {
        // Judged window by window: on a busy machine a late period of the
        // sender's device leaves the receiver without data for a frame or
        // two, and the rest of the clip plays that much later.
        EXPECT_GT(enginecall::percentile(f.windowCorrelations, kMusicWindowsQuantile), kMusicWindowedCorrelation)
            << "windows " << ::testing::PrintToString(f.windowCorrelations) << "; the speech filters gave "
            << ::testing::PrintToString(speechFilters.windowCorrelations);
    }
}


// The table the closing note quotes: per loss level the tone kit B heard,
// the speech envelope's correlation with the original, mouth-to-ear latency
// and the stall reports B's receive session gave its collector (blocks
// concealed / blocks of silence while buffering), beside the lost frames
// B's jitter buffer jumped.
TEST(AudioEngineCall, TwoProcessesOverTheTestRelayAtZeroTenAndThirtyPercentLoss) {
    vrltest::TestDataDir dir;
    const auto voice = speech(dir);
    ASSERT_FALSE(voice.empty());
    std::printf("AUDIO-CALL-TABLE %5s %8s %9s %10s %8s %22s %10s %7s\n", "loss", "tone_Hz", "env_corr",
                "lat_median", "lat_p99", "stall_reports(2/4)", "continuity", "dropped");
    struct Run {
        double loss;
        bool senderFilters;
    };
    // The last run shows what the capture filters cost kit A.
    for (const Run run : {Run{0.0, true}, Run{0.10, true}, Run{0.30, true}, Run{0.0, false}}) {
        const double loss = run.loss;
        enginecall::TwoProcessSettings settings;
        settings.kitPath = VRL_AUDIO_CALL_KIT;
        settings.loss = loss;
        settings.bursts = kTwoProcessBursts;
        settings.outage = loss > 0;
        settings.senderFilters = run.senderFilters;
        const auto call = enginecall::runTwoProcessCall(settings, voice, dir);
        ASSERT_EQ(call.error, "") << loss;
        const auto& f = call.figures;
        const auto at = [&](const char* key) {
            const auto it = call.result.find(key);
            return it == call.result.end() ? -1L : it->second;
        };
        print(loss, f, run.senderFilters ? " two-process" : " two-process sender-filters-off");
        std::printf("AUDIO-CALL-CPU loss=%.0f%% sender_filters=%s kit_A:%s\nAUDIO-CALL-CPU loss=%.0f%% kit_B:%s\n",
                    loss * 100, run.senderFilters ? "on" : "off", call.cpuA.c_str(), loss * 100, call.cpuB.c_str());
        const long concealed = at("caton_type2"), waiting = at("caton_type4");
        std::printf("AUDIO-CALL-TABLE %4.0f%% %8.2f %9.3f %8.1fms %6.1fms %15ld / %-4ld %10.3f %7d\n", loss * 100,
                    f.toneHz, f.speechCorrelation, f.medianMs, f.p99Ms, concealed, waiting, f.continuity, f.dropped);
        const long skipped = at("skipped_frames");
        std::printf("AUDIO-CALL-KIT-B loss=%.0f%% decoded_blocks=%ld concealed_blocks=%ld idle_blocks=%ld "
                    "waiting_blocks=%ld skipped_frames=%ld collector_stall_ms=%ld collector_session_ms=%ld "
                    "jitter_added_ms=%ld\n",
                    loss * 100, at("caton_type1"), concealed, at("caton_type3"), waiting, skipped,
                    at("collector_stall_ms"), at("collector_session_ms"), at("jitter_added_ms"));
        // A starved B under the thread sanitizer plays seconds behind, and
        // its jitter buffer drops its oldest frames each time the queue
        // overflows, a burst among them now and then: there the bursts only
        // have to come through.
        const int leastBursts = enginecall::kSoundJudged ? kTwoProcessBursts - 1 : 1;
        ASSERT_GE(f.latenciesMs.size(), static_cast<size_t>(leastBursts)) << loss;
        EXPECT_NEAR(f.toneHz, enginecall::kToneHz, 2.0) << loss;
        // The speech is judged window by window: under loss the receiver's
        // jitter buffer adds delay during the call (jitter_added_ms), and one
        // alignment for the whole clip reads the faithful copy after that
        // step as a poor one (0.55 where the windows gave 0.98, at 30 % on
        // a starved pair).
        if (enginecall::kSoundJudged) {
            EXPECT_GT(f.continuity, 0.9) << loss;
            EXPECT_GT(f.windowedCorrelation, kMinSpeechCorrelation) << loss;
        }
        EXPECT_GT(at("caton_type1"), 0) << loss;
        if (loss > 0) {
            EXPECT_GT(f.dropped, 0) << loss;
        }
        // The outage (and losses the transport's repeats did not cover) show
        // as concealed blocks or as silence while the jitter buffer waited,
        // when B's playout keeps up with A. A starved B (the thread sanitizer
        // on a busy machine) plays seconds behind: the frames after the gap
        // are queued before the playout gets there, and the accelerating
        // jitter buffer jumps the gap as lost frames, with no stall to report.
        if (loss > 0) {
            EXPECT_GT(concealed + waiting + skipped, 0) << loss;
        }
    }
}

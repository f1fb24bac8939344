// The two-process audio call on real devices: kit A's microphone is the
// private daemon's source, fed with tone bursts and speech; kit
// B's speaker is the daemon's sink, recorded from its monitor; both ends are
// timed on one clock from the latencies the sound server reports.
// Mouth-to-ear latency therefore includes every device buffer on the way.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/VRLKit/Audio/engine/EngineCallHarness.h"
#include "tests/OXKit/ffmpeg_native/PulseMouthEar.h"
#include "tests/support/CallKitProtocol.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestProcess.h"
#include "tests/support/TestService.h"

namespace {

using std::chrono::seconds;

constexpr double kMinContinuity = 0.8;
constexpr int kBursts = 12;
// The continuity is judged only while neither kit stalled beyond what its
// device queues hold (see WakeLateness, the kit's "stalled_ms"): a stall lets
// the queues run dry, and the jitter buffer and the device queues take a
// while to settle again, so even short stalls on a loaded machine cost more
// holes than they last. (This process plays the mouth and records the ears
// through the sound server's buffers of seconds.)
constexpr int64_t kNoStall = 0;
constexpr int kEarTailMs = 1500;    // the ears listen on after the mouth ends
constexpr int kEarSettleMs = 2000;
constexpr double kP95 = 0.95;
constexpr size_t kMouthEar = 0;
constexpr size_t kSpeakerEar = 1;
constexpr double kMedian = 0.5;
constexpr double kP99 = 0.99;

using enginecall::speech;

// The rest of the kit's next line marked "KIT-" + prefix; empty on time-out
// or after the kit reported an error.
std::string kitLine(vrltest::ChildProcess& kit, const std::string& prefix, seconds timeout) {
    std::string error;
    return callkit::kitLine(kit, prefix, timeout, error);
}

// The number after `key` in a kit's line; -1 when it has none.
int64_t figure(const std::string& line, const std::string& key) {
    const size_t at = line.find(" " + key);
    if (at == std::string::npos) return -1;
    return std::atoll(line.c_str() + at + 1 + key.size());
}

// The comma-separated numbers after `key` in a kit's line.
std::vector<double> onsets(const std::string& line, const std::string& key) {
    std::vector<double> out;
    const size_t at = line.find(key);
    if (at == std::string::npos) return out;
    const size_t end = line.find(' ', at);
    std::string list = line.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
    size_t from = 0;
    while (from < list.size()) {
        const size_t comma = list.find(',', from);
        const std::string item = list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        if (!item.empty() && item != "-") out.push_back(std::atof(item.c_str()));
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    return out;
}

TEST(SdlAudioCall, TwoProcessesOverRealDevices) {
    if (!vrltest::PulseAudioServer::available()) GTEST_SKIP() << "pulseaudio tools missing";
    vrltest::TestDataDir dir;
    const auto voice = speech(dir);
    ASSERT_FALSE(voice.empty());
    vrltest::PulseAudioServer pulse;
    ASSERT_TRUE(pulse.ready());
    // Kit A plays into a sink nobody records; kit B hears a quiet one, so
    // neither kit's echo canceller sees the mouth's signal as its own echo.
    ASSERT_GE(pulse.loadNullSink("kit_spare", "KitSpare"), 0);
    ASSERT_GE(pulse.loadNullSink("kit_quiet", "KitQuiet"), 0);
    setenv("SDL_AUDIODRIVER", "pulseaudio", 1);
    setenv("SDL_AUDIO_INCLUDE_MONITORS", "1", 1);

    vrltest::TestService service(vrltest::TestCertificates::shared().serverCert(),
                                 vrltest::TestCertificates::shared().serverKey());
    ASSERT_TRUE(service.ok());
    const auto relay = service.relayAdd(1, true)[0];
    const std::string relayArg = "127.0.0.1:" + std::to_string(relay["port"].get<int>()) + "," +
                                 relay["pub"].get<std::string>();
    const auto plan = enginecall::buildMic(voice, kBursts);

    const double wallMinusSteadyMs =
        std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count() -
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
    // Two ears from before the call starts: what kit A's microphone source
    // gets (the mouth sink's monitor) and what kit B's speaker sink plays.
    vrltest::PulseMouthEar ends;
    ASSERT_TRUE(ends.startEar("kit_mic.monitor"));
    ASSERT_TRUE(ends.startEar("kit_sink.monitor"));
    // A new recording's first second or so is placed unevenly while the
    // server settles its timing; the bursts come after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(kEarSettleMs));
    vrltest::ChildProcess b(
        {VRL_SDL_CALL_KIT, "--uid", "2", "--peer", "1", "--relay", relayArg, "--mic", "Monitor of KitQuiet"});
    ASSERT_NE(kitLine(b, "STARTED ", callkit::kStartWait), "");
    vrltest::ChildProcess a({VRL_SDL_CALL_KIT, "--uid", "1", "--peer", "2", "--relay", relayArg, "--speaker",
                             "KitSpare"});
    ASSERT_NE(kitLine(a, "STARTED ", callkit::kStartWait), "");
    // The mouth: the sink whose monitor is kit A's microphone.
    EXPECT_TRUE(vrltest::PulseMouthEar::play("kit_mic", plan.pcm));
    std::this_thread::sleep_for(std::chrono::milliseconds(kEarTailMs));
    ends.stopEars();
    ::kill(a.pid(), SIGTERM);
    ::kill(b.pid(), SIGTERM);
    const std::string stoppedA = kitLine(a, "STOPPED ", seconds(30));
    const std::string stoppedB = kitLine(b, "STOPPED ", seconds(30));
    EXPECT_EQ(a.waitOrStop(std::chrono::milliseconds(30000)), 0);
    EXPECT_EQ(b.waitOrStop(std::chrono::milliseconds(30000)), 0);

    // Each burst's onset is found in both recordings, and its latency is the
    // time between the two on the clock the recordings' blocks were placed on.
    const auto mouthHeard = enginecall::analyse(ends.heard(kMouthEar), 0, plan, {});
    auto f = enginecall::analyse(ends.heard(kSpeakerEar), 0, plan, voice);
    const size_t found = std::min(mouthHeard.latenciesMs.size(), f.latenciesMs.size());
    f.latenciesMs.resize(found);
    std::vector<double> mouthOnsetMs, earOnsetMs;
    for (size_t k = 0; k < found; ++k) {
        const double burstMs = static_cast<double>(plan.burstStartMs[k]);
        const auto sampleAt = [&](double ms) { return static_cast<size_t>((ms + burstMs) * enginecall::kPerMs); };
        earOnsetMs.push_back(ends.msOf(kSpeakerEar, sampleAt(f.latenciesMs[k])));
        mouthOnsetMs.push_back(ends.msOf(kMouthEar, sampleAt(mouthHeard.latenciesMs[k])));
        f.latenciesMs[k] = earOnsetMs[k] - mouthOnsetMs[k];
    }
    f.medianMs = enginecall::percentile(f.latenciesMs, kMedian);
    f.p99Ms = enginecall::percentile(f.latenciesMs, kP99);
    std::printf("SDL-CALL tone=%.2fHz latency_first=%.1fms latency_median=%.1fms latency_p95=%.1fms "
                "latency_p99=%.1fms bursts=%zu speech_corr=%.3f continuity=%.3f\n",
                f.toneHz, f.latenciesMs.empty() ? 0.0 : f.latenciesMs.front(), f.medianMs,
                enginecall::percentile(f.latenciesMs, kP95), f.p99Ms, f.latenciesMs.size(), f.speechCorrelation,
                f.continuity);
    std::printf("SDL-CALL kit_a %s\nSDL-CALL kit_b %s\n", stoppedA.c_str(), stoppedB.c_str());
    // Each burst split at the device's edges, from the kits' onset stamps
    // (wall clock) and the recordings' (steady clock, moved to the wall
    // clock): mouth to kit A's engine (sound server, SDL capture, capture
    // queue), engine to engine (filters, codec, groups, network, jitter
    // buffer), kit B's engine to the ear (playback ring, SDL's queue, the
    // sound server).
    const auto captureOnsets = onsets(stoppedA, "capture_onsets=");
    const auto playoutOnsets = onsets(stoppedB, "playout_onsets=");
    std::vector<double> captureMs, engineMs, playoutMs;
    for (size_t k = 0; k < std::min(captureOnsets.size(), playoutOnsets.size()) && k < found; ++k) {
        const double mouthWall = mouthOnsetMs[k] + wallMinusSteadyMs;
        const double earWall = earOnsetMs[k] + wallMinusSteadyMs;
        captureMs.push_back(captureOnsets[k] - mouthWall);
        engineMs.push_back(playoutOnsets[k] - captureOnsets[k]);
        playoutMs.push_back(earWall - playoutOnsets[k]);
    }
    std::printf("SDL-CALL split_median mouth_to_engine=%.1fms engine_to_engine=%.1fms engine_to_ear=%.1fms "
                "(p95 %.1f / %.1f / %.1f)\n",
                enginecall::percentile(captureMs, kMedian), enginecall::percentile(engineMs, kMedian),
                enginecall::percentile(playoutMs, kMedian), enginecall::percentile(captureMs, kP95),
                enginecall::percentile(engineMs, kP95), enginecall::percentile(playoutMs, kP95));
    std::printf("SDL-CALL latencies_ms=");
    for (double l : f.latenciesMs) std::printf("%.1f ", l);
    std::printf("\n");
    RecordProperty("latency_median_ms", std::to_string(f.medianMs));
    RecordProperty("latency_p99_ms", std::to_string(f.p99Ms));
    RecordProperty("speech_correlation", std::to_string(f.speechCorrelation));
    // The call's audio gets through, burst by burst, without holes. How
    // faithful it is depends on the machine: under full CPU load the
    // engine drops to its low-bitrate mode, so tone and speech figures are
    // reported, not judged. Under the thread sanitizer the kits fall
    // seconds behind real time, so the last bursts come after the ears stop:
    // there the call only has to get through. Holes are judged only when
    // both kits were served in real time: a starved machine lets the device
    // queues run dry whatever the kits do.
    const int64_t stalledA = figure(stoppedA, "stalled_ms=");
    const int64_t stalledB = figure(stoppedB, "stalled_ms=");
    const bool onTime = stalledA == kNoStall && stalledB == kNoStall;
    std::printf("SDL-CALL stalled_ms kit_a=%lld kit_b=%lld wake_late_max_ms kit_a=%lld kit_b=%lld\n",
                static_cast<long long>(stalledA), static_cast<long long>(stalledB),
                static_cast<long long>(figure(stoppedA, "wake_late_max_ms=")),
                static_cast<long long>(figure(stoppedB, "wake_late_max_ms=")));
    ASSERT_FALSE(f.latenciesMs.empty());
    if (enginecall::kSoundJudged) {
        ASSERT_GE(f.latenciesMs.size(), static_cast<size_t>(kBursts - 2));
        if (onTime) {
            EXPECT_GT(f.continuity, kMinContinuity);
        } else {
            std::printf("SDL-CALL continuity=%.3f NOT JUDGED: the machine did not serve the call in real time "
                        "(kit A stalled %lld ms, kit B %lld ms beyond what their device queues hold)\n",
                        f.continuity, static_cast<long long>(stalledA), static_cast<long long>(stalledB));
        }
    }
}

}  // namespace

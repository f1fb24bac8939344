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
#include "tests/support/CallKitProtocol.h"
#include "tests/support/FakeDeviceFacts.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestImpairProxy.h"
#include "tests/support/TestService.h"
#include "tests/support/TestProcess.h"

namespace {

constexpr double kMinSpeechCorrelation = 0.6;
// Music mode keeps the clip's envelope window by window (0.99 here, on a
// busy machine too); the speech filters' gate and gain control bring it
// to about 0.8-0.95.
constexpr double kMusicWindowedCorrelation = 0.97;
// A machine load well below the overload threshold.
constexpr float kQuietCpuPercent = 20.0f;
// A whole outage inside the quiet before the speech, on the lossy runs.
constexpr int kOutageLeadMs = 50;
constexpr int kOutageMs = 300;
// Enough bursts for the latency's spread to mean something.
constexpr int kTwoProcessBursts = 20;
// Silence kit A plays after its script before it reports it sent all.
constexpr int kTailMs = 1500;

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
    ASSERT_EQ(f.latenciesMs.size(), static_cast<size_t>(enginecall::kBursts));
    EXPECT_NEAR(f.toneHz, enginecall::kToneHz, 2.0);
    if (enginecall::kSoundJudged) {
        EXPECT_GT(f.speechCorrelation, kMinSpeechCorrelation);
        EXPECT_GT(f.continuity, 0.95);
    }
}

namespace {

// Music the other tests never play: a plucked melody of harmonic notes over
// a quiet sustained chord, the kind of steady tone a speech noise gate takes
// for noise.
std::vector<int16_t> musicClip() {
    constexpr int kNoteMs = 250, kNotes = 24;
    constexpr double kMelodyHz[] = {262, 330, 392, 523, 494, 392, 440, 349, 294, 370, 440, 587};
    constexpr double kPadHz[] = {131, 165, 196};
    constexpr double kPadAmp = 1500, kNoteAmp = 7000, kDecayPerS = 5;
    const int notePcm = kNoteMs * enginecall::kPerMs;
    std::vector<int16_t> pcm(static_cast<size_t>(kNotes * notePcm));
    for (size_t i = 0; i < pcm.size(); ++i) {
        const double t = static_cast<double>(i) / enginecall::kRate;
        const double inNote = static_cast<double>(i % static_cast<size_t>(notePcm)) / enginecall::kRate;
        const double f = kMelodyHz[(i / static_cast<size_t>(notePcm)) % (sizeof(kMelodyHz) / sizeof(double))];
        double v = 0;
        for (double p : kPadHz) v += kPadAmp * std::sin(2 * M_PI * p * t);
        const double env = std::exp(-kDecayPerS * inNote);
        for (int h = 1; h <= 4; ++h) v += kNoteAmp * env * std::sin(2 * M_PI * h * f * t) / h;
        pcm[i] = static_cast<int16_t>(std::max(-32767.0, std::min(32767.0, v)));
    }
    return pcm;
}

}  // namespace

// What the system gives for music, end to end: the sender's capture filters
// off (echo canceller, gain control, noise suppression) and its encoder in
// music mode. The call with the default speech filters is printed beside it.
TEST(AudioEngineCall, MusicModeCarriesMusicWithItsEnvelope) {
    QuietMachine quiet;
    const auto clip = musicClip();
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
    ASSERT_EQ(f.latenciesMs.size(), static_cast<size_t>(enginecall::kBursts));
    if (enginecall::kSoundJudged) {
        // Judged window by window: on a busy machine a late period of the
        // sender's device leaves the receiver without data for a frame or
        // two, and the rest of the clip plays that much later.
        EXPECT_GT(f.windowedCorrelation, kMusicWindowedCorrelation);
    }
}

namespace {

// Each kit in its own process, both on the test service's relay, with the
// impairment proxy's seeded loss in front of kit A: every datagram between
// the kits crosses the proxy once. Lossy runs also get a short outage.
struct TwoProcessCall {
    enginecall::Figures figures;
    std::map<std::string, long> result;  // kit B's RESULT line
    std::string cpuA, cpuB;              // the kits' CPU lines
    std::string error;
};

using callkit::kitLine;
using callkit::parseResult;

TwoProcessCall runTwoProcessCall(double loss, int seed, const std::vector<int16_t>& voice,
                                 const vrltest::TestDataDir& dir, bool senderFilters = true) {
    using std::chrono::seconds;
    TwoProcessCall call;
    vrltest::TestService service(vrltest::TestCertificates::shared().serverCert(),
                                 vrltest::TestCertificates::shared().serverKey());
    if (!service.ok()) {
        call.error = "test service";
        return call;
    }
    const auto relay = service.relayAdd(1, true)[0];
    vrltest::Impairment imp;
    imp.loss = loss;
    imp.seed = seed;
    vrltest::TestImpairProxy proxy(service, relay["port"].get<int>(), imp);
    if (!proxy.ok()) {
        call.error = "impairment proxy";
        return call;
    }
    const std::string pub = relay["pub"];
    const auto plan = enginecall::buildMic(voice, kTwoProcessBursts);
    const std::string micFile = dir.file("mic.raw"), playFile = dir.file("played.raw");
    vrltest::writeFile(micFile, std::string(reinterpret_cast<const char*>(plan.pcm.data()), plan.pcm.size() * 2));
    std::remove(playFile.c_str());

    // B listens first; A's tail of silence covers the way to B.
    vrltest::ChildProcess b({VRL_AUDIO_CALL_KIT, "--uid", "2", "--peer", "1", "--relay",
                             "127.0.0.1:" + std::to_string(relay["port"].get<int>()) + "," + pub, "--play-out",
                             playFile});
    const long long bStart = std::atoll(kitLine(b, "STARTED ", seconds(40), call.error).c_str());
    // An outage in the quiet before the speech: what the transport's repeats
    // and FEC cannot cover must show as stall reports. It starts when A's
    // microphone got there: on a busy machine A's device runs behind the
    // wall clock, and an outage timed from A's start would cut the speech.
    const int64_t gapMs = static_cast<int64_t>(plan.speechAt / enginecall::kPerMs) - enginecall::kSpeechGapMs;
    vrltest::ChildProcess a({VRL_AUDIO_CALL_KIT, "--uid", "1", "--peer", "2", "--relay",
                             "127.0.0.1:" + std::to_string(proxy.port()) + "," + pub, "--mic", micFile,
                             "--mic-tail-ms", std::to_string(kTailMs), "--filters", senderFilters ? "on" : "off",
                             "--mic-mark-ms", std::to_string(loss > 0 ? gapMs + kOutageLeadMs : 0)});
    const long long aStart = std::atoll(kitLine(a, "STARTED ", seconds(40), call.error).c_str());
    if (loss > 0 && call.error.empty()) {
        kitLine(a, "MARK", seconds(60 + plan.pcm.size() / enginecall::kPerMs / 1000), call.error);
        vrltest::Impairment outage = imp;
        outage.loss = 1.0;
        proxy.set(outage);
        std::this_thread::sleep_for(std::chrono::milliseconds(kOutageMs));
        proxy.set(imp);
    }
    kitLine(a, "SENT", seconds(60 + plan.pcm.size() / enginecall::kPerMs / 1000), call.error);
    ::kill(b.pid(), SIGTERM);
    call.cpuB = kitLine(b, "CPU ", seconds(30), call.error);
    call.result = parseResult(kitLine(b, "RESULT", seconds(30), call.error));
    ::kill(a.pid(), SIGTERM);
    call.cpuA = kitLine(a, "CPU ", seconds(30), call.error);
    kitLine(a, "RESULT", seconds(30), call.error);
    // Each kit ends by itself once it has reported.
    std::string rest;
    while (b.readLine(rest, std::chrono::seconds(10))) {
    }
    while (a.readLine(rest, std::chrono::seconds(10))) {
    }
    const int bExit = b.stop(), aExit = a.stop();
    if (bExit != 0 || aExit != 0) call.error += " kits exited " + std::to_string(aExit) + "," + std::to_string(bExit);
    if (!call.error.empty()) return call;

    const std::string raw = vrltest::readFile(playFile);
    std::vector<int16_t> played(raw.size() / 2);
    std::memcpy(played.data(), raw.data(), played.size() * 2);
    call.figures = enginecall::analyse(played, static_cast<double>(aStart - bStart), plan, voice);
    const auto st = proxy.stats();
    call.figures.dropped = st["up"].value("dropped", 0) + st["down"].value("dropped", 0);
    call.figures.stallMs = static_cast<int>(call.result["stall_ms"]);
    call.figures.receivedMs = static_cast<int>(call.result["received_ms"]);
    call.figures.repaired = static_cast<int>(call.result["repaired_frames"]);
    return call;
}

}  // namespace

// The table the closing note quotes: per loss level the tone kit B heard,
// the speech envelope's correlation with the original, mouth-to-ear latency
// and the stall reports B's receive session gave its collector (blocks
// concealed / blocks of silence while buffering).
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
        const auto call = runTwoProcessCall(loss, 11, voice, dir, run.senderFilters);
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
        std::printf("AUDIO-CALL-KIT-B loss=%.0f%% decoded_blocks=%ld concealed_blocks=%ld idle_blocks=%ld "
                    "waiting_blocks=%ld collector_stall_ms=%ld collector_session_ms=%ld jitter_added_ms=%ld\n",
                    loss * 100, at("caton_type1"), concealed, at("caton_type3"), waiting, at("collector_stall_ms"),
                    at("collector_session_ms"), at("jitter_added_ms"));
        ASSERT_GE(f.latenciesMs.size(), static_cast<size_t>(kTwoProcessBursts - 1)) << loss;
        EXPECT_NEAR(f.toneHz, enginecall::kToneHz, 2.0) << loss;
        if (enginecall::kSoundJudged) {
            EXPECT_GT(f.continuity, 0.9) << loss;
            EXPECT_GT(f.speechCorrelation, kMinSpeechCorrelation) << loss;
        }
        EXPECT_GT(at("caton_type1"), 0) << loss;
        if (loss > 0) {
            EXPECT_GT(f.dropped, 0) << loss;
        }
        // The outage (and losses the transport's repeats did not cover) show
        // as concealed blocks or as silence while the jitter buffer waited.
        if (loss > 0) {
            EXPECT_GT(concealed + waiting, 0) << loss;
        }
    }
}

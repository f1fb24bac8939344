// The SDL back-end against a private PulseAudio daemon, with paplay and
// parecord as the outside ends.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/OXKit/ffmpeg_native/SdlAudioTestKit.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/SanitizerScale.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestProcess.h"
#include "tests/support/TestWait.h"

namespace {

using namespace vrltest;

constexpr double kToneHz = 1000.0;
constexpr double kToneAmplitude = 8000.0;

std::vector<int16_t> readSamples(const std::string& path, size_t skipBytes = 0) {
    const std::string bytes = readFile(path);
    if (bytes.size() <= skipBytes) return {};
    std::vector<int16_t> out((bytes.size() - skipBytes) / 2);
    std::memcpy(out.data(), bytes.data() + skipBytes, out.size() * 2);
    return out;
}

// The part of `x` after its leading silence, at most `n` samples.
std::vector<int16_t> afterSilence(const std::vector<int16_t>& x, size_t n, int16_t level = 500) {
    auto it = std::find_if(x.begin(), x.end(), [&](int16_t v) { return v > level || v < -level; });
    // Skip the first 100 ms of sound too: the sink ramps the stream in.
    const size_t from = std::min(x.size(), static_cast<size_t>(it - x.begin()) + kRate / 10);
    return std::vector<int16_t>(x.begin() + from, x.begin() + std::min(x.size(), from + n));
}

// The level of each 10 ms block of `x` that holds sound (above `floor`), in
// order: a block of a 1 kHz tone at 48 kHz holds whole periods, so each
// block's level is the tone's.
std::vector<double> soundingBlockLevels(const std::vector<int16_t>& x, double floor) {
    constexpr size_t kBlock = kRate / 100;
    std::vector<double> out;
    for (size_t i = 0; i + kBlock <= x.size(); i += kBlock) {
        const double level = rms(std::vector<int16_t>(x.begin() + long(i), x.begin() + long(i + kBlock)));
        if (level > floor) out.push_back(level);
    }
    return out;
}

class SdlPulseAudio : public testing::Test {
protected:
    void SetUp() override {
        if (!PulseAudioServer::available()) GTEST_SKIP() << "pulseaudio tools missing";
        server = std::make_unique<PulseAudioServer>();
        ASSERT_TRUE(server->ready());
        // A sink the kit opens by name, for the removal case.
        spareModule = server->loadNullSink("kit_spare", "KitSpare");
        ASSERT_GE(spareModule, 0);
        sdl = std::make_unique<ScopedSdlAudio>("pulseaudio");
        ASSERT_TRUE(sdl->ok());
        manager = defaultDevices(PulseAudioServer::kSourceDescription, PulseAudioServer::kSinkDescription);
    }
    void TearDown() override {
        sdl.reset();
        server.reset();
    }

    // parecord of `source` into `file`, raw 48 kHz mono 16-bit.
    ChildProcess record(const std::string& source, const std::string& file) {
        return ChildProcess({"parecord", "--raw", "--device=" + source, "--rate=48000", "--channels=1",
                             "--format=s16le", "--latency-msec=20", file});
    }

    TestDataDir dir;
    std::unique_ptr<PulseAudioServer> server;
    std::unique_ptr<ScopedSdlAudio> sdl;
    std::shared_ptr<FakeDeviceManager> manager;
    int spareModule = -1;
};

TEST_F(SdlPulseAudio, ToneThePlayoutCarriesIsRecoveredFromTheSinkMonitor) {
    EngineStandIn engine;
    engine.setSignal([](int16_t* out, size_t n, uint64_t at) {
        const auto s = sineWave(n, kToneHz, kToneAmplitude, at);
        std::copy(s.begin(), s.end(), out);
    });
    SdlDeviceRecord dev(manager);
    engine.install(dev.record());
    ASSERT_TRUE(dev.table().Create(dev.record(), kRate));
    ChildProcess rec = record("kit_sink.monitor", dir.file("out.raw"));
    dev.table().Start(dev.record(), &engine);
    // Four seconds of playout, counted by the engine's own clock; the
    // device's buffers hold back part of it.
    ASSERT_TRUE(vrl::test::waitUntil([&] { return engine.played() >= uint64_t(kRate) * 4; },
                                     std::chrono::milliseconds(15000)));
    rec.stop();
    dev.table().Stop(dev.record());
    const auto recording = readSamples(dir.file("out.raw"));
    const auto tone = afterSilence(recording, kRate * 3 / 2);
    ASSERT_GE(tone.size(), size_t(kRate));
    const double hz = medianCrossingHz(tone, kRate);
    EXPECT_NEAR(hz, kToneHz, 2.0);
    // The level is read where the tone sounds, block by block: on a starved
    // machine the request thread can miss its turn for seconds, and the
    // device then resyncs and drops its queues, so the sink plays silence
    // for a while (-14 dB over a window that held such a gap).
    const double toneRms = kToneAmplitude / std::sqrt(2.0);
    const auto levels = soundingBlockLevels(afterSilence(recording, recording.size()), toneRms / 4);
    ASSERT_GE(levels.size(), size_t(100)) << "a second of tone";
    EXPECT_NEAR(20 * std::log10(percentile(levels, 0.5) / toneRms), 0.0, 1.0);
    RecordProperty("recovered_hz", std::to_string(hz));
    const auto g = gaps(engine.requestTimesMs());
    RecordProperty("request_gap_median_ms", std::to_string(percentile(g, 0.5)));
    RecordProperty("request_gap_p99_ms", std::to_string(percentile(g, 0.99)));
}

TEST_F(SdlPulseAudio, ToneFedIntoTheSourceReachesTheCapturePath) {
    ASSERT_EQ(runCommand({"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", dir.file("tone.wav"), "synth", "4",
                          "sine", "440", "vol", "0.25"}),
              0);
    EngineStandIn engine;
    SdlDeviceRecord dev(manager);
    engine.install(dev.record());
    ASSERT_TRUE(dev.table().Create(dev.record(), kRate));
    dev.table().Start(dev.record(), &engine);
    ChildProcess play({"paplay", "--device=kit_mic", dir.file("tone.wav")});
    // Wait for the tone itself, not merely for captured samples.
    ASSERT_TRUE(vrl::test::waitUntil(
        [&] { return afterSilence(engine.captured(), kRate).size() >= size_t(kRate); },
        std::chrono::milliseconds(15000)));
    dev.table().Stop(dev.record());
    play.stop();
    const auto tone = afterSilence(engine.captured(), kRate);
    EXPECT_NEAR(medianCrossingHz(tone, kRate), 440.0, 2.0);
    EXPECT_NEAR(20 * std::log10(rms(tone) / (0.25 * 32767 / std::sqrt(2.0))), 0.0, 1.5);
}

// Bursts fed into the source every 500 ms arrive 500 ms apart: the capture
// path keeps real time and loses nothing on the way.
TEST_F(SdlPulseAudio, CaptureKeepsRealTime) {
    LogCapture log;
    std::vector<int16_t> plan(kRate / 2, 0);
    for (int b = 0; b < 8; ++b) {
        const auto tone = sineWave(kRate / 5, 440.0, 8000.0);
        plan.insert(plan.end(), tone.begin(), tone.end());
        plan.insert(plan.end(), kRate * 3 / 10, 0);
    }
    ASSERT_TRUE(writeFile(dir.file("plan.raw"), std::string(reinterpret_cast<const char*>(plan.data()), plan.size() * 2)));
    EngineStandIn engine;
    SdlDeviceRecord dev(manager);
    engine.install(dev.record());
    ASSERT_TRUE(dev.table().Create(dev.record(), kRate));
    dev.table().Start(dev.record(), &engine);
    ASSERT_TRUE(vrl::test::waitUntil([&] { return engine.capturedSamples() > size_t(kRate) / 2; }));
    ChildProcess play({"paplay", "--raw", "--device=kit_mic", "--rate=48000", "--channels=1", "--format=s16le",
                       dir.file("plan.raw")});
    EXPECT_EQ(play.waitOrStop(std::chrono::milliseconds(20000)), 0);
    const size_t enough = engine.capturedSamples() + kRate / 2;
    ASSERT_TRUE(vrl::test::waitUntil([&] { return engine.capturedSamples() >= enough; }));
    dev.table().Stop(dev.record());
    const auto got = engine.captured();
    std::vector<size_t> onsets;
    size_t quiet = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        if (std::abs(got[i]) > 2000) {
            if (quiet >= size_t(kRate / 10)) onsets.push_back(i);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    ASSERT_EQ(onsets.size(), 8u);
    // A machine so busy that SDL's own capture thread missed its turn (the
    // back-end logs the late callback) may have lost buffers before they
    // reached the back-end; one so busy that playback fell behind capture
    // makes the device resync the two, and it drops its queued buffers then.
    // Either way bursts come closer, never further apart.
    const bool starved = log.contains("SDL callback interval time>80ms") || log.contains("resync audio device");
    for (size_t i = 1; i < onsets.size(); ++i) {
        const double ms = double(onsets[i] - onsets[i - 1]) * 1000.0 / kRate;
        if (starved) {
            EXPECT_LE(ms, 525.0) << i;
        } else {
            EXPECT_NEAR(ms, 500.0, 25.0) << i;
        }
    }
}

// The opened sink goes away mid-call: the device reopens on what the device
// manager then selects, tells the engine, and playout goes on.
TEST_F(SdlPulseAudio, RemovedSinkReopensAndTheCallGoesOn) {
    // Under AddressSanitizer the sound library's own disconnect path (SDL's
    // PulseAudio driver, uninstrumented) leaks and has crashed a thread on its
    // way out; the same reopen driven without a sound server runs clean there
    // (SdlDummyAudio.DeviceRemovalRestartsOnlyForTheOpenedDevice).
    if (kSanitizedBuild) GTEST_SKIP() << "sound server disconnect path is not sanitizer-clean";
    LogCapture log;
    VRLDeviceId spare{"KitSpare", "KitSpare", "9", false, false};
    auto speakers = manager->getSpeakerList();
    speakers.push_back(spare);
    manager->setSpeakers(speakers, spare);
    manager->setFollowDefault(false);
    EngineStandIn engine;
    SdlDeviceRecord dev(manager);
    engine.install(dev.record());
    ASSERT_TRUE(dev.table().Create(dev.record(), kRate));
    dev.table().Start(dev.record(), &engine);
    ASSERT_TRUE(vrl::test::waitUntil([&] { return engine.played() >= uint64_t(kRate) / 2; }));
    // The device manager would now select what remains.
    manager->setSpeakers({speakers[0], speakers[1]}, speakers[0]);
    ASSERT_TRUE(server->unloadModule(spareModule));
    spareModule = -1;
    // The reopen, not one of the resynchronisations a fresh stream may cause.
    ASSERT_TRUE(vrl::test::waitUntil([&] { return log.contains("restart audio device success."); },
                                     std::chrono::milliseconds(10000)));
    EXPECT_TRUE(log.contains("prepare speaker restart on disconnect"));
    ASSERT_TRUE(vrl::test::waitUntil([&] { return dev.table().isRunning(dev.record()); }));
    const uint64_t before = engine.played();
    EXPECT_TRUE(vrl::test::waitUntil([&] { return engine.played() >= before + kRate / 2; }));
    // One reopen, and the engine was told.
    EXPECT_EQ(log.count("restart audio device success."), 1u);
    EXPECT_GE(engine.restarts(), 1);
    dev.table().Stop(dev.record());
}

}  // namespace

/*
 * Runs the Linux system-audio capture against a PulseAudio server started afresh for each fixture
 * test. A capture gets its mode, and in some cases a null sink, before start(); its callback then
 * fills a Collector that the test thread polls under a mutex. Around the runs, pactl shows whether
 * the default sink and the loaded modules are as they should be. Other cases hold the callback or
 * stall the server to see what ending a capture waits for, and two plain tests check the ring
 * buffer and the mixing without a server.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OXKit/ScreenRecorder/platform/linux/MacCaptureAudio.h"
#include "OXKit/ScreenRecorder/screen/event_circle_buffer.h"
#include "VRLKit/DebugConfig/OXDebugConfig.h"
#include "VRLKit/platform/linux/PulseAudioPort.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLDataDirectory.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLThread.h"
#include "tests/support/HeldCallback.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/SealedStorage.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestProcess.h"
#include "tests/support/TestWait.h"
#include "tests/support/ToneFrequency.h"

namespace {

// Samples per second of both the tone played and the mono sound collected; at two bytes a sample,
// one second is 96000 bytes.
constexpr int kRate = 48000;
// A ceiling for slow machines, not a delay: a wait ends as soon as its condition holds.
constexpr auto kWait = std::chrono::seconds(30);

// Collects what the capture hands out.
struct Collector {
    // The callback keeps a pointer to this Collector, so the capture has to be stopped before the
    // Collector goes away.
    void attach(MacCaptureAudio& capture) {
        capture.setOnCapturedCallback([this](char* data, int bytes) {
            std::lock_guard<std::mutex> l(mutex);
            sizes.push_back(bytes);
            const auto* s = reinterpret_cast<const int16_t*>(data);
            // `bytes` counts bytes, not samples: 1920 bytes append 960 samples. They are copied,
            // so later reads do not depend on the capture's buffer.
            samples.insert(samples.end(), s, s + bytes / 2);
        });
    }
    // Samples after the first non-silent one.
    size_t loud() {
        std::lock_guard<std::mutex> l(mutex);
        for (size_t i = 0; i < samples.size(); ++i) {
            // Values within 1000 of zero count as silence. The result includes this sample and
            // everything after it, quiet or not: with 52800 samples and the first loud one at
            // index 4800, it is 48000.
            if (std::abs(samples[i]) > 1000) return samples.size() - i;
        }
        return 0;
    }
    // Guards both vectors against the capture's callback. loud() takes it itself, so calling
    // loud() with it held would deadlock.
    std::mutex mutex;
    std::vector<int> sizes;
    std::vector<int16_t> samples;
};

// The capture's dumps in `dir`, by file name.
std::vector<std::string> DumpsIn(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        // rfind from position 0 is a prefix test. Entries are matched by name alone, so a symbolic
        // link with a dump's name is listed too.
        if (name.rfind("capture_audio_", 0) == 0) out.push_back(name);
    }
    return out;
}

// Asks the server anew at each call. The trailing newline is trimmed so that the name can be
// compared and extended with ".monitor".
std::string DefaultSink(const vrltest::PulseAudioServer& server) {
    std::string out;
    server.pactl({"get-default-sink"}, &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// A substring search over the module list, arguments included, so both "sink_name=share_b" and
// plain "share_b" can match.
bool ModuleLoaded(const vrltest::PulseAudioServer& server, const std::string& needle) {
    std::string out;
    server.pactl({"list", "short", "modules"}, &out);
    return out.find(needle) != std::string::npos;
}

class SystemAudio : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so the bodies can use server_ without
        // a check.
        if (!vrltest::PulseAudioServer::available()) GTEST_SKIP() << "PulseAudio is not installed";
        server_ = std::make_unique<vrltest::PulseAudioServer>();
        ASSERT_TRUE(server_->ready());
        // A fresh client of this test's server.
        PulseAudioPort::installSharedForTesting(nullptr);
    }
    // Also runs after a skip, when server_ is still null and the reset does nothing.
    void TearDown() override { server_.reset(); }

    // A loud 1 kHz tone played into the default sink for `seconds`.
    std::unique_ptr<vrltest::ChildProcess> PlayTone(int seconds) {
        std::string pcm(static_cast<size_t>(kRate) * seconds * 2, '\0');
        auto* s = reinterpret_cast<int16_t*>(&pcm[0]);
        // One period is 48 samples. The peak of 12000 is far above the 1000 that loud() takes for
        // silence and well below the int16_t limit.
        for (int i = 0; i < kRate * seconds; ++i) s[i] = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 1000.0 * i / kRate));
        EXPECT_TRUE(vrltest::writeFile(dir_.file("tone.raw"), pcm));
        // Raw PCM has no header, so the rate, channel count and format given here must match the
        // buffer built above. The player runs beside the test for as long as the caller needs the
        // tone.
        return std::make_unique<vrltest::ChildProcess>(std::vector<std::string>{
            "paplay", "--raw", "--rate=48000", "--channels=1", "--format=s16le", dir_.file("tone.raw")});
    }

    std::unique_ptr<vrltest::PulseAudioServer> server_;
    vrltest::TestDataDir dir_;
};

TEST(EventCircleBuffer, KeepsTheNewestBytes) {
    event_circle_buffer ring(MacCaptureAudio::kRingBytes);
    std::vector<char> data(12000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
    // All 12000 bytes are reported as pushed although the ring keeps the last 10240; the oldest
    // 1760 are dropped, so the front is data[1760].
    EXPECT_EQ(ring.push(data.data(), data.size()), data.size());
    ASSERT_EQ(ring.size(), MacCaptureAudio::kRingBytes);
    const auto front = ring.take(4);
    EXPECT_EQ(front[0], data[12000 - 10240]);
    // Taking 4 left 10236 bytes, so pushing 8 overflows by 4 and the ring is full again.
    ring.push(data.data(), 8);
    EXPECT_EQ(ring.size(), MacCaptureAudio::kRingBytes);
    // Asking for more than is held returns what there is and empties the ring.
    EXPECT_EQ(ring.take(100000).back(), data[7]);
    EXPECT_EQ(ring.size(), 0u);
}

TEST(SystemAudioMix, SaturatesInsteadOfWrapping) {
    // -20000 + -20000 is -40000, which would wrap to 25536 in 16 bits; the mix has to stop at
    // -32768. The third row stays in range and must come out exact.
    const struct {
        int16_t a, b, sum;
    } rows[] = {{-20000, -20000, -32768}, {20000, 20000, 32767}, {100, -300, -200}, {32767, 1, 32767}};
    for (const auto& r : rows) {
        int16_t dst = r.a;
        MacCaptureAudio::MixInto(&dst, &r.b, 1);
        EXPECT_EQ(dst, r.sum) << r.a << " + " << r.b;
    }
}

TEST_F(SystemAudio, ToneFromTheDefaultOutputWithoutSwitchingIt) {
    const std::string before = DefaultSink(*server_);
    MacCaptureAudio capture;
    // false picks the system output and true the microphone.
    capture.setCaptureDefault(false);
    Collector got;
    got.attach(capture);
    ASSERT_TRUE(capture.start());
    // A sink's monitor source carries what is played to it, so the output can be recorded without
    // rerouting it.
    EXPECT_EQ(capture.devices(), std::vector<std::string>{before + ".monitor"});
    EXPECT_EQ(DefaultSink(*server_), before);
    auto tone = PlayTone(8);
    // Two seconds from the first loud sample on, so the last second, measured below, starts well
    // after the tone's onset.
    ASSERT_TRUE(vrl::test::waitUntil([&] { return got.loud() >= static_cast<size_t>(2 * kRate); }, kWait));
    capture.stop();
    tone.reset();
    EXPECT_EQ(DefaultSink(*server_), before);
    std::lock_guard<std::mutex> l(got.mutex);
    for (int size : got.sizes) ASSERT_EQ(size, MacCaptureAudio::kCallbackBytes);
    // The last second: a gap in the capture (a starved machine has shown six
    // periods missing from it) changes single periods, not their median.
    const double hz = vrltest::medianCrossingHz(got.samples.data() + got.samples.size() - kRate, kRate, kRate);
    RecordProperty("tone_hz", std::to_string(hz));
    EXPECT_NEAR(hz, 1000.0, 2.0);
}

TEST_F(SystemAudio, NullSinkLivesOnlyWhileTheCaptureRuns) {
    const std::string before = DefaultSink(*server_);
    MacCaptureAudio capture;
    capture.setCaptureDefault(false);
    // The name ends up in the module's arguments as sink_name=..., where a space would begin
    // another argument.
    EXPECT_FALSE(capture.setCaptureNullSinkForTesting("x sink_name=y"));
    EXPECT_FALSE(capture.setCaptureNullSinkForTesting("a;b"));
    ASSERT_TRUE(capture.setCaptureNullSinkForTesting("share_capture"));
    ASSERT_TRUE(capture.start());
    EXPECT_TRUE(ModuleLoaded(*server_, "sink_name=share_capture"));
    EXPECT_EQ(capture.devices(), std::vector<std::string>{"share_capture.monitor"});
    EXPECT_EQ(DefaultSink(*server_), before);
    capture.stop();
    // Checked with no wait: the module must be unloaded by the time stop() returns.
    EXPECT_FALSE(ModuleLoaded(*server_, "share_capture"));
    EXPECT_EQ(DefaultSink(*server_), before);
}

TEST_F(SystemAudio, OverlappingCapturesLeaveTheDefaultOutputAlone) {
    const std::string before = DefaultSink(*server_);
    // Three modes at once: the default output, a null sink of its own, and output plus microphone.
    MacCaptureAudio a, b, c;
    a.setCaptureDefault(false);
    b.setCaptureDefault(false);
    ASSERT_TRUE(b.setCaptureNullSinkForTesting("share_b"));
    c.setCaptureDefaultAll();
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(c.start());
    EXPECT_EQ(c.devices().size(), 2u) << "system audio and the microphone";
    EXPECT_EQ(DefaultSink(*server_), before);
    // Stopping one capture must not unload a module that another still records from.
    a.stop();
    EXPECT_EQ(DefaultSink(*server_), before);
    EXPECT_TRUE(ModuleLoaded(*server_, "share_b"));
    b.stop();
    c.stop();
    EXPECT_EQ(DefaultSink(*server_), before);
    EXPECT_FALSE(ModuleLoaded(*server_, "share_b"));
}

TEST_F(SystemAudio, MicrophoneOnlyTouchesNoSink) {
    MacCaptureAudio capture;
    capture.setCaptureDefault(true);
    // The name is accepted, but in microphone mode no sink is loaded for it.
    ASSERT_TRUE(capture.setCaptureNullSinkForTesting("unused_sink"));
    ASSERT_TRUE(capture.start());
    EXPECT_EQ(capture.devices(), std::vector<std::string>{"kit_src"});
    EXPECT_FALSE(ModuleLoaded(*server_, "unused_sink"));
    capture.stop();
}

// The debug PCM dump records the user's sound: it needs its own switch (a
// debug file with other switches is not enough), is for the owner only, never
// goes through a link planted at its name, and holds exactly what the owner
// was handed.
TEST_F(SystemAudio, DebugDumpOnlyWhenItsSwitchAsks) {
    vrl::DataDirectory::set(dir_.path());
    // Restores the global directory and debug settings on every way out, a failed ASSERT included.
    struct Reset {
        ~Reset() {
            vrl::DataDirectory::set("");
            OXDebugConfig::resetForTesting();
        }
    } reset;
    // The name carries the start's time: with the clock held still, it is
    // known before the start.
    vrl::ScopedManualClock clock;
    // The thread id is that of the thread calling start(), which is this one. All three runs below
    // share this name, since the clock does not move.
    const std::string name = "capture_audio_" + std::to_string(::syscall(SYS_gettid)) + "_" +
                             std::to_string(static_cast<unsigned long long>(vrl::KitClock::serverMs())) + ".pcm";
    const std::string path = dir_.file(name);
    vrltest::LogCapture log;
    // One whole run, stopped before it returns so that the caller can read the results. True needs
    // three callbacks and `loud_samples` samples from the first loud one; with 0 that second wait
    // passes at once.
    auto capture = [&](Collector& got, size_t loud_samples) {
        // Drops the settings already loaded, so the debugconfig.json written just before is the
        // one that counts.
        OXDebugConfig::resetForTesting();
        MacCaptureAudio audio;
        audio.setCaptureDefault(false);
        got.attach(audio);
        if (!audio.start()) return false;
        const bool delivered = vrl::test::waitUntil(
            [&] {
                std::lock_guard<std::mutex> l(got.mutex);
                return got.sizes.size() >= 3;
            },
            kWait);
        const bool loud = vrl::test::waitUntil([&] { return got.loud() >= loud_samples; }, kWait);
        audio.stop();
        return delivered && loud;
    };
    // Counts since the log capture began, so the expected values add up over the runs: 0, 1, then
    // 2.
    auto dumpWarnings = [&] {
        size_t n = 0;
        for (const auto& r : log.records()) {
            if (r.priority == VRL_LOG_WARN && r.text.find("dump of the system-audio capture is on") != std::string::npos)
                ++n;
        }
        return n;
    };

    ASSERT_TRUE(vrltest::writeFile(dir_.file("debugconfig.json"), R"({"audio_engine_inout_file": true})"));
    {
        Collector got;
        ASSERT_TRUE(capture(got, 0));
        EXPECT_TRUE(DumpsIn(dir_.path()).empty());
        EXPECT_EQ(dumpWarnings(), 0u);
    }

    ASSERT_TRUE(vrltest::writeFile(dir_.file("debugconfig.json"), R"({"capture_audio_file": true})"));
    const std::string victim = dir_.file("victim");
    ASSERT_TRUE(vrltest::writeFile(victim, "keep"));
    ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
    {
        Collector got;
        ASSERT_TRUE(capture(got, 0)) << "the capture goes on without its dump";
        EXPECT_EQ(vrltest::readFile(victim), "keep");
        struct stat st {};
        // lstat looks at the link itself, where stat would follow it to the victim. The link must
        // still be there, neither written through nor replaced.
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(DumpsIn(dir_.path()), std::vector<std::string>{name});
        EXPECT_EQ(dumpWarnings(), 1u);
    }

    // The next run uses the same name, so the link has to go before a dump can be created there.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    auto tone = PlayTone(8);
    Collector got;
    // Half a second of tone, so the comparison below covers real sound and not just zeros.
    ASSERT_TRUE(capture(got, kRate / 2));
    tone.reset();
    EXPECT_EQ(dumpWarnings(), 2u) << "a warning at each start";
    EXPECT_EQ(DumpsIn(dir_.path()), std::vector<std::string>{name});
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string dumped = vrltest::readFile(path);
    std::lock_guard<std::mutex> l(got.mutex);
    ASSERT_EQ(dumped.size(), got.samples.size() * sizeof(int16_t));
    EXPECT_EQ(std::memcmp(dumped.data(), got.samples.data(), dumped.size()), 0);
}

// The owner's callback is the owner's code: a stop that returned while it
// still ran would let the owner free what it uses.
TEST_F(SystemAudio, StopWaitsForACallbackThatOutlastsTheJoinWait) {
    auto capture = std::make_unique<MacCaptureAudio>();
    capture->setCaptureDefault(false);
    vrltest::HeldCallback held;
    capture->setOnCapturedCallback([&held](char*, int) { held.holdOnce(); });
    ASSERT_TRUE(capture->start());
    // Destroying the capture has to stop it first; that runs while the callback is held, and must
    // still be unfinished once the join wait has passed.
    vrltest::EndWhileHeld end(held, [&capture] { capture.reset(); });
    vrltest::EndWhileHeld::outlastJoinWait();
    EXPECT_FALSE(end.ended()) << "the capture went while its callback still ran";
    end.finish();
}

// A sound-server read cannot be cut short: with the server stalled, stop
// still returns, and the thread, once its read returns, touches nothing of
// the capture it was started by.
TEST_F(SystemAudio, AStalledServerNeitherHoldsStopNorReachesTheFreedCapture) {
    // Starts with no leftover threads, so the count at the end speaks for this capture alone.
    ASSERT_EQ(VRLThread::reapForTesting(kWait), 0u);
    // Unreadable once the capture is gone: a thread still using it faults.
    vrltest::SealedStorage<MacCaptureAudio> storage;
    auto* capture = storage.make();
    capture->setCaptureDefault(false);
    std::atomic<int> chunks{0};
    capture->setOnCapturedCallback([&chunks](char*, int) { ++chunks; });
    ASSERT_TRUE(capture->start());
    // Sound has arrived, so the thread is already reading from the server when it stalls.
    ASSERT_TRUE(vrl::test::waitUntil([&] { return chunks.load() > 0; }, kWait));
    vrltest::StalledProcess stalled(server_->pid());
    std::atomic<bool> ended{false};
    // The destructor runs on its own thread, so one that hangs shows as a timed-out wait instead
    // of blocking the test. It is called explicitly because the storage must outlive the object to
    // be sealed.
    std::thread ender([&] {
        capture->~MacCaptureAudio();
        ended = true;
    });
    const bool endedWhileStalled = vrl::test::waitUntil([&] { return ended.load(); }, kWait);
    // Sealed before the server resumes, so the pending read returns to a capture that is already
    // unreadable. If the destructor is still running, sealing would make the destructor itself
    // fault.
    if (endedWhileStalled) storage.seal();
    stalled.resume();
    // Joined after the resume, so a destructor that did wait for the server can finish and the
    // test reports it.
    ender.join();
    EXPECT_TRUE(endedWhileStalled) << "stop waited for the stalled server";
    EXPECT_EQ(VRLThread::reapForTesting(kWait), 0u) << "the capture thread never ended";
}

// A capture started before a mode was chosen has no device to set its pace
// or give it sound: it runs, opens nothing and hands out nothing (no stream
// of made-up silence that a mixer would count as a live source).
TEST_F(SystemAudio, NoModeChosenDeliversNothing) {
    vrltest::LogCapture logs;
    MacCaptureAudio capture;
    Collector got;
    got.attach(capture);
    ASSERT_TRUE(capture.start());
    EXPECT_TRUE(capture.devices().empty());
    // The second counted below starts once the loop is known to run; at 20 ms a pass that is about
    // 50 passes.
    ASSERT_TRUE(vrl::test::waitUntil([&] { return logs.contains("capture loop start, 0 device(s)"); }, kWait));
    // Many of the loop's 20 ms passes.
    const bool delivered = vrl::test::waitUntil(
        [&] {
            std::lock_guard<std::mutex> l(got.mutex);
            return !got.sizes.empty();
        },
        std::chrono::seconds(1));
    // Here the wait is meant to time out, so a passing run takes the full second.
    EXPECT_FALSE(delivered);
    EXPECT_TRUE(capture.running());
    capture.stop();
}

TEST_F(SystemAudio, NoServerNoCaptureInEveryMode) {
    server_->stop();
    // Mode 0 is the system output, 1 the microphone and 2 both; a failed start must also leave
    // running() false.
    for (int mode = 0; mode < 3; ++mode) {
        MacCaptureAudio capture;
        if (mode == 2) {
            capture.setCaptureDefaultAll();
        } else {
            capture.setCaptureDefault(mode == 1);
        }
        EXPECT_FALSE(capture.start()) << mode;
        EXPECT_FALSE(capture.running());
    }
}

}  // namespace

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "OXKit/ScreenRecorder/platform/linux/MacCaptureAudio.h"
#include "OXKit/ScreenRecorder/screen/event_circle_buffer.h"
#include "VRLKit/platform/linux/PulseAudioPort.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestProcess.h"
#include "tests/support/TestWait.h"

namespace {

constexpr int kRate = 48000;
constexpr auto kWait = std::chrono::seconds(30);

// Collects what the capture hands out.
struct Collector {
    void attach(MacCaptureAudio& capture) {
        capture.setOnCapturedCallback([this](char* data, int bytes) {
            std::lock_guard<std::mutex> l(mutex);
            sizes.push_back(bytes);
            const auto* s = reinterpret_cast<const int16_t*>(data);
            samples.insert(samples.end(), s, s + bytes / 2);
        });
    }
    // Samples after the first non-silent one.
    size_t loud() {
        std::lock_guard<std::mutex> l(mutex);
        for (size_t i = 0; i < samples.size(); ++i) {
            if (std::abs(samples[i]) > 1000) return samples.size() - i;
        }
        return 0;
    }
    std::mutex mutex;
    std::vector<int> sizes;
    std::vector<int16_t> samples;
};

// Rising zero crossings in the last second of the samples.
double FrequencyOfLastSecond(const std::vector<int16_t>& s) {
    int crossings = 0;
    for (size_t i = s.size() - kRate; i + 1 < s.size(); ++i) crossings += (s[i] < 0 && s[i + 1] >= 0) ? 1 : 0;
    return crossings;
}

std::string DefaultSink(const vrltest::PulseAudioServer& server) {
    std::string out;
    server.pactl({"get-default-sink"}, &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

bool ModuleLoaded(const vrltest::PulseAudioServer& server, const std::string& needle) {
    std::string out;
    server.pactl({"list", "short", "modules"}, &out);
    return out.find(needle) != std::string::npos;
}

class SystemAudio : public ::testing::Test {
protected:
    void SetUp() override {
        if (!vrltest::PulseAudioServer::available()) GTEST_SKIP() << "PulseAudio is not installed";
        server_ = std::make_unique<vrltest::PulseAudioServer>();
        ASSERT_TRUE(server_->ready());
        // A fresh client of this test's server.
        PulseAudioPort::installShared(nullptr);
    }
    void TearDown() override { server_.reset(); }

    // A loud 1 kHz tone played into the default sink for `seconds`.
    std::unique_ptr<vrltest::ChildProcess> PlayTone(int seconds) {
        std::string pcm(static_cast<size_t>(kRate) * seconds * 2, '\0');
        auto* s = reinterpret_cast<int16_t*>(&pcm[0]);
        for (int i = 0; i < kRate * seconds; ++i) s[i] = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 1000.0 * i / kRate));
        EXPECT_TRUE(vrltest::writeFile(dir_.file("tone.raw"), pcm));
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
    EXPECT_EQ(ring.push(data.data(), data.size()), data.size());
    ASSERT_EQ(ring.size(), MacCaptureAudio::kRingBytes);
    const auto front = ring.take(4);
    EXPECT_EQ(front[0], data[12000 - 10240]);
    ring.push(data.data(), 8);
    EXPECT_EQ(ring.size(), MacCaptureAudio::kRingBytes);
    EXPECT_EQ(ring.take(100000).back(), data[7]);
    EXPECT_EQ(ring.size(), 0u);
}

TEST(SystemAudioMix, SaturatesInsteadOfWrapping) {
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
    capture.setCaptureDefault(false);
    Collector got;
    got.attach(capture);
    ASSERT_TRUE(capture.start());
    EXPECT_EQ(capture.devices(), std::vector<std::string>{before + ".monitor"});
    EXPECT_EQ(DefaultSink(*server_), before);
    auto tone = PlayTone(8);
    ASSERT_TRUE(vrl::test::waitUntil([&] { return got.loud() >= static_cast<size_t>(2 * kRate); }, kWait));
    capture.stop();
    tone.reset();
    EXPECT_EQ(DefaultSink(*server_), before);
    std::lock_guard<std::mutex> l(got.mutex);
    for (int size : got.sizes) ASSERT_EQ(size, MacCaptureAudio::kCallbackBytes);
    const double hz = FrequencyOfLastSecond(got.samples);
    RecordProperty("tone_hz", std::to_string(hz));
    EXPECT_NEAR(hz, 1000.0, 2.0);
}

TEST_F(SystemAudio, NullSinkLivesOnlyWhileTheCaptureRuns) {
    const std::string before = DefaultSink(*server_);
    MacCaptureAudio capture;
    capture.setCaptureDefault(false);
    EXPECT_FALSE(capture.setCaptureNullSink("x sink_name=y"));
    EXPECT_FALSE(capture.setCaptureNullSink("a;b"));
    ASSERT_TRUE(capture.setCaptureNullSink("share_capture"));
    ASSERT_TRUE(capture.start());
    EXPECT_TRUE(ModuleLoaded(*server_, "sink_name=share_capture"));
    EXPECT_EQ(capture.devices(), std::vector<std::string>{"share_capture.monitor"});
    EXPECT_EQ(DefaultSink(*server_), before);
    capture.stop();
    EXPECT_FALSE(ModuleLoaded(*server_, "share_capture"));
    EXPECT_EQ(DefaultSink(*server_), before);
}

TEST_F(SystemAudio, OverlappingCapturesLeaveTheDefaultOutputAlone) {
    const std::string before = DefaultSink(*server_);
    MacCaptureAudio a, b, c;
    a.setCaptureDefault(false);
    b.setCaptureDefault(false);
    ASSERT_TRUE(b.setCaptureNullSink("share_b"));
    c.setCaptureDefaultAll();
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(c.start());
    EXPECT_EQ(c.devices().size(), 2u) << "system audio and the microphone";
    EXPECT_EQ(DefaultSink(*server_), before);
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
    ASSERT_TRUE(capture.setCaptureNullSink("unused_sink"));
    ASSERT_TRUE(capture.start());
    EXPECT_EQ(capture.devices(), std::vector<std::string>{"kit_src"});
    EXPECT_FALSE(ModuleLoaded(*server_, "unused_sink"));
    capture.stop();
}

TEST_F(SystemAudio, NoServerNoCaptureInEveryMode) {
    server_->stop();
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

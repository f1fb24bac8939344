// The system-audio source: silence at its pace when there is no capturer,
// the capturer's PCM when there is one, and error 0 bringing the silence in.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "OXKit/ScreenRecorder/recorder/ScreenAudioCapture.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "tests/support/TestWait.h"

namespace {

class Sink final : public ScreenAudioCapturDelegate {
public:
    void onCapturedCallback(const char* pcm, int bytes, int64_t ms) override {
        std::lock_guard<std::mutex> lk(mutex);
        sizes.push_back(bytes);
        allZero = allZero && std::all_of(pcm, pcm + bytes, [](char c) { return c == 0; });
        times.push_back(ms);
        count = static_cast<int>(sizes.size());
    }
    std::mutex mutex;
    std::vector<int> sizes;
    std::vector<int64_t> times;
    bool allZero = true;
    std::atomic<int> count{0};
};

class FakeCapturer : public ScreenAudioCapturer {
public:
    void setDataCallback(std::function<void(const char*, int)> cb) override { data = std::move(cb); }
    void setErrorCallback(std::function<void(int)> cb) override { error = std::move(cb); }
    bool start() override { return true; }
    void stop() override {}
    void setCaptureDefault(bool) override {}
    void setCaptureDefaultAll() override {}
    void setOutputFormat(int, int) override {}
    std::function<void(const char*, int)> data;
    std::function<void(int)> error;
};

}  // namespace

TEST(ScreenAudioCapture, WithoutACapturerSilenceKeepsThePace) {
    auto sink = std::make_shared<Sink>();
    std::shared_ptr<ScreenAudioCapture> source = Corbalith::getScreenAudioCpature();
    source->setDelegate(sink);
    const int64_t startedMs = vrl::KitClock::wallMs();
    source->start();
    EXPECT_TRUE(source->running());
    ASSERT_TRUE(vrl::test::waitUntil([&] { return sink->count >= 10; }, std::chrono::seconds(30)));
    source->stop();
    EXPECT_FALSE(source->running());
    const int after = sink->count;
    std::lock_guard<std::mutex> lk(sink->mutex);
    EXPECT_TRUE(sink->allZero);
    for (int s : sink->sizes) EXPECT_EQ(s, ScreenAudioCapture::kSilenceBytes);
    // Paced, not a burst: the first delivery comes at the start and the
    // tenth no sooner than nine periods later. (A late delivery is followed
    // by quicker ones that keep the pace, so the span from the first
    // delivery can be shorter.)
    constexpr int64_t kClockSlackMs = 2;
    EXPECT_GE(sink->times[9] - startedMs, 9 * ScreenAudioCapture::kSilencePeriodMs - kClockSlackMs);
    EXPECT_EQ(after, static_cast<int>(sink->sizes.size()));
}

TEST(ScreenAudioCapture, CapturerDataAndErrors) {
    auto capturer = std::make_unique<FakeCapturer>();
    FakeCapturer* fake = capturer.get();
    auto sink = std::make_shared<Sink>();
    ScreenAudioCapture source(std::move(capturer));
    source.stop();  // never started: only clears the flag
    EXPECT_FALSE(source.running());
    source.setDelegate(sink);
    source.start();
    ASSERT_TRUE(fake->data);
    const char pcm[4] = {1, 2, 3, 4};
    fake->data(pcm, sizeof(pcm));
    EXPECT_EQ(sink->count, 1);
    fake->error(7);  // not the lost-capturer code: nothing changes
    EXPECT_EQ(sink->count, 1);
    fake->error(0);  // the capturer is gone: silence takes over
    ASSERT_TRUE(vrl::test::waitUntil([&] { return sink->count >= 3; }, std::chrono::seconds(30)));
    source.stop();
}

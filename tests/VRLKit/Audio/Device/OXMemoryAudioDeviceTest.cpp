// The memory back-end: capture from and playout into memory on kit time.

#include <chrono>
#include <future>
#include <numeric>

#include <gtest/gtest.h>

#include "VRLKit/Audio/Device/OXAudioDevice.h"
#include "VRLKit/Audio/Device/OXMemoryAudioDevice.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "tests/support/FakeDeviceManager.h"

namespace {

// Drives the audio device through its in-memory back-end, with a manually advanced clock in place
// of real time. A shared script object supplies the microphone samples and counts what the device
// did, while a recorder acting as the device's delegate stores delivered capture and answers
// playout requests. A typical test creates and starts the device, advances the clock by one
// period, and waits on the script's counters before checking anything, because the audio work runs
// on a worker thread.
constexpr int kRate = 48000;
constexpr size_t kMonoFrame = kRate / 100;  // samples per 10 ms

// The callbacks and the test body run on different threads, so each callback takes m, and a test
// holds m while it reads the recorded fields.
struct Recorder : VRLAudioGraphDelegate {
    std::mutex m;
    std::vector<int16_t> captured;
    std::vector<int64_t> stamps;
    int16_t next = 0;
    int restarts = 0;
    void onNewAudioRecordingData(OXAudioBuffer& b) override {
        std::lock_guard<std::mutex> l(m);
        auto* p = static_cast<int16_t*>(b.data);
        captured.insert(captured.end(), p, p + b.bytes / sizeof(int16_t));
        stamps.push_back(b.timestampMs);
    }
    uint64_t onRequestAudioPlaybackData(OXAudioBuffer& b, OXAudioBuffer*) override {
        std::lock_guard<std::mutex> l(m);
        // Fill half of the request with a rising ramp.
        auto* p = static_cast<int16_t*>(b.data);
        // For a 960-byte request, 480 samples halved gives n = 240. The return value then reports
        // 480 bytes, and the rest of the buffer stays untouched here.
        const size_t n = b.bytes / sizeof(int16_t) / 2;
        // The ramp continues across requests: with 240 samples per call, the second request starts
        // at 240, not 0.
        for (size_t i = 0; i < n; ++i) p[i] = next++;
        return n * sizeof(int16_t);
    }
    void onAudioDeviceRestart() override {
        std::lock_guard<std::mutex> l(m);
        ++restarts;
    }
};

class OXMemoryAudioDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        script_->capture.resize(kMonoFrame * 3);
        // Samples run from 1 to 1440 (three frames of 480), so no scripted sample can be mistaken
        // for the zeros expected once the script is used up.
        std::iota(script_->capture.begin(), script_->capture.end(), int16_t{1});
        OXMemoryAudioDevice::setNextScriptForTesting(script_);
        device_ = OXAudioDevice::init(getMemoryOXAudioDeviceCImplForTesting());
        device_->delegate = recorder_;
    }
    void TearDown() override { device_.reset(); }

    bool waitCapture(uint64_t frames) {
        return script_->waitFor([&](const auto& r) { return r.captureFrames >= frames; });
    }

    // Declared first, so it is constructed before the device and destroyed after it.
    vrl::ScopedManualClock clock_;
    std::shared_ptr<OXMemoryAudioScript> script_ = std::make_shared<OXMemoryAudioScript>();
    std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
    std::shared_ptr<vrltest::FakeDeviceManager> manager_ = std::make_shared<vrltest::FakeDeviceManager>();
    std::shared_ptr<OXAudioDevice> device_;
};

TEST_F(OXMemoryAudioDeviceTest, DeliversOneFramePerPeriodOfKitTimeThenZeros) {
    ASSERT_TRUE(device_->Create(kRate, manager_));
    device_->Start();
    EXPECT_TRUE(device_->isRunning());

    // Nothing before kit time moves.
    for (uint64_t frame = 1; frame <= 5; ++frame) {
        vrl::KitClock::advanceMsForTesting(OXMemoryAudioScript::kFrameMs);
        ASSERT_TRUE(waitCapture(frame)) << frame;
        // Capture and playout are counted separately, so both must arrive before the clock moves
        // again; otherwise the next period could begin with this one's playout still pending.
        ASSERT_TRUE(script_->waitFor([&](const auto& r) { return r.playoutRequests >= frame; }));
    }
    device_->Stop();
    EXPECT_FALSE(device_->isRunning());

    // Locked only after Stop. Holding m during Stop could block a callback, and with it the worker
    // that Stop waits for.
    std::lock_guard<std::mutex> l(recorder_->m);
    ASSERT_EQ(recorder_->captured.size(), 5 * kMonoFrame);
    for (size_t i = 0; i < 3 * kMonoFrame; ++i) ASSERT_EQ(recorder_->captured[i], int16_t(i + 1));
    for (size_t i = 3 * kMonoFrame; i < 5 * kMonoFrame; ++i) ASSERT_EQ(recorder_->captured[i], 0);
    for (size_t i = 1; i < recorder_->stamps.size(); ++i)
        EXPECT_EQ(recorder_->stamps[i] - recorder_->stamps[i - 1], OXMemoryAudioScript::kFrameMs);

    const auto results = script_->snapshot();
    ASSERT_EQ(results.played.size(), 5 * kMonoFrame);
    // The first half of each frame holds the ramp, the unfilled rest is silence.
    EXPECT_EQ(results.played[0], 0);
    // With 240 ramp samples per frame, index 239 holds 239, index 240 is silence, and index 480,
    // the start of the second frame, resumes at 240.
    EXPECT_EQ(results.played[kMonoFrame / 2 - 1], int16_t(kMonoFrame / 2 - 1));
    EXPECT_EQ(results.played[kMonoFrame / 2], 0);
    EXPECT_EQ(results.played[kMonoFrame], int16_t(kMonoFrame / 2));
    // Five requests of 240 samples at 2 bytes each make 2400 bytes, which happens to equal the
    // sample count of five full frames.
    EXPECT_EQ(results.playoutBytesFilled, 5 * kMonoFrame);
}

TEST_F(OXMemoryAudioDeviceTest, RefusedOpenAndOneDirectionOpen) {
    {
        vrl::LockGuard l(script_->mutex);
        script_->openSpeaker = false;
    }
    EXPECT_FALSE(device_->Create(kRate, manager_));  // both directions are needed
    // This overload opens one direction; the capture wait and the zero playout count below show
    // that it is the microphone.
    EXPECT_TRUE(device_->Create(true, "", kRate, manager_));
    device_->Start();
    vrl::KitClock::advanceMsForTesting(OXMemoryAudioScript::kFrameMs);
    ASSERT_TRUE(waitCapture(1));
    device_->Stop();
    EXPECT_EQ(script_->snapshot().playoutRequests, 0u);
}

TEST_F(OXMemoryAudioDeviceTest, SelectionRestartsTheDeviceAndNotifiesTheDelegate) {
    ASSERT_TRUE(device_->Create(kRate, manager_));
    device_->Start();
    device_->setMicrophone(VRLDeviceId{"m", "m", "3", false, false});
    EXPECT_TRUE(script_->waitFor([](const auto& r) { return r.restarts == 1; }));
    EXPECT_TRUE(device_->isRunning());
    vrl::KitClock::advanceMsForTesting(OXMemoryAudioScript::kFrameMs);
    EXPECT_TRUE(waitCapture(1));
    // The device is still running here, and this lock is released at the end of the body, before
    // TearDown resets the device.
    std::lock_guard<std::mutex> l(recorder_->m);
    EXPECT_EQ(recorder_->restarts, 1);
}

// Two selections restarting the device at once: each restart's stop must
// end the worker it stopped, not race the other restart's start (which let
// the old worker run on and left the stop waiting for it).
TEST_F(OXMemoryAudioDeviceTest, ConcurrentRestartsLeaveOneWorkerAndStopPromptly) {
    constexpr int kRestartsPerThread = 300;
    ASSERT_TRUE(device_->Create(kRate, manager_));
    device_->Start();
    auto selecting = [&] {
        // The same id is selected every time and still has to restart the device, hence the 600
        // restarts expected below.
        for (int i = 0; i < kRestartsPerThread; ++i) device_->setMicrophone(VRLDeviceId{"m", "m", "3", false, false});
    };
    // The async policy forces a real thread; a deferred task would make wait_for return deferred
    // instead of ready.
    auto first = std::async(std::launch::async, selecting);
    auto second = std::async(std::launch::async, selecting);
    // A stop left waiting on a worker that never ends gives up only after
    // VRLThread's join wait, several seconds per lost race.
    ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(script_->waitFor([](const auto& r) { return r.restarts == 2 * kRestartsPerThread; }));
    EXPECT_TRUE(device_->isRunning());

    // One worker: one frame per period.
    uint64_t before = 0;
    {
        before = script_->snapshot().captureFrames;
    }
    vrl::KitClock::advanceMsForTesting(OXMemoryAudioScript::kFrameMs);
    ASSERT_TRUE(waitCapture(before + 1));
    device_->Stop();
    EXPECT_FALSE(device_->isRunning());
    const auto results = script_->snapshot();
    // Equality matters: a second surviving worker would add its own frame for the same period.
    EXPECT_EQ(results.captureFrames, before + 1);
    EXPECT_EQ(results.mostWorkersAtOnce, 1);
}

TEST_F(OXMemoryAudioDeviceTest, VolumesAreTheBackEndsOwn) {
    // Neither Create nor Start has run, so the volumes must work on a device that is only
    // initialised.
    OXMemoryAudioDevice::setVolumesForTesting(10, 20);
    EXPECT_EQ(device_->getMicrophoneVolume(), 10);
    device_->setSpeakerVolume(99);
    EXPECT_EQ(device_->getSpeakerVolume(), 99);
}

}  // namespace

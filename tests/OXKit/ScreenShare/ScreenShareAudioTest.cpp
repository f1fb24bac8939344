// The screen-share participant's audio: the screen-record back-end over a
// scripted system-audio capturer, and its engine.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "OXKit/ScreenShare/ScreenRecordAudioDevice.h"
#include "OXKit/ScreenShare/ScreenRecorderAudioEngine.h"
#include "VRLKit/Audio/Device/OXAudioDevice.h"
#include "tests/support/FakeDeviceManager.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestWait.h"

namespace {

using vrl::test::waitUntil;

constexpr int kRate = 48000;

// Counts what the device asks of it and hands out PCM on the caller's thread.
struct CapturerScript {
    // Guards the counters and callbacks below, which the device sets and the test reads or calls.
    std::mutex mutex;
    int made = 0;
    int starts = 0;
    int stops = 0;
    int rate = 0;
    int channels = 0;
    // Starts as true so that a later false proves the device chose the system sound over the
    // microphone.
    bool captureMic = true;
    std::function<void(char*, int)> captured;
    std::function<void(int)> error;
    std::function<void()> started;

    // The callback is copied under the lock and called after releasing it. The device may call
    // back into the capturer, whose methods take the same non-recursive mutex and would otherwise
    // deadlock. The bytes are all 1, which lets Listener tell captured audio from silence.
    void deliver(int bytes) {
        std::vector<char> pcm(static_cast<size_t>(bytes), 1);
        std::function<void(char*, int)> cb;
        {
            std::lock_guard<std::mutex> lk(mutex);
            cb = captured;
        }
        if (cb) cb(pcm.data(), bytes);
    }
    // Runs the error callback on the test's thread, again outside the lock, because handling an
    // error may stop the capturer.
    void fail(int code) {
        std::function<void(int)> cb;
        {
            std::lock_guard<std::mutex> lk(mutex);
            cb = error;
        }
        if (cb) cb(code);
    }
    int startCount() {
        std::lock_guard<std::mutex> lk(mutex);
        return starts;
    }
    int stopCount() {
        std::lock_guard<std::mutex> lk(mutex);
        return stops;
    }
};

// Keeps its state in the shared script, so the test can still read counts and fire callbacks
// although the device owns the capturer.
class ScriptedCapturer : public ICaptureAudio {
public:
    explicit ScriptedCapturer(std::shared_ptr<CapturerScript> s) : s_(std::move(s)) {}
    // Gives the started notice before returning, so a test can expect its effects as soon as the
    // device's start returns. The lock is released first, as in deliver.
    bool start() override {
        std::function<void()> cb;
        {
            std::lock_guard<std::mutex> lk(s_->mutex);
            ++s_->starts;
            cb = s_->started;
        }
        if (cb) cb();
        return true;
    }
    void stop() override {
        std::lock_guard<std::mutex> lk(s_->mutex);
        ++s_->stops;
    }
    // Stays false even after start, so a device that reports running in these tests does so from
    // its own state.
    bool running() override { return false; }
    void setCaptureDevice(const std::vector<std::wstring>&) override {}
    void setCaptureDefault(bool mic) override {
        std::lock_guard<std::mutex> lk(s_->mutex);
        s_->captureMic = mic;
    }
    void setCaptureDefaultAll() override {}
    void setOutputFormat(int rate, int channels) override {
        std::lock_guard<std::mutex> lk(s_->mutex);
        s_->rate = rate;
        s_->channels = channels;
    }
    void setOnCapturedCallback(std::function<void(char*, int)> cb) override {
        std::lock_guard<std::mutex> lk(s_->mutex);
        s_->captured = std::move(cb);
    }
    void setOnErrorCallback(std::function<void(int)> cb) override {
        std::lock_guard<std::mutex> lk(s_->mutex);
        s_->error = std::move(cb);
    }
    void setOnStartedCallback(std::function<void()> cb) override {
        std::lock_guard<std::mutex> lk(s_->mutex);
        s_->started = std::move(cb);
    }
    void setMicMute(bool) override {}
    void setSpkMute(bool) override {}

private:
    std::shared_ptr<CapturerScript> s_;
};

// Each capturer made by the returned factory shares one script, and the factory keeps that script
// alive. Counting in made shows when the device really creates a capturer.
ScreenRecordAudioDevice::CapturerFactory factoryFor(const std::shared_ptr<CapturerScript>& script) {
    return [script]() -> std::unique_ptr<ICaptureAudio> {
        {
            std::lock_guard<std::mutex> lk(script->mutex);
            ++script->made;
        }
        return std::make_unique<ScriptedCapturer>(script);
    };
}

// What the engine's side of the record hears.
struct Listener {
    // Buffers can arrive from the silence thread as well as from the test's thread.
    std::mutex mutex;
    std::vector<OXAudioBufferC> buffers;
    // Runs parallel to buffers: entry i tells whether buffer i held only zeros.
    std::vector<bool> allZero;
    // Atomic because tests poll it while another thread may be reporting a restart.
    std::atomic<int> restarts{0};

    // The content is examined first and the pointer then cleared, because the bytes belong to the
    // caller; deliver, for one, frees its PCM right after the call. Only the description of the
    // buffer is kept.
    static void onRecord(void* user, OXAudioBufferC b) {
        auto* self = static_cast<Listener*>(user);
        bool zero = true;
        for (uint64_t i = 0; i < b.bytes; ++i) zero = zero && static_cast<const char*>(b.data)[i] == 0;
        std::lock_guard<std::mutex> lk(self->mutex);
        b.data = nullptr;
        self->buffers.push_back(b);
        self->allZero.push_back(zero);
    }
    // The user pointer is the listener the test handed to the device's start.
    static void onRestart(void* user) { ++static_cast<Listener*>(user)->restarts; }
    size_t count() {
        std::lock_guard<std::mutex> lk(mutex);
        return buffers.size();
    }
};

class ScreenRecordDevice : public ::testing::Test {
protected:
    void SetUp() override {
        device = std::make_unique<ScreenRecordAudioDevice>(factoryFor(script));
        device->onRecord = &Listener::onRecord;
        device->onRestartNotify = &Listener::onRestart;
        device->sampleRate = kRate;
    }
    std::shared_ptr<CapturerScript> script = std::make_shared<CapturerScript>();
    Listener listener;
    // Declared last and so destroyed first, while the listener and the script it calls into still
    // exist.
    std::unique_ptr<ScreenRecordAudioDevice> device;
};

TEST_F(ScreenRecordDevice, TableOpensOnlyTheInputAndRestartOnlyLogs) {
    // The C table has no parameter for a factory, so the devices it creates take this process-wide
    // one.
    ScreenRecordAudioDevice::setTableCapturerFactoryForTesting(factoryFor(script));
    const OXAudioDeviceCImpl* t = getScreenRecordAudioDeviceCImpl();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->pushPlaybackData, nullptr);
    EXPECT_EQ(t->getMicrophoneVolume(), 0);
    EXPECT_EQ(t->getSpeakerVolume(), 0);
    vrltest::LogCapture logs;
    OXAudioDeviceC* record = t->createStruct();
    const int madeBefore = script->made;  // the fixture's device made none yet

    // The false flag asks for playback: the call succeeds but makes no capturer. The true flag
    // below opens the input and makes one.
    EXPECT_TRUE(t->Create_2(record, kRate, false, "speaker"));
    EXPECT_EQ(script->made, madeBefore);
    EXPECT_TRUE(t->Create_2(record, kRate, true, "mic"));
    EXPECT_EQ(script->made, madeBefore + 1);
    EXPECT_TRUE(t->Create(record, kRate));  // open already: not again
    EXPECT_EQ(script->made, madeBefore + 1);
    EXPECT_EQ(record->sampleRate, kRate);
    EXPECT_FALSE(script->captureMic);
    EXPECT_EQ(script->rate, kRate);
    EXPECT_EQ(script->channels, 1);

    // Only the log line is expected: the capture is not started, and the device still does not
    // run.
    t->ReStart(record, nullptr);
    EXPECT_TRUE(logs.contains("screen record audio restart"));
    EXPECT_EQ(script->startCount(), 0);
    EXPECT_FALSE(t->isRunning(record));
    t->destroyStruct(record);
    // Clears the process-wide factory, which would otherwise keep this test's script in use for
    // later devices.
    ScreenRecordAudioDevice::setTableCapturerFactoryForTesting({});
}

TEST_F(ScreenRecordDevice, CaptureStartsOnlyWithVolumeAndRunsFromTheStartedNotice) {
    vrltest::LogCapture logs;
    // The input is open, but no volume has been set yet, so the first start must leave the
    // capturer alone. The same call after setVolume(1) starts it.
    ASSERT_TRUE(device->openDevice(kRate, true, ""));
    device->start(&listener);
    EXPECT_EQ(script->startCount(), 0);
    EXPECT_TRUE(logs.contains("screenrecord device no need start"));
    EXPECT_FALSE(device->isRunning());

    device->setVolume(1);
    device->start(&listener);
    EXPECT_EQ(script->startCount(), 1);
    EXPECT_TRUE(device->isRunning());
    EXPECT_EQ(listener.restarts.load(), 1);  // the started notice tells the engine

    // Until the capture ran, the silence thread may have covered it with
    // zeroed buffers; the captured one is the only one that is not silent.
    script->deliver(ScreenRecordAudioDevice::kSilenceBytes);
    {
        std::lock_guard<std::mutex> lk(listener.mutex);
        std::vector<OXAudioBufferC> captured;
        for (size_t i = 0; i < listener.buffers.size(); ++i)
            if (!listener.allZero[i]) captured.push_back(listener.buffers[i]);
        ASSERT_EQ(captured.size(), 1u);
        EXPECT_EQ(captured[0].channels, 1);
        EXPECT_EQ(captured[0].bytes, static_cast<uint64_t>(ScreenRecordAudioDevice::kSilenceBytes));
        EXPECT_EQ(captured[0].timestampMs, 0);
    }
    // A lower bound, since the counter is global and is not reset here.
    EXPECT_GE(sum_capture_bytes.load(), static_cast<uint64_t>(ScreenRecordAudioDevice::kSilenceBytes));

    device->stop();
    EXPECT_FALSE(device->isRunning());
    EXPECT_EQ(script->stopCount(), 1);
}

// A capturer error closes the input: from then on the silence thread covers
// it with zeroed 2048-byte buffers.
TEST_F(ScreenRecordDevice, ErrorLeavesSilenceFlowing) {
    ASSERT_TRUE(device->openDevice(kRate, true, ""));
    device->setVolume(1);
    device->start(&listener);
    script->fail(-3);
    // Can be checked without waiting, because fail ran the device's handler on this thread.
    EXPECT_FALSE(device->inputOpenedForTesting());
    // Waiting for three buffers shows that silence keeps flowing instead of being sent once.
    ASSERT_TRUE(waitUntil([&] { return listener.count() >= 3; }));
    std::lock_guard<std::mutex> lk(listener.mutex);
    // The test never delivers PCM, so each buffer, including any that came before the error, must
    // be silence.
    for (size_t i = 0; i < listener.buffers.size(); ++i) {
        EXPECT_EQ(listener.buffers[i].bytes, static_cast<uint64_t>(ScreenRecordAudioDevice::kSilenceBytes));
        EXPECT_TRUE(listener.allZero[i]);
    }
}

// Capture running with no echo reference: once the captured audio is more
// than 300 ms ahead, the engine is told to rebuild its echo canceller.
TEST_F(ScreenRecordDevice, DriftFromTheEchoReferenceAsksForARestart) {
    ASSERT_TRUE(device->openDevice(kRate, true, ""));
    device->setVolume(1);
    device->start(&listener);
    // This one restart comes from the started notice and is the baseline for the drift checks
    // below.
    ASSERT_EQ(listener.restarts.load(), 1);
    // Mono with two bytes per sample: 48000 / 1000 × 2 = 96 bytes for a millisecond.
    constexpr int kBytesPerMs = kRate / 1000 * 2;
    // The division rounds down, which keeps the total under the limit: 300 × 96 / 2048 gives 14
    // buffers, or 28672 bytes, about 299 ms. The two extra buffers below bring it to 16, about 341
    // ms, and cross it.
    constexpr int kBelowLimit = ScreenRecordAudioDevice::kMaxDriftMs * kBytesPerMs / ScreenRecordAudioDevice::kSilenceBytes;
    for (int i = 0; i < kBelowLimit; ++i) script->deliver(ScreenRecordAudioDevice::kSilenceBytes);
    EXPECT_EQ(listener.restarts.load(), 1);
    for (int i = 0; i < 2; ++i) script->deliver(ScreenRecordAudioDevice::kSilenceBytes);
    // At least two, since further buffers beyond the limit may ask again; the wait allows for a
    // notice from another thread.
    ASSERT_TRUE(waitUntil([&] { return listener.restarts.load() >= 2; }));
}

class ScreenShareAudioEngine : public ::testing::Test {
protected:
    // The engine creates its device through the C table, so the script can only reach it by way of
    // the process-wide factory.
    void SetUp() override { ScreenRecordAudioDevice::setTableCapturerFactoryForTesting(factoryFor(script)); }
    void TearDown() override { ScreenRecordAudioDevice::setTableCapturerFactoryForTesting({}); }
    // The table and the device manager have to be in place before PrepareAudioSession, which opens
    // the device through them.
    std::shared_ptr<ScreenRecorderAudioEngine> makeEngine() {
        auto e = ScreenRecorderAudioEngine::init();
        e->deviceTable = getScreenRecordAudioDeviceCImpl();
        e->deviceManager = devices;
        return e;
    }
    std::shared_ptr<vrltest::FakeDeviceManager> devices = std::make_shared<vrltest::FakeDeviceManager>();
    std::shared_ptr<CapturerScript> script = std::make_shared<CapturerScript>();
};

// After Stop neither PrepareAudioSession nor Start may bring a device back; made staying at 0
// shows that not even a capturer was created.
TEST_F(ScreenShareAudioEngine, UsesTwentyMillisecondFramesAndStopsForGood) {
    auto e = makeEngine();
    EXPECT_EQ(e->getAudioFrameMs(), ScreenRecorderAudioEngine::kFrameMs);
    EXPECT_EQ(e->getAudioSampleRate(), kRate);
    e->Stop();
    EXPECT_TRUE(e->isStopped());
    EXPECT_FALSE(e->PrepareAudioSession());
    e->Start();
    EXPECT_FALSE(e->hasAudioDevice());
    EXPECT_EQ(script->made, 0);
}

// Unmuting starts the system-audio capture and turns echo cancelling on;
// muting stops it. Playout forwarded while the device does not run is
// neither used nor counted.
TEST_F(ScreenShareAudioEngine, MuteDrivesTheCaptureAndGatesTheEchoReference) {
    auto e = makeEngine();
    ASSERT_TRUE(e->PrepareAudioSession());
    ASSERT_TRUE(e->hasAudioDevice());
    // Preparing the session creates the capturer; starting it is left to the unmute below.
    EXPECT_EQ(script->made, 1);
    e->setMute(true);
    EXPECT_FALSE(e->getDefaultAudioFilterConfig().aec);
    EXPECT_FALSE(e->getAudioDevice()->isRunning());

    std::vector<char> playout(960, 2);
    // The counter is global, so it is cleared to make the exact comparisons below independent of
    // earlier tests.
    sum_render_bytes = 0;
    e->onRecvExternalPlaybackbuffer(playout.data(), static_cast<int>(playout.size()));
    EXPECT_EQ(sum_render_bytes.load(), 0u);

    e->setMute(false);
    EXPECT_EQ(script->startCount(), 1);
    EXPECT_TRUE(e->getAudioDevice()->isRunning());
    EXPECT_TRUE(e->getDefaultAudioFilterConfig().aec);
    e->onRecvExternalPlaybackbuffer(playout.data(), static_cast<int>(playout.size()));
    // The same 960 bytes that were dropped while muted now count in full, because the device runs.
    EXPECT_EQ(sum_render_bytes.load(), playout.size());

    e->setMute(true);
    // At least one, as the first mute may already have stopped the capturer.
    EXPECT_GE(script->stopCount(), 1);
    EXPECT_FALSE(e->getAudioDevice()->isRunning());
    e->CloseAudioSession();
}

// The application mutes or unmutes the share before any call has opened the
// device (ready mutes it): the device opened later follows the last wish, so
// an unmuted share captures from its first start and a muted one does not.
TEST_F(ScreenShareAudioEngine, AMuteChosenBeforeTheDeviceOpensHoldsWhenItStarts) {
    struct Case {
        const char* name;
        // Arguments for setMute in calling order, where true mutes. Only the last one should
        // matter: true then false ends unmuted and gives one capture start.
        std::vector<bool> wishes;
        int captureStarts;
    };
    const Case cases[] = {
        {"muted by ready", {true}, 0},
        {"unmuted after ready", {true, false}, 1},
        {"unmuted, then muted again", {true, false, true}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case counts from zero. The factory must be installed again as well, because the one
        // from SetUp still holds the previous script.
        script = std::make_shared<CapturerScript>();
        ScreenRecordAudioDevice::setTableCapturerFactoryForTesting(factoryFor(script));
        auto e = makeEngine();
        for (bool mute : c.wishes) e->setMute(mute);
        // Makes sure the wishes were given before a device existed; otherwise the case would only
        // repeat the ordinary mute path.
        ASSERT_FALSE(e->hasAudioDevice());
        ASSERT_TRUE(e->PrepareAudioSession());
        e->getAudioDevice()->Start();
        EXPECT_EQ(script->startCount(), c.captureStarts);
        EXPECT_EQ(e->getAudioDevice()->isRunning(), c.captureStarts > 0);
        e->getAudioDevice()->Stop();
        e->CloseAudioSession();
    }
}

}  // namespace

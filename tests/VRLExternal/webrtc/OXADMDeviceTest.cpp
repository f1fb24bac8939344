// The back-end over the device module, driven through its table: mono
// capture on its queue, silence while a direction is missing, the stall
// watchdog and the slow-callback restart with its back-off on kit time,
// device-change debouncing, destruction during a restart, and a full open
// and start over the scriptable hardware layer.

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "VRLExternal/webrtc/OXADMDevice.h"
#include "VRLKit/Audio/Device/OXAudioDevice.h"
#include "VRLExternal/webrtc/rtc_base/event.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "tests/support/FakeAudioHal.h"
#include "tests/support/FakeDeviceManager.h"
#include "tests/support/LogCapture.h"

namespace {

using vrltest::FakeAudioHal;

// What the back-end hands to the facade's callbacks.
struct Sink {
    // Guards recorded and delays. The counters are atomic, so wait conditions can poll them
    // without the lock.
    std::mutex m;
    std::vector<std::vector<int16_t>> recorded;
    std::vector<int32_t> delays;
    std::atomic<int> silentRecords{0};
    std::atomic<int> records{0};
    std::atomic<int> requests{0};
    std::atomic<int> restarts{0};

    static void onRecord(void* user, OXAudioBufferC b) {
        auto* s = static_cast<Sink*>(user);
        const auto* p = static_cast<const int16_t*>(b.data);
        // Silence means a block of exactly the feeder's size with nothing but zero samples; zeros
        // in a block of another size count as ordinary records.
        bool silent = b.bytes == OXADMDevice::kSilenceBytes;
        for (size_t i = 0; silent && i < b.bytes / 2; ++i) silent = p[i] == 0;
        std::lock_guard<std::mutex> l(s->m);
        s->recorded.emplace_back(p, p + b.bytes / 2);
        s->delays.push_back(b.delayMs);
        if (silent) ++s->silentRecords;
        // Raised after the vectors are filled, so a test that has seen the count can rely on
        // finding the block in recorded.
        ++s->records;
    }
    static uint64_t onRequest(void* user, OXAudioBufferC b) {
        auto* s = static_cast<Sink*>(user);
        auto* p = static_cast<int16_t*>(b.data);
        // Fills the whole buffer with a constant and reports its full size as supplied.
        for (size_t i = 0; i < b.bytes / 2; ++i) p[i] = 500;
        ++s->requests;
        return b.bytes;
    }
    // As the facade's callbacks: no user pointer (before Start), no effect.
    static void onRestart(void* user) {
        if (user != nullptr) ++static_cast<Sink*>(user)->restarts;
    }
};

VRLDeviceId id(const char* name, const char* unique, bool isDefault = false) {
    return VRLDeviceId{name, name, unique, isDefault, false};
}

// Drives the back-end as its two neighbours do: calls on the record go through the function table,
// as from the facade, and some tests call device_ directly in place of the audio module. The
// results arrive in sink_ from other threads, so tests wait on its counters or on the log.
class OXADMDeviceTest : public ::testing::Test {
protected:
    void SetUp() override { vrl::hal::SetAudioHal(hal_); }
    void TearDown() override {
        // The device must be gone before the hardware layer is taken away. TearDown also runs
        // before the members are destroyed, so the sink and the manager still exist while the
        // device shuts down.
        destroy();
        vrl::hal::SetAudioHal(nullptr);
    }
    void create() {
        record_ = table_.createStruct();
        record_->onRecord = &Sink::onRecord;
        record_->onRequestPlayback = &Sink::onRequest;
        record_->onRestartNotify = &Sink::onRestart;
        record_->deviceManager = manager_;
        // Borrowed from the record: it becomes invalid once the record is destroyed and must not
        // be used after destroy().
        device_ = OXADMDevice::fromRecord(record_);
    }
    void destroy() {
        if (record_ != nullptr) table_.destroyStruct(record_);
        // Makes a second call harmless, since TearDown calls destroy() again after a test that has
        // already done so.
        record_ = nullptr;
    }
    bool waitFor(const std::function<bool()>& pred, int ms = 5000) { return hal_->waitUntil(pred, ms); }
    bool waitLog(const std::string& text, size_t count = 1, int ms = 5000) {
        // Measured on the steady clock and not on kit time, so the time limit still works while a
        // test holds the kit clock still.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (logs_.count(text) < count) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::yield();
        }
        return true;
    }
    // Lists stay empty, so opens fail at once; the selections are set, so no
    // restart waits for a device to appear.
    void selectionsWithoutDevices() {
        manager_->setMicrophones({}, id("Mic", "mic-1"));
        manager_->setSpeakers({}, id("Speakers", "spk-1"));
    }

    vrltest::LogCapture logs_;
    std::shared_ptr<FakeAudioHal> hal_ = std::make_shared<FakeAudioHal>();
    std::shared_ptr<vrltest::FakeDeviceManager> manager_ = std::make_shared<vrltest::FakeDeviceManager>();
    OXAudioDeviceCImpl table_ = getWebRTCOXAudioDeviceCImpl();
    OXAudioDeviceC* record_ = nullptr;
    OXADMDevice* device_ = nullptr;
    Sink sink_;
};

TEST_F(OXADMDeviceTest, TableLeavesPushEmptyAndDeviceSlotsSilent) {
    // Playback data is pulled through onRequestPlayback, so there is no push function and a caller
    // has to check the slot.
    EXPECT_EQ(table_.pushPlaybackData, nullptr);
    EXPECT_NE(table_.ReStart, nullptr);
    EXPECT_EQ(table_.getMicrophoneVolume(), 0);
    EXPECT_EQ(table_.getSpeakerVolume(), 0);
    EXPECT_TRUE(setOXAudioDeviceCImpl(&table_));
}

TEST_F(OXADMDeviceTest, StereoCaptureIsMixedToMonoAndDeliveredOnTheQueue) {
    vrl::ScopedManualClock clock;  // the silence feeder waits for kit time
    create();
    table_.Start(record_, &sink_);
    // Three interleaved frames: an ordinary pair, a negative odd sum, and both channels at the
    // maximum.
    const int16_t stereo[] = {1000, 2000, -3, 0, 32767, 32767};
    uint32_t newLevel = 0;
    EXPECT_EQ(device_->RecordedDataIsAvailable(stereo, 3, 4, 2, 48000, 25, 0, 0, false, newLevel), 0);
    ASSERT_TRUE(waitFor([&] { return sink_.records >= 1; }));
    std::lock_guard<std::mutex> l(sink_.m);
    ASSERT_EQ(sink_.recorded.back().size(), 3u);
    EXPECT_EQ(sink_.recorded.back()[0], 1500);
    // -3 + 0 halved is -1.5 and rounds down to -2; a division that truncates towards zero would
    // give -1.
    EXPECT_EQ(sink_.recorded.back()[1], -2);
    // The sum is 65534, which does not fit in 16 bits, so the mix has to add in a wider type
    // before halving.
    EXPECT_EQ(sink_.recorded.back()[2], 32767);
    EXPECT_EQ(sink_.delays.back(), 25);
}

TEST_F(OXADMDeviceTest, WithoutDevicesTheEngineGetsTenMillisecondsOfSilence) {
    vrl::ScopedManualClock clock;
    selectionsWithoutDevices();
    create();
    EXPECT_FALSE(table_.Create(record_, 48000));
    EXPECT_TRUE(logs_.contains("system no any mic devices"));
    // Start goes ahead although Create failed: the back-end counts as running and feeds silence in
    // place of the missing devices.
    table_.Start(record_, &sink_);
    EXPECT_TRUE(table_.isRunning(record_));
    for (int i = 1; i <= 5; ++i) {
        vrl::KitClock::advanceMsForTesting(OXADMDevice::kSilencePeriodMs);
        // The clock moves on only after this period's block has arrived in both directions, so
        // each advance is matched by a block and none are merged.
        ASSERT_TRUE(waitFor([&] { return sink_.silentRecords >= i && sink_.requests >= i; })) << i;
    }
    // Logged when silence begins and not repeated for each of the five blocks.
    EXPECT_EQ(logs_.count("Starting to receive silent audio"), 1u);
    EXPECT_EQ(logs_.count("Starting to send silent audio"), 1u);
}

TEST_F(OXADMDeviceTest, StallWatchdogRestartsEveryThreeSecondsOfKitTime) {
    vrl::ScopedManualClock clock;
    // Only a speaker: the capture notify time never moves.
    const auto speaker = hal_->addDevice([] {
        FakeAudioHal::DeviceSetup s;
        s.name = "Speakers";
        s.outputChannels = 2;
        return s;
    }());
    hal_->setDefaultOutput(speaker);
    manager_->setMicrophones({}, id("Mic", "mic-1"));
    manager_->setSpeakers({id("Speakers", "spk-1")}, id("Speakers", "spk-1"));
    create();
    ASSERT_TRUE(table_.Create_2(record_, 48000, false, ""));
    // This speaker is not marked as default, so it opens as index 1; in the test with both
    // directions the default speaker opens as index 0.
    EXPECT_TRUE(logs_.contains("open speaker device: Speakers, index: 1"));
    table_.Start(record_, &sink_);
    ASSERT_TRUE(waitFor([&] { return sink_.requests >= 2; }));  // the device plays

    // One past the limit, because the watchdog acts when more than kStallMs has gone by, not at
    // the limit itself.
    vrl::KitClock::advanceMsForTesting(OXADMDevice::kStallMs + 1);
    ASSERT_TRUE(waitLog("last notify time > 3000"));
    ASSERT_TRUE(waitFor([&] { return sink_.restarts >= 1; }));
    ASSERT_TRUE(waitLog("-------end restart audio device-------", 2));  // the open's mark and the restart's

    // Two more seconds: the watchdog looks again but the times were reset.
    const int silent = sink_.silentRecords;
    vrl::KitClock::advanceMsForTesting(2000);
    ASSERT_TRUE(waitFor([&] { return sink_.silentRecords > silent; }));
    EXPECT_EQ(logs_.count("last notify time > 3000"), 1u);
    // 2000 + 1001 is 3001 ms since the restart reset the times, which is just over the limit
    // again.
    vrl::KitClock::advanceMsForTesting(1001);
    ASSERT_TRUE(waitLog("last notify time > 3000", 2));
    ASSERT_TRUE(waitFor([&] { return sink_.restarts >= 2; }));
}

TEST_F(OXADMDeviceTest, SlowCaptureCallbacksRestartOnceThenBackOffForAMinute) {
    vrl::ScopedManualClock clock;
    selectionsWithoutDevices();
    create();
    uint32_t level = 0;
    const int16_t pcm[2] = {};
    // Advances kit time by the gap under test and then delivers one capture callback, with a
    // playout callback first so that playout never looks stalled. The calls run on the test's own
    // thread, so the log can be checked without waiting.
    auto callback = [&](int64_t afterMs) {
        vrl::KitClock::advanceMsForTesting(afterMs);
        size_t out = 0;
        int16_t play[2];
        device_->NeedMorePlayData(1, 2, 1, 48000, play, out, nullptr, nullptr);  // playout keeps going
        device_->RecordedDataIsAvailable(pcm, 1, 2, 1, 48000, 10, 0, 0, false, level);
    };
    const std::string restartLine = "record 5s, duration long count 10, restart";

    // The first callback opens a window; ten slow ones in it are not enough,
    // and callbacks 30 ms apart do not count.
    callback(0);
    for (int i = 0; i < 10; ++i) callback(45);
    // Starts at 450 because ten gaps of 45 ms have passed. The 156 callbacks that follow bring the
    // window to 5130 ms, so it closes with a count of just ten.
    for (int elapsed = 450; elapsed <= 5100; elapsed += 30) callback(30);
    EXPECT_EQ(logs_.count(restartLine), 0u);

    // Eleven or more in a window over five seconds: one restart.
    for (int elapsed = 0; elapsed <= 5100; elapsed += 45) callback(45);
    ASSERT_EQ(logs_.count(restartLine), 1u);

    // The next window opens sixty seconds later.
    for (int elapsed = 0; elapsed < 60000; elapsed += 45) callback(45);
    EXPECT_EQ(logs_.count(restartLine), 1u);
    for (int elapsed = 0; elapsed <= 5100; elapsed += 45) callback(45);
    EXPECT_EQ(logs_.count(restartLine), 2u);
}

TEST_F(OXADMDeviceTest, DefaultDeviceChangesWithinOneAndAHalfSecondsAreIgnored) {
    vrl::ScopedManualClock clock;
    selectionsWithoutDevices();
    // Changes of the system default are reported below, and they matter to a back-end that follows
    // the default.
    manager_->setFollowDefault(true);
    create();
    table_.Start(record_, &sink_);
    ASSERT_EQ(manager_->observerCount(), 1u);
    auto change = [&] { manager_->notifyObservers([](VRLDeviceNotify& n) { n.onDefaultInputChange(); }); };

    change();
    EXPECT_EQ(logs_.count("prepare mic restart"), 1u);
    // Lets the first restart report itself before time moves on, so that the next change is judged
    // by its distance in time and does not race with a restart just beginning.
    ASSERT_TRUE(waitFor([&] { return sink_.restarts >= 1; }));
    vrl::KitClock::advanceMsForTesting(1200);
    change();
    // 1200 ms after the accepted change is still inside the 1500 ms.
    EXPECT_EQ(logs_.count("prepare mic restart"), 1u);
    vrl::KitClock::advanceMsForTesting(400);
    change();
    // Now 1600 ms after the accepted change but just 400 ms after the ignored one, so an ignored
    // change does not start the period anew.
    EXPECT_EQ(logs_.count("prepare mic restart"), 2u);
}

TEST_F(OXADMDeviceTest, DestructionDuringARestartWaitsForIt) {
    vrl::ScopedManualClock clock;
    selectionsWithoutDevices();
    rtc::Event entered, release;
    std::atomic<bool> blockOnce{true};
    // Runs when the back-end asks for the selected speaker during the restart, which holds that
    // restart open at a known point. The exchange lets just the first call block, and the time
    // limit keeps a failed test from hanging.
    manager_->setOnSelectedSpeaker([&] {
        if (blockOnce.exchange(false)) {
            entered.Set();
            release.Wait(10000);
        }
    });
    create();
    std::thread restarter([&] { table_.ReStart(record_, &sink_); });
    ASSERT_TRUE(entered.Wait(5000));
    EXPECT_TRUE(device_->isRestarting());

    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        destroy();
        destroyed = true;
    });
    // Proves that the destroyer has reached its wait; checking destroyed earlier could pass merely
    // because that thread had not yet run.
    ASSERT_TRUE(waitLog("later delete ox audio device."));
    EXPECT_FALSE(destroyed);
    release.Set();
    restarter.join();
    destroyer.join();
    EXPECT_TRUE(destroyed);
    // The wait is announced once, not each time it looks again.
    EXPECT_EQ(logs_.count("later delete ox audio device."), 1u);
}

// Uses no manual clock, so kit time runs by itself and the silence feeder can really compete with
// the devices while they start.
TEST_F(OXADMDeviceTest, OpensAndRunsBothDirectionsOverTheHardwareLayer) {
    FakeAudioHal::DeviceSetup mic;
    mic.name = "Mic";
    mic.inputChannels = 2;
    FakeAudioHal::DeviceSetup out;
    out.name = "Speakers";
    out.outputChannels = 2;
    const auto micId = hal_->addDevice(mic);
    const auto outId = hal_->addDevice(out);
    hal_->setInputValue(micId, 0.25f);
    manager_->setMicrophones({id("Mic", "7")}, id("Mic", "7"));
    // The speaker follows the system default: module index 0.
    manager_->setSpeakers({id("Speakers", "8", true)}, id("Speakers", "8", true));
    hal_->setDefaultOutput(outId);
    create();
    ASSERT_TRUE(table_.Create(record_, 48000));
    EXPECT_TRUE(logs_.contains("open mic device: Mic, index: 0"));  // no default input: listed first
    EXPECT_TRUE(logs_.contains("open speaker device: Speakers, index: 0"));
    EXPECT_TRUE(device_->inputIsCreated());
    EXPECT_TRUE(device_->outputIsCreated());

    table_.Start(record_, &sink_);
    // The silence feeder may fill in until the start completes; then the
    // microphone's own blocks flow.
    ASSERT_TRUE(waitFor([&] { return sink_.records - sink_.silentRecords >= 5 && sink_.requests >= 5; }));
    std::vector<std::vector<int16_t>> recorded;
    std::vector<int32_t> delays;
    {
        // Copied under the lock because the device is still running and may append; the checks
        // then work on the copies.
        std::lock_guard<std::mutex> l(sink_.m);
        recorded = sink_.recorded;
        delays = sink_.delays;
    }
    table_.Stop(record_);
    EXPECT_FALSE(table_.isRunning(record_));
    EXPECT_GT(device_->recordBytes(), 0u);

    size_t fromMicrophone = 0;
    for (size_t i = 0; i < recorded.size(); ++i) {
        // Told apart by size and first sample: the microphone delivers a constant value that is
        // not zero.
        if (recorded[i].size() == OXADMDevice::kSilenceBytes / 2 && recorded[i][0] == 0) continue;  // silence
        ++fromMicrophone;
        ASSERT_EQ(recorded[i].size(), 480u);  // mono 10 ms
        // 0.25 * 32768 is 8192, and the mix to mono keeps the value because both channels carry
        // the same one.
        EXPECT_EQ(recorded[i][0], 8192);
        EXPECT_GE(delays[i], 0);
    }
    EXPECT_GE(fromMicrophone, 5u);
}

TEST_F(OXADMDeviceTest, AMicrophoneWithoutPermissionIsNotOpened) {
    vrl::ScopedManualClock clock;
    manager_->setPermission(2);
    manager_->setMicrophones({id("Mic", "7")}, id("Mic", "7"));
    create();
    EXPECT_FALSE(table_.Create_2(record_, 48000, true, ""));
    // The microphone is listed and selected, so it is the permission that stops the open, and the
    // message repeats the value set above.
    EXPECT_TRUE(logs_.contains("create mic device fail. check permission is 2"));
}

}  // namespace

namespace {

struct CountingDelegate : VRLAudioGraphDelegate {
    std::atomic<int> voiced{0};
    std::atomic<int> requests{0};
    void onNewAudioRecordingData(OXAudioBuffer& b) override {
        // 960 bytes are 480 mono samples of 16 bits, or 10 ms at 48 kHz. The first sample must not
        // be zero, so blocks from the silence feeder are not counted.
        if (b.bytes == 960 && b.channels == 1 && static_cast<const int16_t*>(b.data)[0] != 0) ++voiced;
    }
    uint64_t onRequestAudioPlaybackData(OXAudioBuffer& b, OXAudioBuffer*) override {
        ++requests;
        return b.bytes;
    }
    void onAudioDeviceRestart() override {}
};

TEST_F(OXADMDeviceTest, TheDeviceFacadeRunsOverThisBackEnd) {
    FakeAudioHal::DeviceSetup headset;
    headset.name = "Headset";
    headset.inputChannels = 1;
    headset.outputChannels = 2;
    const auto both = hal_->addDevice(headset);
    hal_->setDefaultInput(both);
    hal_->setDefaultOutput(both);
    // Any level above zero would do; it makes the captured blocks count as voiced.
    hal_->setInputValue(both, 0.5f);
    manager_->setMicrophones({id("Headset", "3", true)}, id("Headset", "3", true));
    manager_->setSpeakers({id("Headset", "3", true)}, id("Headset", "3", true));

    // The facade makes its own record from the table. The fixture's create() is not used here, so
    // record_ stays null and TearDown has nothing to destroy.
    auto facade = OXAudioDevice::init(&table_);
    auto delegate = std::make_shared<CountingDelegate>();
    facade->delegate = delegate;
    ASSERT_TRUE(facade->Create(48000, manager_));
    facade->Start();
    EXPECT_TRUE(facade->isRunning());
    EXPECT_TRUE(waitFor([&] { return delegate->voiced >= 5 && delegate->requests >= 5; }));
    facade->Stop();
    // Destroys the facade while the delegate is still held. Left to the end of the scope, the
    // local delegate pointer would go first, because it was declared later.
    facade.reset();
}

}  // namespace

// The back-end table and the device facade over counting back-ends.

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "VRLKit/Audio/Device/OXAudioDevice.h"
#include "tests/support/FakeDeviceManager.h"
#include "tests/support/LogCapture.h"

namespace {

using SlotArray = void (*[kOXAudioDeviceCImplSlotCount])();

// A back-end that counts its calls; slots 2 and 3 check that no two openings overlap.
struct Counting {
    // The state is static because the table holds plain function pointers: its lambdas cannot
    // capture anything and have to reach their counters this way.
    static inline std::atomic<int> creates{0};
    static inline std::atomic<int> createInside{0};
    static inline std::atomic<bool> overlapped{false};
    static inline std::atomic<int> restarts{0};
    static inline std::atomic<int> destroys{0};
    static inline std::atomic<bool> answer{true};
    // Points to the record made last and dangles once destroyStruct has deleted it, so tests read
    // it only while that facade is alive.
    static inline OXAudioDeviceC* lastRecord = nullptr;

    // Statics survive from one test to the next within a process, so the fixture calls this before
    // each test.
    static void reset() {
        creates = 0;
        createInside = 0;
        overlapped = false;
        restarts = 0;
        destroys = 0;
        answer = true;
    }
    static OXAudioDeviceCImpl table() {
        // Starting from the no-op table fills every required slot. Slots not replaced below,
        // Create_2 among them, keep their no-op behaviour and are not counted.
        OXAudioDeviceCImpl t = *getNoopImpl();
        t.createStruct = [] {
            lastRecord = new OXAudioDeviceC();
            return lastRecord;
        };
        t.destroyStruct = [](OXAudioDeviceC* r) {
            ++destroys;
            delete r;
        };
        // Counts attempts, not successes: creates goes up and the record gets its rate even when
        // the answer is false.
        t.Create = [](OXAudioDeviceC* r, int32_t rate) {
            // A non-zero previous value means another thread is already inside an opening, on
            // whichever facade, since the counter is shared by all of them.
            if (createInside.fetch_add(1) != 0) overlapped = true;
            for (int i = 0; i < 2000; ++i) std::this_thread::yield();  // widen the window
            ++creates;
            r->sampleRate = rate;
            createInside.fetch_sub(1);
            return answer.load();
        };
        t.ReStart = [](OXAudioDeviceC*, void*) { ++restarts; };
        return t;
    }
};

// Keeps what the facade forwards, so a test can compare it with what it passed to the record's C
// callbacks.
struct Delegate : VRLAudioGraphDelegate {
    std::vector<OXAudioBuffer> recorded;
    uint64_t requested = 0;
    int restarts = 0;
    // Copies the buffer descriptor only; its data field still points to the caller's samples.
    void onNewAudioRecordingData(OXAudioBuffer& b) override { recorded.push_back(b); }
    uint64_t onRequestAudioPlaybackData(OXAudioBuffer& b, OXAudioBuffer* second) override {
        EXPECT_EQ(second, nullptr);
        requested = b.bytes;
        // Answering half the request lets the test tell the delegate's result apart from the
        // requested size and from the 0 given without a delegate.
        return b.bytes / 2;
    }
    void onAudioDeviceRestart() override { ++restarts; }
};

class OXAudioDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        Counting::reset();
        table_ = Counting::table();
    }
    // The table is a fixture member, so it outlives the devices a test body makes, and a test can
    // change a slot before calling this.
    std::shared_ptr<OXAudioDevice> make() { return OXAudioDevice::init(&table_); }

    OXAudioDeviceCImpl table_{};
    // The fixture holds the owning reference; a test can reset it to see how a facade behaves once
    // the manager is gone.
    std::shared_ptr<vrltest::FakeDeviceManager> manager_ = std::make_shared<vrltest::FakeDeviceManager>();
};

// Begins with the no-op table installed, so there is a known previous table to compare with after
// each refusal.
TEST(OXAudioDeviceCImplTest, InstallRefusesANullPointerOrAnyRequiredSlotAndKeepsThePreviousTable) {
    ASSERT_TRUE(setOXAudioDeviceCImpl(getNoopImpl()));
    EXPECT_FALSE(setOXAudioDeviceCImpl(nullptr));

    for (size_t slot = 0; slot < kOXAudioDeviceCImplSlotCount; ++slot) {
        OXAudioDeviceCImpl t = Counting::table();
        SlotArray slots;
        // Views the table as an array of function pointers, so one slot at a time can be nulled by
        // index. This needs the struct to hold exactly kOXAudioDeviceCImplSlotCount pointers and
        // nothing else.
        std::memcpy(slots, &t, sizeof(t));
        slots[slot] = nullptr;
        std::memcpy(&t, slots, sizeof(t));
        // Slots 6 and 7 may be null; a null in any other slot must make the install fail.
        const bool optional = slot == 6 || slot == 7;
        EXPECT_EQ(setOXAudioDeviceCImpl(&t), optional) << "slot " << slot;
        if (!optional) {
            EXPECT_EQ(getInstalledOXAudioDeviceCImpl()->createStruct, getNoopImpl()->createStruct)
                << "slot " << slot;
        }
        // An install with slot 6 or 7 empty succeeds and replaces the table, so the no-op one is
        // put back before the next slot is tried.
        ASSERT_TRUE(setOXAudioDeviceCImpl(getNoopImpl()));
    }
}

TEST(OXAudioDeviceCImplTest, InitBufferLeavesTheTimestampAndIgnoresNull) {
    // Every field starts with a value other than its reset value; the address of b merely serves
    // as a non-null pointer. The delay resets to -1, not 0.
    OXAudioBufferC b{2, 10, &b, 1234, 7};
    InitOXAudioBufferC(&b);
    EXPECT_EQ(b.channels, 0);
    EXPECT_EQ(b.bytes, 0u);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.delayMs, -1);
    EXPECT_EQ(b.timestampMs, 1234);
    InitOXAudioBufferC(nullptr);
}

TEST(OXAudioDeviceCImplTest, InitWithoutATableInstallsTheNoopBackEnd) {
    // No table installed in this process (each case runs in its own process
    // under ctest; clear it for runs of the whole executable).
    std::memset(getInstalledOXAudioDeviceCImpl(), 0, sizeof(OXAudioDeviceCImpl));
    auto device = OXAudioDevice::init();
    // Comparing one function pointer is enough to tell which table init installed.
    EXPECT_EQ(getInstalledOXAudioDeviceCImpl()->Create, getNoopImpl()->Create);
    EXPECT_EQ(getNoopImpl()->getSpeakerList2, getNoopImpl()->getSpeakerList);

    auto manager = std::make_shared<vrltest::FakeDeviceManager>();
    EXPECT_TRUE(device->Create(22050, manager));
    EXPECT_EQ(device->sampleRate, 22050);
    EXPECT_TRUE(device->isRunning());
    EXPECT_EQ(device->getMicrophoneVolume(), 0);
    EXPECT_EQ(device->getSpeakerVolume(), 0);
    EXPECT_EQ(device->getPlaybackDataMode(), 0);
    OXAudioBuffer b;
    EXPECT_EQ(device->sendAudioPlaybackDataToDevice(b), 0u);
    EXPECT_EQ(OXAudioDevice::GetCPULoad(), -1.0f);
    EXPECT_EQ(OXAudioDevice::GetMaxCPULoad(), -1.0f);
}

TEST(OXAudioDeviceCImplTest, NoopRecordHoldsTheLastOpenedRate) {
    OXAudioDeviceCImpl* noop = getNoopImpl();
    OXAudioDeviceC* record = noop->createStruct();
    EXPECT_EQ(record->sampleRate, 0);
    EXPECT_TRUE(noop->Create(record, 16000));
    EXPECT_EQ(record->sampleRate, 16000);
    // The one-direction opening writes the same field as Create, so the record shows whichever
    // opening came last.
    EXPECT_TRUE(noop->Create_2(record, 44100, true, ""));
    EXPECT_EQ(record->sampleRate, 44100);
    EXPECT_FALSE(noop->isRunning(nullptr));
    // The record came from this table's createStruct and has to go back through the same table's
    // destroyStruct.
    noop->destroyStruct(record);
}

TEST_F(OXAudioDeviceTest, CreateOpensOnceAndLaterAnswersWhetherTheRateMatches) {
    auto device = make();
    EXPECT_TRUE(device->Create(48000, manager_));
    // The second call does not reach the back-end. It is answered by comparing rates: 48000
    // against 48000 gives true, while 44100 below gives false.
    EXPECT_TRUE(device->Create(48000, manager_));
    EXPECT_EQ(Counting::creates, 1);
    EXPECT_FALSE(device->Create(44100, manager_));
    EXPECT_EQ(Counting::creates, 1);
}

TEST_F(OXAudioDeviceTest, RefusedCreateIsNotRetriedAndLeavesTheFacadeNotCreated) {
    auto device = make();
    Counting::answer = false;
    EXPECT_FALSE(device->Create(32000, manager_));
    // 48000 is the value the facade had before the call; a refused opening must not store the
    // 32000 that was asked for.
    EXPECT_EQ(device->sampleRate, 48000);
    Counting::answer = true;
    EXPECT_TRUE(device->Create(32000, manager_));
    EXPECT_EQ(device->sampleRate, 32000);
    // One back-end call for each Create: the refused one and the successful one. A retry inside
    // the facade would make it more.
    EXPECT_EQ(Counting::creates, 2);
}

TEST_F(OXAudioDeviceTest, EmptyManagerIsRefusedWithoutWritingTheRecord) {
    auto device = make();
    EXPECT_FALSE(device->Create(48000, nullptr));
    EXPECT_FALSE(device->Create(true, "", 48000, nullptr));
    // The callbacks are still null, which shows that the manager is checked before anything is
    // wired into the record.
    EXPECT_EQ(Counting::lastRecord->onRecord, nullptr);
    EXPECT_EQ(Counting::lastRecord->onRequestPlayback, nullptr);
    EXPECT_EQ(Counting::lastRecord->onRestartNotify, nullptr);
    EXPECT_EQ(Counting::creates, 0);
}

TEST_F(OXAudioDeviceTest, OneDirectionCreateOpensAgainAndLeavesCreatedAlone) {
    auto device = make();
    EXPECT_TRUE(device->Create(false, "", 16000, manager_));
    EXPECT_TRUE(device->Create(true, "", 16000, manager_));
    EXPECT_EQ(device->sampleRate, 16000);
    // Not created yet: the full open still reaches the back-end.
    EXPECT_TRUE(device->Create(48000, manager_));
    // The one-direction openings do not go through the counted Create slot, so the 1 comes from
    // the full open alone.
    EXPECT_EQ(Counting::creates, 1);
}

// Twelve threads share four facades, three on each through i % kFacades. This covers both racing
// calls on one facade and openings on different facades.
TEST_F(OXAudioDeviceTest, ConcurrentCreatesAreSerialisedAcrossFacades) {
    constexpr int kFacades = 4;
    constexpr int kThreadsPerFacade = 3;
    std::vector<std::shared_ptr<OXAudioDevice>> devices;
    for (int i = 0; i < kFacades; ++i) devices.push_back(make());
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kFacades * kThreadsPerFacade; ++i) {
        threads.emplace_back([&, i] {
            if (devices[i % kFacades]->Create(48000, manager_)) ++ok;
        });
    }
    for (auto& t : threads) t.join();
    // Losers of the race on a facade succeed too, because they ask for the rate that is already
    // open.
    EXPECT_EQ(ok, kFacades * kThreadsPerFacade);
    EXPECT_EQ(Counting::creates, kFacades);  // once per facade
    // The flag is shared by all facades, so it stays false only if openings are serialised across
    // them and not just within each one.
    EXPECT_FALSE(Counting::overlapped);
}

TEST_F(OXAudioDeviceTest, CallbacksForwardToTheDelegateAndDropWithoutOne) {
    auto device = make();
    ASSERT_TRUE(device->Create(48000, manager_));
    OXAudioDeviceC* record = Counting::lastRecord;
    int16_t pcm[4] = {1, 2, 3, 4};
    // Two channels, 8 bytes, timestamp 777 and delay 12; the values differ so that a mixed-up
    // field would show after the conversion.
    OXAudioBufferC c{2, sizeof(pcm), pcm, 777, 12};

    // Without a delegate (or user pointer): nothing happens, a request fills 0.
    record->onRecord(device.get(), c);
    EXPECT_EQ(record->onRequestPlayback(device.get(), c), 0u);
    record->onRestartNotify(device.get());
    // The first argument is the user pointer through which the callback finds its facade; null
    // must be tolerated as well.
    EXPECT_EQ(record->onRequestPlayback(nullptr, c), 0u);

    auto delegate = std::make_shared<Delegate>();
    device->delegate = delegate;
    record->onRecord(device.get(), c);
    ASSERT_EQ(delegate->recorded.size(), 1u);
    const OXAudioBuffer& got = delegate->recorded[0];
    EXPECT_EQ(got.channels, 2);
    // The same address, so the samples are passed on without being copied.
    EXPECT_EQ(got.data, static_cast<void*>(pcm));
    EXPECT_EQ(got.bytes, sizeof(pcm));
    EXPECT_EQ(got.timestampMs, 777);
    EXPECT_EQ(got.delayMs, 12);
    // The delegate answers 8 / 2 = 4 bytes, and that count has to come back through the C callback
    // unchanged.
    EXPECT_EQ(record->onRequestPlayback(device.get(), c), sizeof(pcm) / 2);
    EXPECT_EQ(delegate->requested, sizeof(pcm));
    record->onRestartNotify(device.get());
    EXPECT_EQ(delegate->restarts, 1);
}

TEST_F(OXAudioDeviceTest, SelectionGoesToTheManagerThenRestartsAndNothingOnceItIsGone) {
    vrltest::LogCapture logs;
    auto device = make();
    VRLDeviceId mic{"Mic", "Mic", "7", false, false};
    manager_->setMicrophones({mic}, mic);
    ASSERT_TRUE(device->Create(48000, manager_));
    EXPECT_EQ(device->getMicrophone().id, "7");
    EXPECT_EQ(device->getMicrophoneList().size(), 1u);

    VRLDeviceId speaker{"Out", "Out", "9", false, false};
    device->setSpeaker(speaker);
    device->setMicrophone(mic);
    EXPECT_EQ(manager_->speakerSelections(), 1);
    EXPECT_EQ(manager_->micSelections(), 1);
    EXPECT_EQ(device->getSpeaker().id, "9");
    // One restart for each of the two selections, speaker and microphone.
    EXPECT_EQ(Counting::restarts, 2);
    EXPECT_TRUE(logs.contains("prepare restarting audiodevice by set speaker"));
    EXPECT_TRUE(logs.contains("prepare restarting audiodevice by set microphone"));

    // Drops the last owning reference. The facade does not keep the manager alive, so lookups turn
    // empty and the next selection ends before the restart, leaving the count at 2.
    manager_.reset();
    EXPECT_TRUE(device->getMicrophone().empty());
    EXPECT_TRUE(device->getSpeakerList().empty());
    device->setSpeaker(speaker);
    EXPECT_EQ(Counting::restarts, 2);
}

TEST_F(OXAudioDeviceTest, RestartSlotMayBeEmpty) {
    // Has to happen before make, so the device is built from a table without the restart slot. The
    // selection must still reach the manager.
    table_.ReStart = nullptr;
    auto device = make();
    ASSERT_TRUE(device->Create(48000, manager_));
    device->setMicrophone(VRLDeviceId{});
    EXPECT_EQ(manager_->micSelections(), 1);
}

TEST_F(OXAudioDeviceTest, DestructionFreesTheRecordThroughItsOwnTableAndLogs) {
    vrltest::LogCapture logs;
    {
        auto device = make();
        EXPECT_TRUE(logs.contains("ctor oxdevice2 "));
        device->setDefaultSpeaker();
        EXPECT_TRUE(device->isDefaultSpeaker());
    }
    // The scope above held the only reference to the device, so its record has been destroyed by
    // now, exactly once.
    EXPECT_EQ(Counting::destroys, 1);
    EXPECT_TRUE(logs.contains("dtor oxdevice "));
}

TEST(OXAudioDeviceNoTableTest, AFacadeBuiltBeforeAnyTableDoesNothing) {
    std::memset(getInstalledOXAudioDeviceCImpl(), 0, sizeof(OXAudioDeviceCImpl));
    // Built directly and not through init, because init would install the no-op table and hide the
    // case under test.
    OXAudioDevice device;
    auto manager = std::make_shared<vrltest::FakeDeviceManager>();
    EXPECT_FALSE(device.Create(48000, manager));
    device.Start();
    EXPECT_FALSE(device.isRunning());
}

}  // namespace

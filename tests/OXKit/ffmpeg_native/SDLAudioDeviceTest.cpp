#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OXKit/ffmpeg_native/AudioDriftWatch.h"
#include "OXKit/ffmpeg_native/BoundedBlockingQueue.h"
#include "OXKit/ffmpeg_native/PlayoutQueueBound.h"
#include "tests/OXKit/ffmpeg_native/SdlAudioTestKit.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SanitizerScale.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestWait.h"

namespace {

using namespace vrltest;
using vrl::test::waitUntil;

// Samples no two windows of which look alike, never zero, so a stream can
// be located in them and told apart from the silence SDL inserts.
std::vector<int16_t> noiseSamples(size_t n, uint32_t seed) {
    std::vector<int16_t> out(n);
    uint32_t s = seed;
    for (auto& v : out) {
        s = s * 1664525u + 1013904223u;
        v = static_cast<int16_t>(s >> 16);
        if (v == 0) v = 1;
    }
    return out;
}

// Ends the process when its scope is not left in time, so a hang fails the
// suite at once and names what hung, instead of waiting for ctest's limit.
class HangWatchdog {
public:
    HangWatchdog(std::chrono::milliseconds limit, std::string what) : what_(std::move(what)) {
        thread_ = std::thread([this, limit] {
            std::unique_lock<std::mutex> lk(m_);
            if (!cv_.wait_for(lk, limit, [this] { return done_; })) {
                std::fprintf(stderr, "HangWatchdog: %s did not end within %lld ms\n", what_.c_str(),
                             static_cast<long long>(limit.count()));
                std::fflush(stderr);
                std::abort();
            }
        });
    }
    ~HangWatchdog() {
        {
            std::lock_guard<std::mutex> lk(m_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    HangWatchdog(const HangWatchdog&) = delete;
    HangWatchdog& operator=(const HangWatchdog&) = delete;

private:
    std::string what_;
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

// The nice value of each thread of this process named `name`.
std::vector<int> niceOfThreadsNamed(const std::string& name) {
    std::vector<int> out;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return out;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::string comm;
        std::getline(std::ifstream(std::string("/proc/self/task/") + e->d_name + "/comm"), comm);
        if (comm != name) continue;
        errno = 0;
        const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(std::atol(e->d_name)));
        if (errno == 0) out.push_back(nice);
    }
    ::closedir(dir);
    return out;
}

// The nice value a new thread of this process ends up with when it asks for
// `wanted`: the machine may refuse a raise.
int niceAThreadGetsAsking(int wanted) {
    int got = 0;
    std::thread scratch([&] {
        const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
        (void)::setpriority(PRIO_PROCESS, tid, wanted);
        got = ::getpriority(PRIO_PROCESS, tid);
    });
    scratch.join();
    return got;
}

// Samples enough to place a stretch of noise in its source.
constexpr size_t kProbeSamples = 16;

// Where `part` stops following `whole`: each stretch of `part` must come
// from `whole` later than the stretch before it, with gaps between them
// allowed (a device resync drops what was queued). `part.size()` when it
// follows it throughout.
size_t firstOutOfOrder(const std::vector<int16_t>& part, const std::vector<int16_t>& whole) {
    auto from = whole.begin();
    size_t i = 0;
    while (i < part.size()) {
        const size_t probe = std::min(kProbeSamples, part.size() - i);
        auto w = std::search(from, whole.end(), part.begin() + static_cast<std::ptrdiff_t>(i),
                             part.begin() + static_cast<std::ptrdiff_t>(i + probe));
        if (w == whole.end()) return i;
        while (i < part.size() && w != whole.end() && part[i] == *w) {
            ++i;
            ++w;
        }
        from = w;
    }
    return part.size();
}

std::vector<int16_t> readSamples(const std::string& path) {
    const std::string bytes = readFile(path);
    std::vector<int16_t> out(bytes.size() / 2);
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
}

// The disk driver reads the capture from one file and writes the playout to
// another, at the pace of the wall clock.
class SdlDiskAudio : public testing::Test {
protected:
    void SetUp() override {
        input = noiseSamples(kRate * 4, 7);
        ASSERT_TRUE(writeFile(dir.file("in.raw"), std::string(reinterpret_cast<const char*>(input.data()),
                                                               input.size() * 2)));
        setenv("SDL_DISKAUDIOFILEIN", dir.file("in.raw").c_str(), 1);
        setenv("SDL_DISKAUDIOFILE", dir.file("out.raw").c_str(), 1);
        sdl = std::make_unique<ScopedSdlAudio>("disk");
        ASSERT_TRUE(sdl->ok());
    }
    void TearDown() override { sdl.reset(); }

    TestDataDir dir;
    std::vector<int16_t> input;
    std::unique_ptr<ScopedSdlAudio> sdl;
};

TEST_F(SdlDiskAudio, CaptureIsBitExactAndPlayoutReachesTheDeviceInOrder) {
    LogCapture log;
    auto manager = defaultDevices();
    EngineStandIn engine;
    const auto playout = noiseSamples(kRate * 10, 99);
    engine.setSignal([&](int16_t* out, size_t n, uint64_t at) {
        std::memcpy(out, playout.data() + std::min<size_t>(at, playout.size() - n), n * 2);
    });
    {
        SdlDeviceRecord dev(manager);
        engine.install(dev.record());
        ASSERT_TRUE(dev.table().Create(dev.record(), kRate));
        dev.table().Start(dev.record(), &engine);
        // Counted from the first sound: on a busy machine SDL's driver may
        // deliver most of a second of silence before its first read.
        ASSERT_TRUE(waitUntil(
            [&] {
                const auto got = engine.captured();
                const auto first = std::find_if(got.begin(), got.end(), [](int16_t v) { return v != 0; });
                return got.end() - first >= kRate * 3 / 2;
            },
            std::chrono::milliseconds(15000)));
        dev.table().Stop(dev.record());
        EXPECT_FALSE(dev.table().isRunning(dev.record()));
    }
    const bool resynced = engine.restarts() > 0;
    // Capture flows once playout has started, so it begins somewhere inside
    // the file (after any silence SDL's driver gives before its first read;
    // the file holds no zero) and from there matches it sample for sample,
    // or, when a slow machine made the device resynchronise (which drops
    // what was queued), in order with that gap.
    auto got = engine.captured();
    got.erase(got.begin(), std::find_if(got.begin(), got.end(), [](int16_t v) { return v != 0; }));
    ASSERT_GE(got.size(), kProbeSamples);
    EXPECT_GT(got.size(), size_t(kRate));
    if (!resynced) {
        const auto at = std::search(input.begin(), input.end(), got.begin(), got.begin() + kProbeSamples);
        ASSERT_NE(at, input.end());
        const size_t offset = static_cast<size_t>(at - input.begin());
        const size_t n = std::min(got.size(), input.size() - offset);
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + n, input.begin() + offset)) << "offset " << offset;
    } else {
        EXPECT_EQ(firstOutOfOrder(got, input), got.size()) << "captured out of order, of " << got.size();
    }

    // What the device wrote, with SDL's silence left out, is the engine's
    // playout in order: from its first sample on without loss, or, after a
    // resync, in order with that gap.
    auto out = readSamples(dir.file("out.raw"));
    out.erase(std::remove(out.begin(), out.end(), int16_t(0)), out.end());
    ASSERT_GT(out.size(), size_t(kRate));
    if (!resynced) {
        const auto diff = std::mismatch(out.begin(), out.end(), playout.begin());
        EXPECT_EQ(diff.first, out.end()) << "differs at sample " << (diff.first - out.begin()) << " of "
                                         << out.size();
    } else {
        EXPECT_EQ(firstOutOfOrder(out, playout), out.size()) << "played out of order, of " << out.size();
    }
}

class SdlDummyAudio : public testing::Test {
protected:
    void SetUp() override {
        sdl = std::make_unique<ScopedSdlAudio>("dummy");
        ASSERT_TRUE(sdl->ok());
    }
    void TearDown() override { sdl.reset(); }
    std::unique_ptr<ScopedSdlAudio> sdl;
};

// Playout is pulled every 20 ms; the figures go to the report.
TEST_F(SdlDummyAudio, PlayoutRequestsKeepATwentyMsCadence) {
    auto manager = defaultDevices();
    EngineStandIn engine;
    SdlDeviceRecord dev(manager);
    engine.install(dev.record());
    ASSERT_TRUE(dev.table().Create(dev.record(), kRate));
    dev.table().Start(dev.record(), &engine);
    ASSERT_TRUE(waitUntil([&] { return engine.requestTimesMs().size() >= 150; },
                                     std::chrono::milliseconds(15000)));
    dev.table().Stop(dev.record());
    const auto g = gaps(engine.requestTimesMs());
    RecordProperty("request_gap_median_ms", std::to_string(percentile(g, 0.5)));
    RecordProperty("request_gap_p99_ms", std::to_string(percentile(g, 0.99)));
    // Requests ask for the time that passed, so the engine sees real time
    // whatever the gaps: 48 samples per ms.
    EXPECT_GE(percentile(g, 0.5), 19.0);
    EXPECT_LT(engine.played(), uint64_t(kRate) * 60);
}

TEST_F(SdlDummyAudio, DefaultChangeRestartsOnceAndAudioGoesOn) {
    struct Case {
        bool followDefault;
        int notifications;
        int restarts;
        bool engineStalls;  // one playout request takes longer than the device waits for
    };
    // Longer than the gap between playout requests the device tolerates
    // before it resynchronises.
    constexpr auto kEngineStall = std::chrono::milliseconds(300);
    const Case cases[] = {
        {true, 1, 1, false}, {true, 2, 1, false}, {false, 2, 0, false}, {true, 1, 1, true}, {false, 2, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "follow " << c.followDefault << ", notices " << c.notifications
                                        << ", engine stalls " << c.engineStalls);
        LogCapture log;
        auto manager = defaultDevices();
        manager->setFollowDefault(c.followDefault);
        EngineStandIn engine;
        std::atomic<bool> stallDue{false};
        engine.setSignal([&](int16_t* out, size_t n, uint64_t) {
            if (stallDue.exchange(false)) std::this_thread::sleep_for(kEngineStall);
            std::fill_n(out, n, int16_t(0));
        });
        SdlDeviceRecord dev(manager);
        engine.install(dev.record());
        ASSERT_TRUE(dev.table().Create(dev.record(), kRate));
        dev.table().Start(dev.record(), &engine);
        ASSERT_EQ(manager->observerCount(), 1u);
        // Two notices inside 1500 ms: the second one finds the decision made.
        for (int i = 0; i < c.notifications; ++i)
            manager->notifyObservers([](VRLDeviceNotify& n) { n.onDefaultInputChange(); });
        if (c.restarts > 0) {
            ASSERT_TRUE(waitUntil([&] { return log.contains("restart audio device success."); }));
            ASSERT_TRUE(waitUntil([&] { return dev.table().isRunning(dev.record()); }));
        }
        // Stalled once the device runs for good: a stall inside the restart
        // would meet a request thread that is being stopped.
        if (c.engineStalls) {
            stallDue.store(true);
            ASSERT_TRUE(waitUntil([&] { return log.contains("resync audio device:"); }));
        }
        // Audio continues: playout requests keep coming after the notices.
        const size_t before = engine.requestTimesMs().size();
        ASSERT_TRUE(waitUntil([&] { return engine.requestTimesMs().size() >= before + 10; }));
        // Stopped first, so no resynchronisation is half-way when counted.
        dev.table().Stop(dev.record());
        EXPECT_EQ(static_cast<int>(log.count("restart audio device success.")), c.restarts);
        // A stall on a busy machine may resynchronise the device, which the
        // engine hears of as of a restart too; the notices add nothing else.
        const int resyncs = static_cast<int>(log.count("resync audio device:"));
        EXPECT_EQ(engine.restarts(), c.restarts + resyncs) << resyncs << " resynchronisations";
    }
}

// Only the loss of the device this one opened, in a direction that does
// not follow the system default, reopens; at most once per 1500 ms.
TEST_F(SdlDummyAudio, DeviceRemovalRestartsOnlyForTheOpenedDevice) {
    struct Case {
        const char* what;
        bool followDefault;
        bool otherId;
        int removals;
        int reopens;
    };
    const Case cases[] = {
        {"opened speaker gone", false, false, 1, 1},
        {"twice at once", false, false, 2, 1},
        {"another device", false, true, 1, 0},
        {"follows the default", true, false, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        auto manager = defaultDevices();
        manager->setFollowDefault(c.followDefault);
        EngineStandIn engine;
        SdlDeviceRecord dev(manager);
        engine.install(dev.record());
        ASSERT_TRUE(dev.table().Create(dev.record(), kRate));
        dev.table().Start(dev.record(), &engine);
        const SDL_AudioDeviceID id = dev.device()->speakerIdForTesting() + (c.otherId ? 100 : 0);
        for (int i = 0; i < c.removals; ++i) dev.device()->onDeviceRemoved(id, false);
        if (c.reopens > 0) {
            ASSERT_TRUE(waitUntil([&] { return log.contains("restart audio device success."); }));
            ASSERT_TRUE(waitUntil([&] { return dev.table().isRunning(dev.record()); }));
        }
        EXPECT_EQ(static_cast<int>(log.count("restart audio device success.")), c.reopens);
        EXPECT_TRUE(dev.table().isRunning(dev.record()));
    }
}

// A device manager that records the speaker each open asked for, and runs a
// test's action once, in the next open, after that open read the selection.
class OpenRecordingDevices : public FakeDeviceManager {
public:
    VRLDeviceId speakerToOpen() override {
        const VRLDeviceId chosen = getSelectedSpeaker();
        std::function<void()> act;
        {
            std::lock_guard<std::mutex> l(m_);
            opened_.push_back(chosen.id);
            act = std::move(nextOpen_);
            nextOpen_ = nullptr;
        }
        if (act) act();
        return chosen;
    }
    void onNextOpen(std::function<void()> act) {
        std::lock_guard<std::mutex> l(m_);
        nextOpen_ = std::move(act);
    }
    std::vector<std::string> opened() const {
        std::lock_guard<std::mutex> l(m_);
        return opened_;
    }

private:
    mutable std::mutex m_;
    std::vector<std::string> opened_;
    std::function<void()> nextOpen_;
};

// A user's speaker selection that arrives while the device reopens, after
// that reopen read the previous selection: once the reopen ends the device
// reopens on the selection made last, and runs. The reopen under way was
// asked for by an earlier selection, by a change of the system default, or is
// the engine's create.
TEST_F(SdlDummyAudio, ASelectionDuringAReopenIsAppliedAfterIt) {
    enum class First { selection, defaultChange, create };
    struct Case {
        const char* what;
        First first;
        std::vector<const char*> selectedMeanwhile;
    };
    const Case cases[] = {
        {"during a selection's reopen", First::selection, {"spk-b"}},
        {"two during a selection's reopen", First::selection, {"spk-b", "spk-c"}},
        {"during a default change's reopen", First::defaultChange, {"spk-b"}},
        {"during the create", First::create, {"spk-b"}},
    };
    // Speakers without a name open SDL's default device, the only one the
    // dummy driver has; the manager tells them apart by their ids.
    const auto speaker = [](const char* id) { return VRLDeviceId{"", "", id, false, false}; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HangWatchdog watchdog(std::chrono::milliseconds(kSanitizedBuild ? 60000 : 20000), c.what);
        LogCapture log;
        auto manager = std::make_shared<OpenRecordingDevices>();
        const auto mics = defaultDevices()->getMicrophoneList();
        manager->setMicrophones(mics, mics[0]);
        manager->setSpeakers({defaultDevices()->getSpeakerList()[0], speaker("spk-a"), speaker("spk-b"),
                              speaker("spk-c")},
                             speaker("spk-a"));
        manager->setFollowDefault(c.first == First::defaultChange);
        EngineStandIn engine;
        SdlDeviceRecord dev(manager);
        engine.install(dev.record());
        // The selections, each as the device facade makes one: stored, then
        // a restart asked for. They run beside the open that read the
        // selection before them, as the user's thread would.
        std::thread user;
        std::atomic<bool> asked{false};
        const auto selectMeanwhile = [&] {
            user = std::thread([&] {
                for (const char* id : c.selectedMeanwhile) {
                    manager->selectSpeakerDevice(speaker(id));
                    dev.table().ReStart(dev.record(), nullptr);
                }
                asked.store(true);
            });
            // Beside a reopen the asks return at once; a create is what
            // they wait for, and the create goes on once they do.
            if (c.first != First::create) {
                user.join();
            } else {
                EXPECT_TRUE(waitUntil([&] { return asked.load() || log.contains("restart waits for the create"); }));
            }
        };
        if (c.first == First::create) manager->onNextOpen(selectMeanwhile);
        ASSERT_TRUE(dev.table().Create(dev.record(), kRate));
        if (c.first == First::create) {
            user.join();
        } else {
            dev.table().Start(dev.record(), &engine);
            manager->onNextOpen(selectMeanwhile);
            if (c.first == First::selection) {
                manager->selectSpeakerDevice(speaker("spk-a"));
                dev.table().ReStart(dev.record(), nullptr);
            } else {
                manager->notifyObservers([](VRLDeviceNotify& n) { n.onDefaultOutputChange(); });
            }
        }
        // The reopen under way, then one more for everything asked meanwhile;
        // after a create the device is not started, so its reopen runs nothing
        // and has ended once the asking thread returned.
        const size_t runs = c.first == First::create ? 0 : 2;
        EXPECT_TRUE(waitUntil([&] { return log.count("restart audio device success.") >= runs; }));
        const auto opened = manager->opened();
        ASSERT_FALSE(opened.empty());
        EXPECT_EQ(opened.back(), c.selectedMeanwhile.back()) << "the speaker selected last was never opened";
        EXPECT_EQ(log.count("restart audio device success."), runs);
        EXPECT_NE(dev.device()->speakerIdForTesting(), 0u);
        if (c.first != First::create) {
            EXPECT_TRUE(dev.table().isRunning(dev.record()));
        }
        dev.table().Stop(dev.record());
    }
}

// Destroying a device while it reopens waits for the reopen to end.
TEST_F(SdlDummyAudio, DestroyDuringARestartWaitsForIt) {
    auto manager = defaultDevices();
    manager->setFollowDefault(true);
    EngineStandIn engine;
    auto dev = std::make_unique<SdlDeviceRecord>(manager);
    engine.install(dev->record());
    ASSERT_TRUE(dev->table().Create(dev->record(), kRate));
    dev->table().Start(dev->record(), &engine);
    manager->notifyObservers([](VRLDeviceNotify& n) { n.onDefaultOutputChange(); });
    dev.reset();  // no crash, no hang, nothing left running
    SUCCEED();
}

// Closing (stop, then destroy) while a default-device change reopens the
// device: the close waits the reopen out or makes it give up, never hangs,
// and the reopen does not run the closed device again. The close comes at
// once, and once the reopen has begun.
TEST_F(SdlDummyAudio, CloseDuringADefaultChangeRestartLeavesItStopped) {
    constexpr int kRounds = kSanitizedBuild ? 15 : 30;
    const std::chrono::milliseconds limit(kSanitizedBuild ? 60000 : 20000);
    for (const bool afterBegin : {false, true}) {
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(testing::Message() << (afterBegin ? "after the reopen began" : "at once") << ", round "
                                            << round);
            HangWatchdog watchdog(limit, afterBegin ? "a close after the reopen began" : "a close at once");
            LogCapture log;
            auto manager = defaultDevices();
            manager->setFollowDefault(true);
            EngineStandIn engine;
            auto dev = std::make_unique<SdlDeviceRecord>(manager);
            engine.install(dev->record());
            ASSERT_TRUE(dev->table().Create(dev->record(), kRate));
            dev->table().Start(dev->record(), &engine);
            manager->notifyObservers([](VRLDeviceNotify& n) { n.onDefaultOutputChange(); });
            if (afterBegin) {
                // Opening the device logged the first of these lines.
                ASSERT_TRUE(
                    waitUntil([&] { return log.count("-------start restart audio device-------") >= 2; }));
            }
            dev->table().Stop(dev->record());
            // The reopen has ended, finished before the stop or given up.
            ASSERT_TRUE(waitUntil([&] {
                return log.contains("restart audio device success.") || log.contains("restart audio device given up");
            }));
            EXPECT_FALSE(dev->table().isRunning(dev->record()));
            EXPECT_EQ(manager->observerCount(), 0u) << "the stopped device still observes the device manager";
            const SDL_AudioDeviceID speaker = dev->device()->speakerIdForTesting();
            if (speaker != 0) {
                EXPECT_NE(SDL_GetAudioDeviceStatus(speaker), SDL_AUDIO_PLAYING);
            }
            dev.reset();
        }
    }
}

// A speaker alone: the microphone is missing, so capture silence keeps the
// engine's cadence; no playout is pulled by silence since the speaker runs.
TEST_F(SdlDummyAudio, MissingMicrophoneIsCoveredWithSilence) {
    auto manager = defaultDevices();
    EngineStandIn engine;
    SdlDeviceRecord dev(manager);
    engine.install(dev.record());
    ASSERT_TRUE(dev.table().Create_2(dev.record(), kRate, false, ""));
    dev.table().Start(dev.record(), &engine);
    ASSERT_TRUE(waitUntil([&] { return engine.capturedSamples() >= 1024u * 10; }));
    const auto got = engine.captured();
    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](int16_t v) { return v == 0; }));
    dev.table().Stop(dev.record());
}

// Whichever directions open, the engine hears the microphone side: the
// device's capture, or silence in place of a missing microphone. A
// microphone alone has no playout to wait for before its capture counts.
TEST_F(SdlDummyAudio, CaptureReachesTheEngineForEveryOpenedPair) {
    struct Case {
        const char* what;
        bool both;
        bool microphone;  // with `both` false: which one direction opens
        bool fromDevice;  // the capture is the device's, not the silence feeder's
    };
    const Case cases[] = {
        {"microphone and speaker", true, true, true},
        {"microphone only", false, true, true},
        {"speaker only", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto manager = defaultDevices();
        EngineStandIn engine;
        SdlDeviceRecord dev(manager);
        engine.install(dev.record());
        ASSERT_TRUE(c.both ? dev.table().Create(dev.record(), kRate)
                           : dev.table().Create_2(dev.record(), kRate, c.microphone, ""));
        dev.table().Start(dev.record(), &engine);
        // One second of audio.
        EXPECT_TRUE(waitUntil([&] { return engine.capturedSamples() >= size_t(kRate); },
                              std::chrono::seconds(20)))
            << engine.capturedSamples() << " samples captured";
        dev.table().Stop(dev.record());
        EXPECT_EQ(dev.device()->capturedBytes() > 0, c.fromDevice) << dev.device()->capturedBytes();
    }
}

// A two-sided open that fails on the speaker leaves alone a microphone that
// was open and running before it: a device started with its microphone
// before a call, on a machine without a speaker, is opened again when the
// call starts, and its capture must go on.
TEST_F(SdlDummyAudio, AFailedTwoSidedOpenKeepsARunningMicrophone) {
    auto manager = defaultDevices();
    manager->setSpeakers({manager->getSpeakerList()[0]}, {});
    EngineStandIn engine;
    SdlDeviceRecord dev(manager);
    engine.install(dev.record());
    ASSERT_TRUE(dev.table().Create_2(dev.record(), kRate, true, ""));
    dev.table().Start(dev.record(), &engine);
    ASSERT_TRUE(waitUntil([&] { return engine.capturedSamples() > 0; }, std::chrono::seconds(20)));
    // The engine's opening at the call's start: both at once, then each.
    EXPECT_FALSE(dev.table().Create(dev.record(), kRate));
    EXPECT_FALSE(dev.table().Create_2(dev.record(), kRate, false, ""));
    EXPECT_TRUE(dev.table().Create_2(dev.record(), kRate, true, ""));
    dev.table().Start(dev.record(), &engine);
    const size_t before = engine.capturedSamples();
    // A tenth of a second more from the microphone.
    EXPECT_TRUE(waitUntil([&] { return engine.capturedSamples() >= before + size_t(kRate) / 10; },
                          std::chrono::seconds(20)))
        << engine.capturedSamples() - before << " samples captured since";
    EXPECT_TRUE(dev.device()->capturedBytes() > 0);
    dev.table().Stop(dev.record());
}

// The capture and the two playout threads run at the highest priority the
// process may take: nice -10 where it may raise it, else its default, as a
// thread of the test gets; each says what it asked for and got.
TEST_F(SdlDummyAudio, TheAudioThreadsRunAtRaisedPriority) {
    constexpr int kRaisedNice = -10;
    const char* const kThreads[] = {"audioDev_miccb", "AudioDev_spkreq", "AudioDev_spkcb"};
    LogCapture log;
    auto manager = defaultDevices();
    EngineStandIn engine;
    SdlDeviceRecord dev(manager);
    engine.install(dev.record());
    ASSERT_TRUE(dev.table().Create(dev.record(), kRate));
    dev.table().Start(dev.record(), &engine);
    // Each thread sets its priority first, then logs.
    ASSERT_TRUE(waitUntil([&] { return log.count("set priority 1.000000") == std::size(kThreads); }))
        << log.count("set priority 1.000000");
    const int expected = niceAThreadGetsAsking(kRaisedNice);
    for (const char* name : kThreads) {
        SCOPED_TRACE(name);
        EXPECT_EQ(niceOfThreadsNamed(name), std::vector<int>{expected});
    }
    dev.table().Stop(dev.record());
}

TEST_F(SdlDummyAudio, OpenFailsCleanlyOnBadRequests) {
    struct Case {
        const char* what;
        std::function<void(FakeDeviceManager&)> setup;
        int rate;
    };
    VRLDeviceId hostile{"x", "%s%s%n%n../../../../dev/null\n\t\x01", "7", false, false};
    const Case cases[] = {
        {"permission refused", [](FakeDeviceManager& m) { m.setPermission(1); }, kRate},
        {"only the default entry", [](FakeDeviceManager& m) { m.setMicrophones({m.getMicrophoneList()[0]}, {}); },
         kRate},
        {"nothing selected", [](FakeDeviceManager& m) { m.setMicrophones(m.getMicrophoneList(), {}); }, kRate},
        {"hostile device name",
         [&](FakeDeviceManager& m) { m.setMicrophones({m.getMicrophoneList()[0], hostile}, hostile); }, kRate},
        {"zero rate", [](FakeDeviceManager&) {}, 0},
        {"negative rate", [](FakeDeviceManager&) {}, -48000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto manager = defaultDevices();
        c.setup(*manager);
        EngineStandIn engine;
        SdlDeviceRecord dev(manager);
        engine.install(dev.record());
        EXPECT_FALSE(dev.table().Create(dev.record(), c.rate));
        EXPECT_EQ(dev.device()->micIdForTesting(), 0u);
        EXPECT_EQ(dev.device()->speakerIdForTesting(), 0u);
    }
    // Without a device manager nothing opens.
    SdlDeviceRecord orphan(nullptr);
    EXPECT_FALSE(orphan.table().Create(orphan.record(), kRate));
}

TEST_F(SdlDummyAudio, ManyDevicesComeAndGoCleanly) {
    auto manager = defaultDevices();
    for (int i = 0; i < 20; ++i) {
        EngineStandIn engine;
        SdlDeviceRecord dev(manager);
        engine.install(dev.record());
        ASSERT_TRUE(dev.table().Create(dev.record(), kRate));
        dev.table().Start(dev.record(), &engine);
        if (i % 2) dev.table().Stop(dev.record());
    }
    EXPECT_EQ(manager->observerCount(), 0u);
}

// Playout far ahead of capture counts one event per delivery; three inside
// five seconds resynchronise once, fewer let the window lapse. Playout is
// measured from capture's first bytes: a capture that starts two seconds
// after playout (as a freshly opened source may) is no drift, though drift
// after it still is.
TEST(AudioDriftWatch, ThreeEventsInsideFiveSecondsResynchroniseOnce) {
    struct Step {
        int64_t atMs;
        uint64_t captured;
        uint64_t played;
        bool resync;
    };
    const uint64_t ahead = AudioDriftWatch::kDriftBytes;
    constexpr uint64_t kBytesPerSecond = 96000;  // 48 kHz mono 16-bit
    constexpr uint64_t kLateStart = 2 * kBytesPerSecond;
    constexpr uint64_t kBuffer = 2048;
    // A delivery `atMs` after capture's late start, playout as far ahead as
    // that start plus `drift`.
    const auto late = [&](int64_t atMs, uint64_t drift, bool resync) {
        const uint64_t captured = kBuffer + static_cast<uint64_t>(atMs) * kBytesPerSecond / 1000;
        return Step{atMs, captured, captured + kLateStart + drift, resync};
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"three events", {{0, 0, ahead, false}, {1000, 0, ahead, false}, {2000, 0, ahead, false},
                          {4999, 0, 0, false}, {5000, 0, 0, true}}},
        {"two events", {{0, 0, ahead, false}, {1000, 0, ahead, false}, {5000, 0, 0, false},
                        {5100, 0, ahead, false}, {9000, 0, 0, false}}},
        {"just under the threshold", {{0, 0, ahead - 1, false}, {1, 0, ahead - 1, false},
                                      {2, 0, ahead - 1, false}, {6000, 0, ahead - 1, false}}},
        {"capture ahead is no drift", {{0, ahead * 2, 0, false}, {1, ahead * 2, 0, false},
                                       {2, ahead * 2, 0, false}, {6000, ahead * 2, 0, false}}},
        {"spread over two windows", {{0, 0, ahead, false}, {4000, 0, ahead, false}, {5000, 0, 0, false},
                                     {6000, 0, ahead, false}, {12000, 0, 0, false}}},
        {"capture starting two seconds late",
         {late(0, 0, false), late(1000, 0, false), late(2000, 0, false), late(5000, 0, false), late(8000, 0, false)}},
        {"drift after a late start", {late(0, 0, false), late(1000, ahead, false), late(2000, ahead, false),
                                      late(3000, ahead, false), late(6000, 0, true)}},
    };
    for (const Case& c : cases) {
        AudioDriftWatch w;
        for (const Step& s : c.steps) {
            EXPECT_EQ(w.onDelivery(s.captured, s.played, s.atMs), s.resync) << c.what << " at " << s.atMs;
        }
    }
}

// SDL's playout queue fed with 40 ms pieces (two 20 ms pulls) and drained at
// the wall clock's pace, except while the sound server stalls: a standing
// backlog is skipped once, down to the kept margin; short stalls and late
// passes, whose backlog the device drains again, are left alone.
TEST(PlayoutQueueBound, ASkipTakesOnlyAStandingBacklog) {
    constexpr size_t kBytesPerMs = 96;  // 48 kHz mono 16-bit
    constexpr int64_t kPieceMs = 40;
    constexpr size_t kPiece = kPieceMs * kBytesPerMs;
    struct Case {
        const char* what;
        int64_t stallFromMs;      // the sink consumes nothing in [from, to)
        int64_t stallToMs;
        bool catchesUp;           // after the stall the sink takes the backlog at once
        size_t minSkippedMs;
        size_t maxSkippedMs;
    };
    const Case cases[] = {
        {"healthy", 0, 0, false, 0, 0},
        {"start-up stall that stays", 0, 400, false, 400 - 2 * size_t(PlayoutQueueBound::kKeepMs), 400},
        {"stall the sink catches up on", 2000, 2400, true, 0, 0},
        {"short stall that stays", 3000, 3100, false, 0, 120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlayoutQueueBound bound(48000);
        size_t queued = 0;
        size_t lowestLate = SIZE_MAX;  // the queue's lowest level in the last two seconds
        size_t skipped = 0;
        for (int64_t now = 0; now < 8000; now += kPieceMs) {
            const size_t skip = bound.onPiece(queued, kPiece, now);
            ASSERT_LE(skip, kPiece);
            ASSERT_EQ(skip % 2, 0u);
            skipped += skip;
            queued += kPiece - skip;
            const bool stalled = now >= c.stallFromMs && now < c.stallToMs;
            if (!stalled) {
                const size_t take = (c.catchesUp && now == c.stallToMs) ? queued : kPiece;
                queued -= std::min(queued, take);
            }
            if (now >= 6000) lowestLate = std::min(lowestLate, queued);
        }
        EXPECT_EQ(skipped, bound.skippedBytesForTesting());
        EXPECT_GE(skipped, c.minSkippedMs * kBytesPerMs);
        EXPECT_LE(skipped, c.maxSkippedMs * kBytesPerMs);
        // Whatever happened, no standing delay above the bound remains.
        EXPECT_LE(lowestLate, size_t(PlayoutQueueBound::kStandingAboveMs) * kBytesPerMs);
    }
    // A reset (a resynchronisation emptied the queue) drops a pending skip.
    PlayoutQueueBound bound(48000);
    bound.onPiece(100 * kBytesPerMs, kPiece, 0);
    EXPECT_EQ(bound.onPiece(100 * kBytesPerMs, kPiece / 8, PlayoutQueueBound::kWindowMs), kPiece / 8);
    bound.reset(48000);
    EXPECT_EQ(bound.onPiece(0, kPiece, PlayoutQueueBound::kWindowMs + 1), 0u);
    // Without a rate nothing is skipped.
    PlayoutQueueBound unset;
    EXPECT_EQ(unset.onPiece(1 << 20, kPiece, 0), 0u);
    EXPECT_EQ(unset.onPiece(1 << 20, kPiece, 5000), 0u);
}

TEST(BoundedBlockingQueue, AbortedPutGivesUpAndNegativeCapacityIsRefused) {
    EXPECT_THROW(BoundedBlockingQueue<int>(-1), std::invalid_argument);
    BoundedBlockingQueue<int> q(2);
    EXPECT_TRUE(q.put(1));
    EXPECT_TRUE(q.put(2));
    std::atomic<bool> abort{true};
    EXPECT_FALSE(q.put(3, &abort));
    int v = 0;
    EXPECT_TRUE(q.try_take(v));
    EXPECT_EQ(v, 1);
    EXPECT_EQ(q.take(), 2);
    EXPECT_FALSE(q.try_take(v));
}

// The capture thread's stop: the playback side's resynchronisation clears the
// queue on its own thread, around and after the stop, and the waiting consumer
// must still return.
TEST(BoundedBlockingQueue, AnAbortedTakeReturnsThoughTheQueueIsClearedMeanwhile) {
    BoundedBlockingQueue<int> q(2);
    std::atomic<bool> abort{false};
    std::promise<bool> took;
    auto result = took.get_future();
    std::thread consumer([&] {
        int v = 0;
        took.set_value(q.take(v, &abort));
    });
    q.clear();
    abort.store(true);
    q.wake();
    q.clear();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(result.get());
    consumer.join();

    // Not aborted: an item is taken as usual.
    abort.store(false);
    ASSERT_TRUE(q.put(7));
    int v = 0;
    EXPECT_TRUE(q.take(v, &abort));
    EXPECT_EQ(v, 7);
}

}  // namespace

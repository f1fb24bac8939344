// The engine's set-up and configuration, no-op mode with its self drive, a
// microphone that fails to open, and the receive-side refusals.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <memory>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include "VRLKit/Audio/Device/OXMemoryAudioDevice.h"
#include "VRLKit/DebugConfig/DebugConfig.h"
#include "VRLSdwan/Utils/VRLDataDirectory.h"
#include "tests/support/SanitizerScale.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestWait.h"
#include "VRLKit/Audio/VRLAudioEngine.h"
#include "VRLKit/Audio/VRLAudioFilterProtocol.h"
#include "VRLKit/Call/VRLCallAudioEngineAdapter.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "tests/support/FakeDeviceManager.h"
#include "tests/VRLSdwan/Session/FakeSessionLink.h"
#include "tests/VRLSdwan/Session/SessionTestSupport.h"

using namespace sessiontest;

namespace {

constexpr long long kSid = 777;

struct CountingObserver : VRLAudioFlowNotify {
    void onReceiveAudioSample(shared_const_buffer pcm, long long) override {
        ++samples;
        bytes += static_cast<long long>(pcm.size());
    }
    std::atomic<int> samples{0};
    std::atomic<long long> bytes{0};
};

struct EngineOnLink {
    explicit EngineOnLink(const OXAudioDeviceCImpl* table) : link(0.0, 1), a(1, kSid, link.socket(0)) {
        // With TZ unset glibc re-reads the zone (free, strdup) on every
        // mktime of the logger under a lock TSan cannot see; a set TZ keeps it still.
        setenv("TZ", "UTC", 0);
        tzset();
        VRLDispatch::sharedInst().init(2);
        link.socket(0)->keepSent = false;
        a.session->init();
        engine->deviceTable = table;
        engine->deviceManager = manager;
    }
    ~EngineOnLink() { engine->Stop(); }
    FakeSessionLink link;
    Member a;
    std::shared_ptr<vrltest::FakeDeviceManager> manager = std::make_shared<vrltest::FakeDeviceManager>();
    std::shared_ptr<VRLAudioEngine> engine = VRLAudioEngine::init();
};

}  // namespace

TEST(AudioEngine, ConstructionAndSettings) {
    auto e = VRLAudioEngine::init();
    EXPECT_EQ(e->getAudioSampleRate(), 48000);
    EXPECT_EQ(e->getAudioFrameMs(), 10);
    EXPECT_EQ(e->getAudioPreferredMode(), 3);
    VRLAudioEngine plain;
    EXPECT_EQ(plain.getAudioPreferredMode(), 1);
    EXPECT_EQ(plain.getAudioFrameMs(), 10);
    plain.setAudioPreferredMode(VRLCallAudioPreferredMode2);
    EXPECT_EQ(plain.getAudioFrameMs(), 5);
    plain.setAudioPreferredMode(VRLCallAudioPreferredMode3);
    EXPECT_EQ(plain.getAudioFrameMs(), 20);
    // A mode the engine does not know keeps the frame length.
    plain.setAudioPreferredMode(static_cast<VRLCallAudioPreferredMode>(7));
    EXPECT_EQ(plain.getAudioPreferredMode(), 7);
    EXPECT_EQ(plain.getAudioFrameMs(), 20);
    plain.setAudioPreferredMode(VRLCallAudioPreferredMode1);
    EXPECT_EQ(plain.getAudioFrameMs(), 10);

    for (int bad : {0, 21, -3}) {
        e->setMaxMixNum(bad);
        EXPECT_EQ(e->getMaxMixNum(), VRLAudioEngine::kDefaultMaxMixNum) << bad;
    }
    e->setMaxMixNum(1);
    EXPECT_EQ(e->getMaxMixNum(), 1);
    e->setMaxMixNum(20);
    EXPECT_EQ(e->getMaxMixNum(), 20);

    const int before = e->getDenoiseLevel();
    e->setDenoiseLevel(4);
    EXPECT_EQ(e->getDenoiseLevel(), before);
    e->setDenoiseLevel(-1);
    EXPECT_EQ(e->getDenoiseLevel(), -1);
    // The engine's default: gain control on.
    EXPECT_TRUE(e->getDefaultAudioFilterConfig().agc);
}

// The call's status line reads the noise level and the filter settings on
// its own thread while the application changes them on another: each read
// sees one whole setting, never a half-written one.
TEST(AudioEngine, FilterSettingsAreReadWhileAnotherThreadChangesThem) {
    auto e = VRLAudioEngine::init();
    constexpr int kChanges = 400;
    std::atomic<bool> done{false};
    std::thread settings([&] {
        for (int i = 0; i < kChanges; ++i) {
            OXDefAudioFilterConfig c = e->getDefaultAudioFilterConfig();
            c.agc = i % 2 == 0;
            c.denoiseLevel = i % 5 - 1;  // -1 (off) to 3
            e->setDefaultAudioFilterConfig(c);
        }
        done = true;
    });
    while (!done.load()) {
        const int level = e->getDenoiseLevel();
        EXPECT_GE(level, -1);
        EXPECT_LE(level, 3);
        const OXDefAudioFilterConfig c = e->getDefaultAudioFilterConfig();
        EXPECT_GE(c.denoiseLevel, -1);
        EXPECT_LE(c.denoiseLevel, 3);
        std::this_thread::yield();
    }
    settings.join();
    EXPECT_EQ(e->getDenoiseLevel(), (kChanges - 1) % 5 - 1);
}

TEST(AudioEngine, NoopModeIsMutedDeafAndSelfDriven) {
    EngineOnLink t(getNoopImpl());
    CountingObserver played;
    t.engine->addPlayingObserver(&played);
    t.engine->setTransportSession(t.a.session);
    t.engine->Start();
    EXPECT_TRUE(t.engine->isRunning());
    EXPECT_TRUE(t.engine->isNoopModeForTesting());
    EXPECT_TRUE(t.engine->getisMuted());
    EXPECT_TRUE(t.engine->getisSpeakerMuted());
    // A second Start changes nothing.
    t.engine->Start();
    // The self drive runs the capture and playout paths every 20 ms.
    ASSERT_TRUE(waitFor([&] { return played.samples.load() >= 5; }, std::chrono::seconds(10)));
    EXPECT_EQ(played.bytes.load() / played.samples.load(), 1920);
    EXPECT_NE(t.engine->lastFrameMs(), 0);
    // Capture runs, but muted: the call status hears no voice.
    ASSERT_TRUE(t.engine->captureSession());
    EXPECT_EQ(VRLCallAudioEngineAdapter(t.engine).getVoiceActivity(), 0);
    // A frame from another member creates a session but nobody is heard.
    t.engine->setAudioSampleRate(16000);
    EXPECT_EQ(t.engine->getAudioSampleRate(), 48000);
    t.engine->Stop();
    EXPECT_FALSE(t.engine->isRunning());
    EXPECT_FALSE(t.engine->getisMuted());
    const int after = played.samples.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_LE(played.samples.load(), after + 1);
    t.engine->delPlayingObserver(&played);
}

// The share's filter may be replaced while the playout thread hands it
// the played sound (a data race under TSan when the setter was unguarded).
TEST(AudioEngine, TheShareFilterIsReplacedWhileThePlayoutFeedsIt) {
    struct Filter final : VRLExternalAudioFilter {
        void onRecvExternalPlaybackbuffer(char*, int bytes) override {
            if (bytes > 0) ++buffers;
        }
        std::atomic<int> buffers{0};
    };
    EngineOnLink t(getNoopImpl());
    auto first = std::make_shared<Filter>();
    auto second = std::make_shared<Filter>();
    t.engine->setTransportSession(t.a.session);
    t.engine->setScreenShareOpened(true, 1);
    t.engine->Start();
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        for (int i = 0; !done.load(); ++i) {
            t.engine->setExternalAudioFilter(i % 2 ? std::weak_ptr<VRLExternalAudioFilter>(first)
                                                   : std::weak_ptr<VRLExternalAudioFilter>(second));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const bool fed =
        waitFor([&] { return first->buffers.load() >= 3 && second->buffers.load() >= 3; }, std::chrono::seconds(20));
    done = true;
    swapper.join();
    EXPECT_TRUE(fed);
    t.engine->setScreenShareOpened(false, 0);
    t.engine->Stop();
}

TEST(AudioEngine, FailedMicrophoneMutesTheEngine) {
    auto script = std::make_shared<OXMemoryAudioScript>();
    script->openMicrophone = false;
    OXMemoryAudioDevice::setNextScriptForTesting(script);
    EngineOnLink t(getMemoryOXAudioDeviceCImplForTesting());
    t.engine->setTransportSession(t.a.session);
    t.engine->Start();
    EXPECT_TRUE(t.engine->isRunning());
    EXPECT_TRUE(t.engine->getisMuted());
}

TEST(AudioEngine, ReceivePathRefusesBadInputAndBoundsItsState) {
    EngineOnLink t(getNoopImpl());
    t.engine->setTransportSession(t.a.session);
    t.engine->Start();
    auto payload = shared_const_buffer(std::string(40, 'x'));
    // Malformed contexts: no session is made.
    for (const std::string& ctx : {std::string(), std::string("\x81", 1), std::string(7, '\xff')}) {
        t.engine->didReceiveAudioData(t.a.session, payload, shared_const_buffer(ctx), 1, 42);
    }
    EXPECT_EQ(t.engine->receiveSessionCountForTesting(), 0u);
    // A participant map without the sender: dropped.
    t.engine->setActiveParticipants(std::make_shared<VRLAudioEngine::ParticipantMap>(
        VRLAudioEngine::ParticipantMap{{5, 1}, {6, 1}}));
    const std::string good("\xA0\x00\x07", 3);
    t.engine->didReceiveAudioData(t.a.session, payload, shared_const_buffer(good), 1, 42);
    EXPECT_EQ(t.engine->receiveSessionCountForTesting(), 0u);
    t.engine->didReceiveAudioData(t.a.session, payload, shared_const_buffer(good), 1, 5);
    EXPECT_EQ(t.engine->receiveSessionCountForTesting(), 1u);
    // A flood from one peer with wild sequence numbers and short payloads:
    // the jitter buffer caps what it holds.
    for (int i = 0; i < 5000; ++i) {
        const std::string p(static_cast<size_t>(i % 3), '\x7f');
        t.engine->didReceiveAudioData(t.a.session, shared_const_buffer(p), shared_const_buffer(good),
                                      static_cast<short>(i * 7919), 5);
    }
    auto s = t.engine->receiveSessionOf(5);
    ASSERT_TRUE(s);
    EXPECT_LE(s->jitter().queuedFramesForTesting(), VRLJitterBuffer::kMaxQueuedFrames);
    // Without a participant map any sender gets a session, but a flood of
    // made-up uids stops at the cap; known senders keep theirs.
    t.engine->setActiveParticipants(nullptr);
    for (long long uid = 1000; uid < 1000 + 3 * static_cast<long long>(VRLAudioEngine::kMaxReceiveSessions); ++uid)
        t.engine->didReceiveAudioData(t.a.session, payload, shared_const_buffer(good), 1, uid);
    EXPECT_EQ(t.engine->receiveSessionCountForTesting(), VRLAudioEngine::kMaxReceiveSessions);
    EXPECT_TRUE(t.engine->receiveSessionOf(5));
    EXPECT_FALSE(t.engine->receiveSessionOf(1000 + 2 * static_cast<long long>(VRLAudioEngine::kMaxReceiveSessions)));
    // Once the call names its participants the strangers' sessions go and
    // room is made again.
    t.engine->setActiveParticipants(std::make_shared<VRLAudioEngine::ParticipantMap>(
        VRLAudioEngine::ParticipantMap{{5, 1}, {6, 1}}));
    EXPECT_EQ(t.engine->receiveSessionCountForTesting(), 1u);
    t.engine->didReceiveAudioData(t.a.session, payload, shared_const_buffer(good), 1, 6);
    EXPECT_EQ(t.engine->receiveSessionCountForTesting(), 2u);
    // Playout requests of awkward sizes end cleanly.
    std::vector<char> pcm(4096);
    for (uint64_t n : {0ull, 1ull, 2ull, 39ull, 40ull, 41ull, 4096ull}) {
        OXAudioBuffer b;
        b.channels = 1;
        b.data = pcm.data();
        b.bytes = n;
        EXPECT_EQ(t.engine->onRequestAudioPlaybackData(b, nullptr), n);
    }
}

TEST(AudioEngine, ActiveParticipantsDriveSilenceGating) {
    EngineOnLink t(getNoopImpl());
    t.engine->setTransportSession(t.a.session);
    t.engine->Start();
    auto out = t.engine->captureSession();
    ASSERT_TRUE(out);
    VRLAudioEngine::ParticipantMap robots;
    for (long long i = 0; i < 12; ++i) robots[804000 + i] = 1;
    t.engine->setActiveParticipants(std::make_shared<VRLAudioEngine::ParticipantMap>(robots));
    EXPECT_FALSE(out->dtxEnabled);
    VRLAudioEngine::ParticipantMap eleven;
    for (long long i = 0; i < 11; ++i) eleven[100 + i] = 1;
    t.engine->setActiveParticipants(std::make_shared<VRLAudioEngine::ParticipantMap>(eleven));
    EXPECT_TRUE(out->dtxEnabled);
    EXPECT_EQ(out->silenceSendIntervalMs, 1500);
}

namespace {

constexpr size_t kStaleFrameSamples = 480;
constexpr int64_t kStaleByMs = 900;

// One capture frame stamped 900 ms in the past: the capture session refuses
// it as a timestamp fault.
void feedStaleCapture(VRLAudioEngine& engine, std::vector<short>& pcm) {
    OXAudioBuffer b;
    b.channels = 1;
    b.data = pcm.data();
    b.bytes = pcm.size() * sizeof(short);
    b.timestampMs = vrl::KitClock::wallMs() - kStaleByMs;
    engine.onNewAudioRecordingData(b);
}

}  // namespace

TEST(AudioEngine, MicrophoneTimestampFaultsRestartAtMostOncePerSecond) {
    vrl::ScopedManualClock clock;
    // Far from any restart an earlier test of this process may have made.
    vrl::KitClock::advanceMsForTesting(5000);
    // The no-op back-end: the re-selection is a no-op there, so no restart
    // is still running when the engine stops.
    EngineOnLink t(getNoopImpl());
    t.engine->setTransportSession(t.a.session);
    t.engine->Start();
    std::vector<short> pcm(kStaleFrameSamples, 0);
    auto feedStale = [&] { feedStaleCapture(*t.engine, pcm); };
    feedStale();
    EXPECT_EQ(t.engine->microphoneRestartsForTesting(), 1);
    vrl::KitClock::advanceMsForTesting(500);
    feedStale();
    EXPECT_EQ(t.engine->microphoneRestartsForTesting(), 1);
    vrl::KitClock::advanceMsForTesting(600);
    feedStale();
    EXPECT_EQ(t.engine->microphoneRestartsForTesting(), 2);
}

namespace {

// An engine over the memory back-end, started under the settable clock moved
// `farMs` on: far from any restart an earlier test of this process made.
struct StartedMemoryEngine {
    explicit StartedMemoryEngine(int64_t farMs) : script(scriptAfter(farMs)), t(getMemoryOXAudioDeviceCImplForTesting()) {
        t.engine->setTransportSession(t.a.session);
        t.engine->Start();
    }
    static std::shared_ptr<OXMemoryAudioScript> scriptAfter(int64_t farMs) {
        vrl::KitClock::advanceMsForTesting(farMs);
        auto next = std::make_shared<OXMemoryAudioScript>();
        OXMemoryAudioDevice::setNextScriptForTesting(next);
        return next;
    }
    vrl::ScopedManualClock clock;
    std::shared_ptr<OXMemoryAudioScript> script;
    EngineOnLink t;
};

}  // namespace

// The re-selection runs on a thread the engine owns: Stop waits for it before
// it stops the device, so none outlives the device or the engine.
TEST(AudioEngine, MicrophoneRestartEndsWithStop) {
    StartedMemoryEngine m(60000);
    EngineOnLink& t = m.t;
    const std::shared_ptr<OXMemoryAudioScript>& script = m.script;
    std::vector<short> pcm(kStaleFrameSamples, 0);
    auto feedStale = [&] { feedStaleCapture(*t.engine, pcm); };
    feedStale();
    EXPECT_TRUE(script->waitFor([](const auto& r) { return r.restarts == 1; }));
    // Until its thread has returned, the first re-selection serves any fault.
    ASSERT_TRUE(vrl::test::waitUntil([&] { return !t.engine->microphoneRestartBusyForTesting(); }));
    vrl::KitClock::advanceMsForTesting(1100);
    // This one may still be at work when the engine stops.
    feedStale();
    t.engine->Stop();
    EXPECT_EQ(t.engine->microphoneRestartsForTesting(), 2);
    EXPECT_EQ(script->snapshot().restarts, 2);
}

// A capture callback already past the engine's running check when Stop runs
// reports its fault after Stop has taken the re-selection thread: that fault
// starts no re-selection, which nobody would join and which would reopen the
// stopped device.
namespace {

// Holds the capture callback inside the capture session until released.
class GateFilter : public VRLAudioFilterProtocol {
public:
    explicit GateFilter(int rate) : VRLAudioFilterProtocol(rate, false) {}
    int filterType() override { return kSimpleGain; }
    void filterAudio(char*, int) override {
        std::unique_lock<std::mutex> l(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(l, [&] { return open_; });
    }
    void filterAudio(char* d, int b, bool) override { filterAudio(d, b); }
    bool waitEntered() {
        std::unique_lock<std::mutex> l(mutex_);
        return changed_.wait_for(l, vrl::test::scaledTimeout(std::chrono::seconds(10)), [&] { return entered_; });
    }
    void open() {
        std::lock_guard<std::mutex> l(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool open_ = false;
};

// The gate only holds the thread; it reads no samples at any rate.
constexpr int kGateRate = 48000;
// Enough stale samples to fill whole frames, so the filters run.
constexpr size_t kStaleFramesSamples = 4800;

}  // namespace

TEST(AudioEngine, AFaultReportedAfterStopStartsNoRestart) {
    StartedMemoryEngine m(120000);
    EngineOnLink& t = m.t;
    const std::shared_ptr<OXMemoryAudioScript>& script = m.script;
    auto out = t.engine->captureSession();
    ASSERT_TRUE(out);
    auto gate = std::make_shared<GateFilter>(kGateRate);
    out->addFilter(gate);
    std::vector<short> pcm(kStaleFramesSamples, 0);
    std::thread capture([&] { feedStaleCapture(*t.engine, pcm); });
    const bool held = gate->waitEntered();
    // Stop waits for the capture session, which the held callback is in, only
    // after it has stopped the device: the callback is let go once the device
    // is stopped, as a device's own capture thread is while Stop joins it.
    std::thread stopper;
    if (held) stopper = std::thread([&] { t.engine->Stop(); });
    const bool stopped = held && script->waitFor([](const auto& r) { return r.stops >= 1; });
    gate->open();
    capture.join();
    if (stopper.joinable()) stopper.join();
    ASSERT_TRUE(held);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(t.engine->microphoneRestartsForTesting(), 0);
    EXPECT_FALSE(t.engine->microphoneRestartBusyForTesting());
    EXPECT_EQ(script->snapshot().restarts, 0);
}

// The debug PCM dumps: only while "debugconfig.json" asks for them, in the
// data directory, for the owner only, never through a link placed at the path.
namespace {

constexpr int kDumpRate = 48000;
// One buffer of the memory microphone: 10 ms of 48 kHz mono 16-bit.
constexpr size_t kMicBufferBytes = kDumpRate / 1000 * OXMemoryAudioScript::kFrameMs * sizeof(int16_t);
const char* const kDumpPrefixes[] = {"audiorecord_", "aec_audioplay_", "aec_audiorecord_", "aec_afterfilter_"};

// Bytes in the file at `path`; -1 when there is none.
long long fileBytes(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

}  // namespace

TEST(AudioEngine, DebugDumpsOnlyWhenAskedAndOnlyForTheOwner) {
    vrltest::TestDataDir dir;
    vrl::DataDirectory::set(dir.path());
    struct Reset {
        ~Reset() {
            vrl::DataDirectory::set("");
            DebugConfig::resetForTesting();
        }
    } reset;
    const std::string uid = "1";
    auto dumpPath = [&](const char* prefix) { return dir.file(prefix + uid + ".pcm"); };
    // Each call runs until the device delivered some buffers and, when
    // `handled` is given, until that holds too (what the engine wrote).
    auto runCall = [&](const std::function<bool()>& handled) {
        DebugConfig::resetForTesting();
        auto script = std::make_shared<OXMemoryAudioScript>();
        for (int i = 0; i < kDumpRate; ++i) script->capture.push_back(static_cast<int16_t>(4000 * std::sin(i * 0.05)));
        OXMemoryAudioDevice::setNextScriptForTesting(script);
        EngineOnLink t(getMemoryOXAudioDeviceCImplForTesting());
        t.engine->setTransportSession(t.a.session);
        t.engine->Start();
        const auto wait = vrl::test::scaledTimeout(std::chrono::seconds(10));
        EXPECT_TRUE(script->waitFor([](const auto& r) { return r.captureFrames >= 5 && r.playoutRequests >= 5; },
                                    static_cast<int>(wait.count())));
        // The echo canceller writes its dumps only once a whole encoder frame
        // gathered, so the device's counts alone do not say the dumps got it.
        if (handled) {
            EXPECT_TRUE(vrl::test::waitUntil(handled, std::chrono::seconds(10)));
        }
        t.engine->Stop();
    };
    runCall(nullptr);
    EXPECT_TRUE(vrltest::readFile(dumpPath("audiorecord_")).empty());

    ASSERT_TRUE(vrltest::writeFile(dir.file("debugconfig.json"),
                                   R"({"audio_engine_inout_file": true, "audio_engine_aec_file": true})"));
    // A link at one dump's path must not redirect it.
    const std::string victim = dir.file("victim");
    ASSERT_TRUE(vrltest::writeFile(victim, "keep"));
    ASSERT_EQ(symlink(victim.c_str(), dumpPath("audioplay_").c_str()), 0);
    runCall([&] {
        if (fileBytes(dumpPath("audiorecord_")) < static_cast<long long>(kMicBufferBytes)) return false;
        for (const char* prefix : kDumpPrefixes) {
            if (fileBytes(dumpPath(prefix)) <= 0) return false;
        }
        return true;
    });
    EXPECT_EQ(vrltest::readFile(victim), "keep");
    for (const char* prefix : kDumpPrefixes) {
        const std::string path = dumpPath(prefix);
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << prefix;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << prefix;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << prefix;
        EXPECT_GT(st.st_size, 0) << prefix;
    }
    // The capture dump holds the raw microphone buffers from the very first.
    const std::string raw = vrltest::readFile(dumpPath("audiorecord_"));
    ASSERT_GE(raw.size(), kMicBufferBytes);
    EXPECT_EQ(reinterpret_cast<const int16_t*>(raw.data())[1], static_cast<int16_t>(4000 * std::sin(0.05)));
}

// A derived engine replaces operations and is driven through the base, as
// the call manager drives whichever engine it was given.
TEST(AudioEngine, ADerivedEngineIsDrivenThroughTheBase) {
    struct SharingEngine : VRLAudioEngine {
        void Start() override { ++starts; }
        void setMute(bool muted) override { lastMute = muted ? 1 : 0; }
        int getAudioFrameMs() const override { return 40; }
        int starts = 0;
        int lastMute = -1;
    };
    auto derived = std::make_shared<SharingEngine>();
    std::shared_ptr<VRLAudioEngine> engine = derived;
    engine->Start();
    engine->setMute(true);
    EXPECT_EQ(derived->starts, 1);
    EXPECT_EQ(derived->lastMute, 1);
    EXPECT_FALSE(engine->isRunning());
    EXPECT_EQ(engine->getAudioFrameMs(), 40);
}

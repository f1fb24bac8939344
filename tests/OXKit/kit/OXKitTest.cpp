// The kit object over the real core stack: construction, registration and
// its guard, audio off, log upload, resume and teardown.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "OXKit/assembly/OXKitFallbackRelays.h"
#include "OXKit/assembly/OXKitLiveRoomPort.h"
#include "OXKit/assembly/StackInstalls.h"
#include "OXKit/LiveBroadcast/LiveMuexer.h"
#include "OXKit/OXLivePushPort.h"
#include "VRLKit/DebugConfig/OXDebugConfig.h"
#include "VRLKit/Audio/Device/OXAudioDeviceCImpl.h"
#include "VRLKit/DeviceUtil/VRLDeviceManagerImpl.h"
#include "VRLSdwan/Login/VRLLoginManager.h"
#include "VRLSdwan/UIProxy/VRLUIApplication.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "tests/OXKit/kit/OXKitTestSupport.h"
#include "tests/support/TestWait.h"

using kittest::KitTest;
using kittest::Stack;

namespace {

// What a guarded operation throws before registration, or "" when it returns.
std::string thrownText(const std::function<void()>& op) {
    try {
        op();
    } catch (const char* text) {
        return text;
    }
    return "";
}

// Names of the process's threads, for the failure message.
std::string threadNames() {
    std::string names;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::string comm = vrltest::readFile(std::string("/proc/self/task/") + e->d_name + "/comm");
            if (!comm.empty() && comm.back() == '\n') comm.pop_back();
            names += comm + " ";
        }
        ::closedir(d);
    }
    return names;
}

size_t entriesOf(const char* dir) {
    size_t n = 0;
    if (DIR* d = ::opendir(dir)) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}

}  // namespace

TEST_F(KitTest, UnregisteredKitRefusesGuardedOperationsAndAnswersTheOthers) {
    OXKit kit;
    const std::vector<std::pair<const char*, std::function<void()>>> guarded = {
        {"getCallManager", [&] { kit.getCallManager(); }},
        {"getLoginManager", [&] { kit.getLoginManager(); }},
        {"getDeviceManager", [&] { kit.getDeviceManager(); }},
        {"disableAudio", [&] { kit.disableAudio(); }},
        {"uploadLog", [&] { kit.uploadLog(dir_.file("x.log"), [](int) {}, 1000, 1000, false); }},
        {"getExternalAudioFilter", [&] { kit.getExternalAudioFilter(); }},
        {"setExternalAudioFilter", [&] { kit.setExternalAudioFilter({}); }},
        {"setScreenShareOpened", [&] { kit.setScreenShareOpened(true, 7); }},
        {"loginDirect", [&] { kit.loginDirect(1, "alice", [](int) {}); }},
        {"getLivePushMgr", [&] { kit.getLivePushMgr(); }},
    };
    for (const auto& op : guarded) EXPECT_EQ(thrownText(op.second), OXKit::kNotRegistered) << op.first;
    EXPECT_EQ(kit.sdkVersion(), "0.1.0");
    EXPECT_EQ(kit.appID(), "");
    EXPECT_FALSE(kit.isUsingDemoAppID());
    EXPECT_TRUE(kit.flushLog());
    EXPECT_EQ(kit.recentLogs(), "");
    // Resume on an unregistered kit does nothing, and takes no resume slot.
    kit.onResumeApplication();
    EXPECT_FALSE(log_.contains("refreshToken by power resume"));
    EXPECT_TRUE(OXKitResume::claim(vrl::KitClock::steadyMs()));
}

// A kit made and let go without registering: the process's dispatch, which
// registration starts, may never have run.
class NeverRegisteredKit : public KitTest {
protected:
    void SetUp() override { installDeviceFakes(); }
};

// Its call-quality collector queued nothing, so the teardown has no report
// to wait for (a wait on a queue no thread serves would only run out).
TEST_F(NeverRegisteredKit, TeardownWaitsForNoCallQualityReport) {
    if (VRLDispatch::sharedInst().threadCount() != 0) {
        GTEST_SKIP() << "an earlier case in this process started the dispatch";
    }
    { OXKit kit; }
    EXPECT_TRUE(log_.contains("OXKit dtor finished"));
    EXPECT_FALSE(log_.contains("call quality reports still pending at teardown"));
}

TEST_F(KitTest, RegistrationCompletesTheStackInTheDataDirectory) {
    // The directory is given without its trailing "/" and with it; an
    // empty environment name stays empty, another one is used as given.
    const std::string withSlash = dir_.path();
    const std::pair<std::string, std::string> cases[] = {{withSlash.substr(0, withSlash.size() - 1), ""},
                                                         {withSlash, "dev"}};
    for (const auto& [given, env] : cases) {
        OXKit kit;
        kit.registerWithOption(kittest::kAppId, kittest::kSecret, env, given);
        EXPECT_EQ(kit.appID(), kittest::kAppId);
        EXPECT_FALSE(kit.isUsingDemoAppID());
        Stack stack(kit);
        EXPECT_EQ(stack.facade->appDataPath, withSlash) << given;
        EXPECT_EQ(stack.facade->registeredOption().env, env);
        ASSERT_TRUE(kit.getDeviceManager());
        ASSERT_TRUE(kit.getLoginManager());
        // Logged out, the call manager comes with a warning.
        EXPECT_EQ(kit.getCallManager(), stack.manager);
        EXPECT_TRUE(log_.contains("User hasn't login. Please login first"));
    }
}

TEST_F(KitTest, ASecondRegistrationIsRefusedWithoutSideEffects) {
    OXKit kit;
    kit.registerWithOption(kittest::kAppId, kittest::kSecret, "", dir_.path());
    const auto devices = kit.getDeviceManager();
    ASSERT_TRUE(devices);
    kit.registerWithOption("other", "other", "dev", dir_.path());
    EXPECT_TRUE(log_.contains("OXKit has already registered, cannot register again!"));
    EXPECT_EQ(kit.getDeviceManager(), devices);
    EXPECT_EQ(kit.appID(), kittest::kAppId);
    EXPECT_EQ(Stack(kit).facade->registeredOption().env, "");
}

// Two threads register the same kit at once: the one that comes second
// returns only once the registration is complete, refused, and finds the
// same device manager as the first.
TEST_F(KitTest, RegistrationFromTwoThreadsAtOnceIsCompleteForBoth) {
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const size_t refusedBefore = log_.count("OXKit has already registered, cannot register again!");
        OXKit kit;
        std::atomic<int> waiting{2};
        std::shared_ptr<VRLDeviceManager> seen[2];
        std::string thrown[2];
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) {
            threads.emplace_back([&, i] {
                --waiting;
                while (waiting.load() > 0) std::this_thread::yield();
                kit.registerWithOption(kittest::kAppId, kittest::kSecret, "", dir_.path());
                thrown[i] = thrownText([&] { seen[i] = kit.getDeviceManager(); });
            });
        }
        for (auto& t : threads) t.join();
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(thrown[i], "") << i;
            EXPECT_TRUE(seen[i]) << i;
        }
        EXPECT_EQ(seen[0], seen[1]);
        EXPECT_EQ(log_.count("OXKit has already registered, cannot register again!"), refusedBefore + 1);
    }
}

TEST_F(KitTest, RegistrationAppliesTheKitSettingsKeptInTheDataDirectory) {
    // A previous session kept a software codec for both directions; this
    // one registers with the same directory.
    const nlohmann::json kept = {{"setVideoMode", {{"type", "all"}, {"software", true}, {"save", true}}}};
    vrltest::writeFile(dir_.file(OXDebugConfig::kFileName), kept.dump());
    OXDebugConfig::resetForTesting();
    {
        OXKit kit;
        kit.registerWithOption(kittest::kAppId, kittest::kSecret, "", dir_.path());
        const auto video = Stack(kit).videoEngine();
        ASSERT_TRUE(video);
        EXPECT_EQ(video->getVideoEnCodecMode(), VIDEO_CODEC_MODE_SOFTWARE);
        EXPECT_EQ(video->getVideoDeCodecMode(), VIDEO_CODEC_MODE_SOFTWARE);
        // Replaying is not a new command: the kept file stays as it was.
        EXPECT_EQ(vrltest::readFile(dir_.file(OXDebugConfig::kFileName)), kept.dump());
    }
    OXDebugConfig::resetForTesting();
}

TEST_F(KitTest, EmptyApplicationIdRegistersTheDemoApplication) {
    OXKit kit;
    kit.registerWithOption("", "", "dev", dir_.path());
    EXPECT_EQ(kit.appID(), "demo");
    EXPECT_TRUE(kit.isUsingDemoAppID());
    EXPECT_NO_THROW(kit.getExternalAudioFilter());
    EXPECT_NO_THROW(kit.setScreenShareOpened(false, 0));
}

TEST_F(KitTest, UIApplicationSetBeforeRegistrationIsReplacedAndOneSetAfterStays) {
    OXKit kit;
    EXPECT_EQ(thrownText([&] { kit.setUIApplication(nullptr); }), OXKit::kNullUIApplication);
    const auto early = std::make_shared<VRLUIApplication>();
    kit.setUIApplication(early);
    EXPECT_EQ(kit.getUIApplication(), early);
    kit.registerWithOption(kittest::kAppId, kittest::kSecret, "", dir_.path());
    EXPECT_NE(kit.getUIApplication(), early);
    ASSERT_TRUE(kit.getUIApplication());
    const auto late = std::make_shared<VRLUIApplication>();
    kit.setUIApplication(late);
    EXPECT_EQ(kit.getUIApplication(), late);
    EXPECT_EQ(thrownText([&] { kit.setUIApplication(nullptr); }), OXKit::kNullUIApplication);
    EXPECT_EQ(kit.getUIApplication(), late);
}

TEST_F(KitTest, DisableAudioSwitchesTheEngineToNoDevicesAndNoFilters) {
    OXKit kit;
    kit.registerWithOption(kittest::kAppId, kittest::kSecret, "", dir_.path());
    const auto engine = Stack(kit).audioEngine();
    ASSERT_TRUE(engine);
    auto before = engine->getDefaultAudioFilterConfig();
    before.agc = false;
    before.fixGain = 3.0f;
    engine->setDefaultAudioFilterConfig(before);
    kit.disableAudio();
    EXPECT_EQ(engine->deviceTable, getNoopImpl());
    const auto after = engine->getDefaultAudioFilterConfig();
    EXPECT_FALSE(after.aec);
    EXPECT_EQ(after.denoiseLevel, -1);
    // Gain control is the application's choice and stays.
    EXPECT_FALSE(after.agc);
    EXPECT_FLOAT_EQ(after.fixGain, 3.0f);
}

TEST_F(KitTest, FacadeConstructorTakesTheFacadeOverAndSetsItsFallbackRelays) {
    struct Case {
        const char* env;
        std::vector<std::string> prodSetting;
        std::vector<std::string> expected;
    };
    const std::vector<std::string> before = {"10.9.9.9:1"};
    const std::vector<std::string> seven = {"127.0.0.11:19001", "127.0.0.12:19001", "127.0.0.13:19001",
                                            "127.0.0.14:19001", "127.0.0.15:19001", "127.0.0.16:19001",
                                            "127.0.0.17:19001"};
    const std::vector<Case> cases = {
        {"prod", seven, seven},
        // Nothing is built in: without the setting the list stays.
        {"prod", {}, before},
        {"relay.example.test", {}, {"relay.example.test:19001", "relay.example.test:443"}},
        // A port in the name belongs to the API server, not to the relays.
        {"127.0.0.1:8443", {}, {"127.0.0.1:19001", "127.0.0.1:443"}},
        {"dev", seven, before},
    };
    for (const auto& c : cases) {
        VRLSdwan::setFallbackUdpRelays(before);
        OXKitFallbackRelays::setProdRelays(c.prodSetting);
        VRLOption option(kittest::kAppId, kittest::kSecret);
        option.env = c.env;
        auto facade = VRLSdwan::createWithEnv(option, "");
        facade->registerWithOption(option, dir_.path());
        VRLSdwan* const raw = facade.get();
        {
            OXKit kit(facade);
            EXPECT_FALSE(facade) << c.env;
            EXPECT_EQ(Stack(kit).facade.get(), raw);
            EXPECT_EQ(VRLSdwan::fallbackUdpRelays(), c.expected) << c.env;
            // Registered through its facade only: no device manager yet.
            EXPECT_FALSE(kit.getDeviceManager());
        }
    }
    OXKitFallbackRelays::setProdRelays({});
    VRLSdwan::setFallbackUdpRelays({});
}

TEST_F(KitTest, FactoryConstructorHoldsWhatTheFactoryMade) {
    std::shared_ptr<VRLCallManager> made;
    std::shared_ptr<VRLVideoEngine> video = VRLVideoEngine::init();
    OXKit kit([&]() -> std::shared_ptr<VRLCallManagerProtocol> {
        auto facade = VRLSdwan::createWithEnv(VRLOption::optionWithAppID(""), "");
        made = VRLCallManager::createWithSdwan(facade, std::make_shared<VRLCallAudioEngineAdapter>(VRLAudioEngine::init()),
                                               std::make_shared<VRLCallVideoEngineAdapter>(video), nullptr);
        return made;
    });
    // No back-end went into the engines, nothing process-wide either.
    EXPECT_EQ(video->m_decoderImplFactory, nullptr);
    EXPECT_EQ(video->m_captureImplFactory, nullptr);
    EXPECT_TRUE(StackInstalls::installedNowForTesting().empty());
    EXPECT_EQ(thrownText([&] { kit.getCallManager(); }), OXKit::kNotRegistered);
    kit.registerWithOption(kittest::kAppId, kittest::kSecret, "", dir_.path());
    EXPECT_EQ(kit.getCallManager(), made);
    EXPECT_TRUE(kit.getDeviceManager());
}

TEST_F(KitTest, UploadLogTagsCrashReportsAndReportsEveryStatusOnce) {
    const std::string env = startService();
    OXKit kit;
    kit.registerWithOption(kittest::kAppId, kittest::kSecret, env, dir_.path());
    ASSERT_TRUE(vrltest::writeFile(dir_.file("app.log"), "line one\nline two\n"));

    struct Upload {
        std::string path;
        bool crash;
        std::vector<std::string> tags;
        int status;
    };
    const std::vector<Upload> uploads = {
        {dir_.file("app.log"), false, {}, 200},
        {dir_.file("app.log"), true, {"crash"}, 200},
        // A file that cannot be opened never reaches the service.
        {dir_.file("missing.log"), false, {}, 400},
    };
    for (const auto& u : uploads) {
        service_->restClear();
        std::atomic<int> calls{0};
        std::atomic<int> status{0};
        kit.uploadLog(u.path, [&](int s) {
            status = s;
            ++calls;
        }, 5000, 5000, u.crash);
        ASSERT_TRUE(vrl::test::waitUntil([&] { return calls.load() > 0; }, std::chrono::seconds(20))) << u.path;
        EXPECT_EQ(status.load(), u.status) << u.path;
        if (u.status != 200) continue;
        std::vector<std::string> tags;
        for (const auto& r : service_->restRequests(1, 20000)) {
            if (!r.contains("upload")) continue;
            EXPECT_EQ(r["errors"], nlohmann::json::array()) << r.dump(2);
            for (const auto& kv : r["query_pairs"]) {
                if (kv[0] == "tag") tags.push_back(kv[1]);
            }
        }
        EXPECT_EQ(tags, u.tags) << u.crash;
        EXPECT_EQ(calls.load(), 1);
    }
}

TEST(OXKitResumeRules, OneResumePerSpacingAndOffsetsMovedByMoreThanTheTolerance) {
    OXKitResume::resetForTesting();
    const int64_t t0 = 1000000;
    ASSERT_TRUE(OXKitResume::claim(t0));
    EXPECT_FALSE(OXKitResume::claim(t0 + OXKitResume::kMinSpacingMs - 1));
    EXPECT_TRUE(OXKitResume::claim(t0 + OXKitResume::kMinSpacingMs));
    // A clock that went back does not count as time passed.
    EXPECT_FALSE(OXKitResume::claim(t0));

    const int64_t saved = gDeltaOfSteadyAndWallTime().load();
    const struct {
        int64_t moved;
        bool replaced;
    } offsets[] = {{100, false}, {-100, false}, {101, true}, {-101, true}};
    for (const auto& o : offsets) {
        gDeltaOfSteadyAndWallTime() = 5000;
        EXPECT_EQ(OXKitResume::recalibrate(5000 + o.moved, 1, 2, 3), o.replaced) << o.moved;
        EXPECT_EQ(gDeltaOfSteadyAndWallTime().load(), o.replaced ? 5000 + o.moved : 5000) << o.moved;
    }
    gDeltaOfSteadyAndWallTime() = saved;
    OXKitResume::resetForTesting();
}

TEST_F(KitTest, ResumesFromTwoThreadsAtOnceDoTheWorkOnce) {
    vrl::ScopedManualClock clock;
    OXKit kit;
    kit.registerWithOption(kittest::kAppId, kittest::kSecret, "", dir_.path());
    OXKit other;
    other.registerWithOption(kittest::kAppId, kittest::kSecret, "", dir_.path());
    const int64_t savedOffset = gDeltaOfSteadyAndWallTime().load();
    constexpr int kRounds = 20;
    for (int round = 1; round <= kRounds; ++round) {
        std::atomic<bool> go{false};
        std::thread a([&] {
            while (!go) std::this_thread::yield();
            kit.onResumeApplication();
        });
        std::thread b([&] {
            while (!go) std::this_thread::yield();
            other.onResumeApplication();
        });
        go = true;
        a.join();
        b.join();
        EXPECT_EQ(log_.count("refreshToken by power resume"), static_cast<size_t>(round)) << round;
        vrl::KitClock::advanceMsForTesting(OXKitResume::kMinSpacingMs);
    }
    gDeltaOfSteadyAndWallTime() = savedOffset;
}

TEST_F(KitTest, LivePushManagersComeFromTheInstalledFactoryOnePerRequest) {
    OXKit kit;
    int made = 0;
    kit.setLivePushFactoryForTesting([&](OXKit& k) {
        // A live-push manager reads both managers of the kit.
        k.getCallManager();
        k.getDeviceManager();
        ++made;
        return std::shared_ptr<CorLiveRoomMgr>(LiveMuexer::create(LivePushPorts{}));
    });
    EXPECT_EQ(thrownText([&] { kit.getLivePushMgr(); }), OXKit::kNotRegistered);
    EXPECT_EQ(made, 0);
    kit.registerWithOption(kittest::kAppId, kittest::kSecret, "", dir_.path());
    std::weak_ptr<CorLiveRoomMgr> first = kit.getLivePushMgr();
    const auto second = kit.getLivePushMgr();
    EXPECT_EQ(made, 2);
    // The kit keeps only the latest one.
    EXPECT_TRUE(first.expired());
    EXPECT_TRUE(second);
}

// An application written against the public live-push interface alone
// (the installed package's consumer builds it too): the kit's managers, and
// every operation on a manager without a kit.
bool livePushApplicationWithoutKit();
bool livePushManagersOfKit(OXKit& kit);

TEST_F(KitTest, AnApplicationOfThePublicLivePushInterfaceGetsAndDrivesItsManagers) {
    EXPECT_TRUE(livePushApplicationWithoutKit());
    OXKit kit;
    kit.registerWithOption(kittest::kAppId, kittest::kSecret, "", dir_.path());
    EXPECT_TRUE(livePushManagersOfKit(kit));
}

// The production live-push manager reaches the service through the kit:
// registered while the kit's call manager lives and its facade holds an
// application id, with the facade's REST client and the login's account.
TEST_F(KitTest, LivePushRoomPortReadsTheKitsRegistrationAndLogin) {
    OXKit kit;
    kit.registerWithOption(kittest::kAppId, kittest::kSecret, "", dir_.path());
    const Stack stack(kit);
    const auto push = kit.getLivePushMgr();
    ASSERT_TRUE(std::dynamic_pointer_cast<LiveMuexer>(push));
    // The exported maker gives a new manager on every call.
    const auto made = getCorLiveMgr(&kit);
    ASSERT_TRUE(made);
    EXPECT_NE(made, getCorLiveMgr(&kit));
    EXPECT_NE(made, push);
    EXPECT_EQ(getCorLiveMgr(nullptr), nullptr);

    OXKitLiveRoomPort port(stack.manager, stack.facade);
    EXPECT_TRUE(port.kitRegistered());
    ASSERT_TRUE(stack.facade->loginManager);
    EXPECT_EQ(port.httpApi(), stack.facade->httpApi);
    EXPECT_EQ(port.activeAccount().uid, stack.facade->loginManager->activeAccount().uid);

    const struct {
        const char* name;
        std::shared_ptr<VRLCallManagerProtocol> calls;
        std::shared_ptr<VRLSdwan> facade;
    } refused[] = {{"call manager gone", nullptr, stack.facade},
                   {"facade without an application id", stack.manager, std::make_shared<VRLSdwan>()},
                   {"no facade", stack.manager, nullptr}};
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        OXKitLiveRoomPort other(c.calls, c.facade);
        EXPECT_FALSE(other.kitRegistered());
        if (!c.facade) {
            EXPECT_FALSE(other.httpApi());
            EXPECT_EQ(other.activeAccount().uid, 0);
            other.refreshToken();
        }
    }
}

TEST_F(KitTest, DestroyingARegisteredKitClosesTheStackAndLeavesNothingRunning) {
    // The first kit of a process starts what lives as long as the process
    // (the logger's writer, the device monitor, the HTTP client's pool):
    // one kit made and destroyed first leaves only those behind.
    {
        OXKit warmUp;
        warmUp.registerWithOption(kittest::kAppId, kittest::kSecret, "", dir_.path());
    }
    const std::string namesBefore = threadNames();
    const size_t threadsBefore = entriesOf("/proc/self/task");
    const size_t filesBefore = entriesOf("/proc/self/fd");
    std::weak_ptr<VRLCallManager> manager;
    std::weak_ptr<VRLSdwan> facade;
    std::weak_ptr<VRLDeviceManager> devices;
    {
        OXKit kit;
        kit.registerWithOption(kittest::kAppId, kittest::kSecret, "", dir_.path());
        Stack stack(kit);
        manager = stack.manager;
        facade = stack.facade;
        devices = kit.getDeviceManager();
        // Audio and video run once, as in a call.
        kit.disableAudio();
        stack.audioEngine()->PrepareAudioSession();
        stack.audioEngine()->Start();
        stack.audioEngine()->Stop();
        stack.audioEngine()->CloseAudioSession();
    }
    const auto records = log_.records();
    // The steps of the second kit's teardown, after the warm-up's.
    std::vector<std::string> order;
    for (const auto& r : records) {
        for (const char* step : {"OXKit dtor starting for", "Call manager for user", "OXKit dtor finished for"}) {
            if (r.text.find(step) != std::string::npos) order.push_back(step);
        }
    }
    ASSERT_GE(order.size(), 3u);
    order.erase(order.begin(), order.end() - 3);
    EXPECT_EQ(order, (std::vector<std::string>{"OXKit dtor starting for", "Call manager for user",
                                               "OXKit dtor finished for"}));
    // The stack is gone once the call manager's queue let go of it.
    EXPECT_TRUE(vrl::test::waitUntil([&] { return manager.expired() && facade.expired() && devices.expired(); },
                                     std::chrono::seconds(20)));
    EXPECT_TRUE(vrl::test::waitUntil([&] { return entriesOf("/proc/self/task") <= threadsBefore; },
                                     std::chrono::seconds(20)))
        << threadNames() << "now, before: " << namesBefore;
    EXPECT_TRUE(vrl::test::waitUntil([&] { return entriesOf("/proc/self/fd") <= filesBefore; },
                                     std::chrono::seconds(20)))
        << entriesOf("/proc/self/fd") << " files, " << filesBefore << " before";
}

// The client stacks as the product assembles them: every port or hook a
// module declares (PORTS in cmake/VRLModules.cmake) is filled in each stack
// by the assembly itself, or left out by it on purpose, and not by a test
// double; the teardown gives every process-wide slot back.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "OXKit/LiveBroadcast/LiveMuexer.h"
#include "OXKit/OXKit.h"
#include "OXKit/ScreenRecorder/recorder/RecorderManagerProtocol.h"
#include "OXKit/ScreenRecorder/screen/ScreenCaptureImpl.h"
#include "OXKit/ShareClient/ScreenRecorderProtocol.h"
#include "OXKit/assembly/RecorderKitPorts.h"
#include "OXKit/assembly/StackInstalls.h"
#include "OXKit/base/FFmpegLogBridge.h"
#include "OXKit/ffmpeg_native/FFmpegVideoCaptureNativeImpl.h"
#include "OXKit/ffmpeg_native/FFmpegVideoDecoderImpl.h"
#include "OXKit/ffmpeg_native/SDLAudioDevice.h"
#include "VRLKit/Audio/Device/OXAudioDeviceCImpl.h"
#include "VRLKit/Audio/Device/OXMemoryAudioDevice.h"
#include "VRLKit/Call/VRLCallInfo.h"
#include "VRLKit/DeviceUtil/VRLDeviceManagerImpl.h"
#include "VRLSdwan/Core/VRLSdwan.h"
#include "examples/kit/CallEvents.h"
#include "tests/OXKit/kit/KitExampleHarness.h"
#include "tests/OXKit/kit/OXKitTestSupport.h"
#include "tests/support/TestWait.h"
#include "tests/support/TestXServer.h"

using kittest::KitTest;
using kittest::Stack;

namespace {

struct DeclaredPort {
    const char* module;
    const char* port;
};

// Every port the modules declare, as the build writes them.
const DeclaredPort kDeclaredPorts[] = {
#define VRL_DECLARED_PORT(module, port) {module, port},
#include "VRLDeclaredPorts.inc"
#undef VRL_DECLARED_PORT
};

constexpr int kScreenW = 1280;
constexpr int kScreenH = 720;

// What is wrong with the live stacks' ports, one line each: a declared port
// a stack neither filled nor left out (and no stack holds process-wide), or
// one whose slot holds something else than the assembly put there.
std::vector<std::string> portProblems(const std::vector<std::string>& expectedStacks) {
    const auto installed = StackInstalls::installedNowForTesting();
    std::map<const StackInstalls*, std::string> stacks;
    std::set<std::string> processWide;
    std::vector<std::string> problems;
    for (const auto& i : installed) {
        stacks[i.owner] = i.stack;
        if (!i.processWide) continue;
        processWide.insert(i.port);
        if (!i.ours) problems.push_back("process-wide " + i.port + " holds something the assembly did not put there");
    }
    std::multiset<std::string> names;
    for (const auto& s : stacks) names.insert(s.second);
    for (const auto& name : expectedStacks) {
        if (names.count(name) == 0) problems.push_back("no " + name + " stack is assembled");
    }
    for (const auto& stack : stacks) {
        const StackInstalls* const owner = stack.first;
        const std::string& name = stack.second;
        for (const auto& declared : kDeclaredPorts) {
            const std::string port = declared.port;
            const auto found = std::find_if(installed.begin(), installed.end(), [&](const StackInstalls::Installed& i) {
                return i.owner == owner && i.port == port;
            });
            if (found == installed.end()) {
                if (processWide.count(port) == 0) problems.push_back(name + ": " + port + " is unset");
            } else if (!found->leftOut && !found->ours) {
                problems.push_back(name + ": " + port + " holds something the assembly did not put there");
            }
        }
    }
    return problems;
}

// The process-wide slots the assembly installs into, read now.
struct ProcessSlots {
    bool (*audioCreate)(OXAudioDeviceC*, int32_t) = nullptr;
    std::vector<int> decoderFormats;
    int captureFormat = 0;
    bool hardwareQuery = false;
    bool ffmpegLog = false;
    std::shared_ptr<FFmpegCameraCatalog> catalog;
    std::vector<std::string> relays;

    static ProcessSlots now() {
        ProcessSlots s;
        s.audioCreate = getInstalledOXAudioDeviceCImpl()->Create;
        s.decoderFormats = vrl::decoder::forcedOutputFormats();
        s.captureFormat = FFmpegVideoCaptureForceOutputPixelFormat();
        s.hardwareQuery = ScreenCaptureImpl::HasHardwareEncodeQueryForTesting();
        s.ffmpegLog = ffmpeg_log_handle_installed();
        s.catalog = FFmpegVideoCaptureCameraCatalog();
        s.relays = VRLSdwan::fallbackUdpRelays();
        return s;
    }
};

struct RecordDone : RecorderManagerDelegate {
    void onRecordStateChanged(int) override {}
    void onRecordFinished(int, const std::string&) override { finished = true; }
    std::atomic<bool> finished{false};
};

}  // namespace

// The production stacks as examples/kit sets them up: the kit object,
// registered and logged in, the screen share ready under its own user and
// called by the kit, a recording of the call and a live push made for it.
// Every declared port is the assembly's in both stacks; once everything is
// let go, nothing is recorded and every process-wide slot is as before.
TEST_F(KitTest, EveryDeclaredPortOfTheAssembledStacksIsTheAssemblysUntilTeardown) {
    vrltest::TestXServer x(kScreenW, kScreenH);
    if (!x.started()) GTEST_SKIP() << "Xvfb is not available";
    kitexample::ShareService svc;
    ASSERT_NO_FATAL_FAILURE(svc.start());
    const ProcessSlots before = ProcessSlots::now();
    {
        OXKit kit;
        kit.registerWithOption(kittest::kAppId, kittest::kSecret, svc.env, svc.mainDir.path());
        std::promise<int> login;
        kit.loginDirect(0, "alice", [&login](int code) { login.set_value(code); });
        auto loggedIn = login.get_future();
        ASSERT_EQ(loggedIn.wait_for(kitexample::kRunTime), std::future_status::ready);
        ASSERT_EQ(loggedIn.get(), 0);

        auto share = ScreenRecorderProtocol::init();
        share->setAllowedInviters({kitexample::kCaller});
        ASSERT_TRUE(share->ready("", kittest::kAppId, kittest::kSecret, kitexample::kShareUid, svc.env,
                                 svc.shareDir.path(), ""));
        kit.setExternalAudioFilter(share->getExternalAudioFilter());
        kit.setScreenShareOpened(true, static_cast<uint64_t>(kitexample::kShareUid));

        const auto calls = kit.getCallManager();
        const auto events = std::make_shared<CallEvents>();
        calls->addDelegate(events);
        calls->callOneOne(kitexample::kShareUid, VRLCallMediaTypeVideo, nullptr, nullptr);
        ASSERT_TRUE(vrl::test::waitUntil([&] { return events->established.load(); }, kitexample::kRunTime));

        const auto recorder = RecorderManagerProtocol::init(calls);
        const auto recordDone = std::make_shared<RecordDone>();
        recorder->addDelegate(recordDone);
        recorder->start(svc.mainDir.path() + "/call.mp4", "");
        EXPECT_TRUE(recorder->isStarted());

        const auto push = kit.getLivePushMgr();
        ASSERT_TRUE(push);
        push->SwitchPushVideoType(LiveMuexer::kScreenType);
        push->SwitchPushAudioType(LiveMuexer::kSystemWithCall);

        const auto problems = portProblems({"kit", "share"});
        EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);

        recorder->stop();
        EXPECT_TRUE(vrl::test::waitUntil([&] { return recordDone->finished.load(); }, kitexample::kRunTime));
        kit.setScreenShareOpened(false, static_cast<uint64_t>(kitexample::kShareUid));
        share.reset();
        calls->hangup();
    }
    EXPECT_TRUE(StackInstalls::installedNowForTesting().empty());
    const ProcessSlots after = ProcessSlots::now();
    EXPECT_EQ(after.audioCreate, before.audioCreate) << "the audio back-end table";
    EXPECT_EQ(after.decoderFormats, before.decoderFormats);
    EXPECT_EQ(after.captureFormat, before.captureFormat);
    EXPECT_EQ(after.hardwareQuery, before.hardwareQuery);
    EXPECT_EQ(after.ffmpegLog, before.ffmpegLog);
    EXPECT_EQ(after.catalog, before.catalog);
    EXPECT_EQ(after.relays, before.relays);
}

// A slot a test double took over reads as not the assembly's, per kind of
// slot: a function pointer, a marked std::function, a process-wide table,
// a weakly held link.
TEST_F(KitTest, APortATestDoubleTookOverIsNotTheAssemblys) {
    OXKit kit;
    kit.registerWithOption(kittest::kAppId, kittest::kSecret, "", dir_.path());
    const Stack stack(kit);
    const auto video = stack.videoEngine();
    const auto audio = stack.audioEngine();
    ASSERT_TRUE(video && audio);
    const auto recorderPorts = RecorderKitPorts::forCallManager(kit.getCallManager());
    const auto push = kit.getLivePushMgr();
    ASSERT_TRUE(portProblems({"kit"}).empty()) << ::testing::PrintToString(portProblems({"kit"}));

    const auto otherDevices = VRLDeviceManagerImpl::create(dir_.path());
    const OXAudioDeviceCImpl memory = *getMemoryOXAudioDeviceCImplForTesting();
    const struct {
        const char* port;
        std::function<void()> takeOver;
    } doubles[] = {
        {"VRLVideoEngine::m_decoderImplFactory", [&] { video->m_decoderImplFactory = nullptr; }},
        {"ScreenCaptureImpl::hardwareEncodeQuery",
         [] { ScreenCaptureImpl::SetHardwareEncodeQuery([](int) { return false; }); }},
        {"OXAudioDeviceCImpl::installed", [&] { setOXAudioDeviceCImpl(&memory); }},
        {"VRLVideoEngine::m_deviceManager", [&] { video->m_deviceManager = otherDevices; }},
        {"VRLAudioEngine::externalStreamFactory", [&] { audio->externalStreamFactory = nullptr; }},
    };
    for (const auto& d : doubles) {
        d.takeOver();
        const auto problems = portProblems({"kit"});
        const bool named = std::any_of(problems.begin(), problems.end(), [&](const std::string& p) {
            return p.find(d.port) != std::string::npos && p.find("did not put there") != std::string::npos;
        });
        EXPECT_TRUE(named) << d.port << ": " << ::testing::PrintToString(problems);
    }
}

// Process-wide slots are shared by every stack that installs them: the
// first kit to go leaves them to the second, the last gives them back.
TEST_F(KitTest, TheLastStackToGoGivesTheProcessWideSlotsBack) {
    const ProcessSlots before = ProcessSlots::now();
    auto first = std::make_unique<OXKit>();
    auto second = std::make_unique<OXKit>();
    EXPECT_EQ(StackInstalls::processHolders("OXAudioDeviceCImpl::installed"), 2u);
    first.reset();
    EXPECT_EQ(StackInstalls::processHolders("OXAudioDeviceCImpl::installed"), 1u);
    EXPECT_EQ(getInstalledOXAudioDeviceCImpl()->Create, getSDLOXAudioDeviceCImpl().Create);
    EXPECT_EQ(vrl::decoder::forcedOutputFormats(), std::vector<int>{0});
    second.reset();
    EXPECT_EQ(StackInstalls::processHolders("OXAudioDeviceCImpl::installed"), 0u);
    const ProcessSlots after = ProcessSlots::now();
    EXPECT_EQ(after.audioCreate, before.audioCreate);
    EXPECT_EQ(after.decoderFormats, before.decoderFormats);
    EXPECT_EQ(after.captureFormat, before.captureFormat);
    EXPECT_EQ(after.hardwareQuery, before.hardwareQuery);
    EXPECT_EQ(after.ffmpegLog, before.ffmpegLog);
}

// The device manager reaches the engine the call manager runs: a microphone
// picked by the user goes to the open audio device.
TEST_F(KitTest, AMicrophonePickedOnTheDeviceManagerReachesTheRunningEngine) {
    OXKit kit;
    kit.registerWithOption(kittest::kAppId, kittest::kSecret, "", dir_.path());
    const Stack stack(kit);
    const auto audio = stack.audioEngine();
    ASSERT_TRUE(audio);
    const auto devices = std::dynamic_pointer_cast<VRLDeviceManagerImpl>(kit.getDeviceManager());
    ASSERT_TRUE(devices);
    audio->deviceTable = getMemoryOXAudioDeviceCImplForTesting();
    ASSERT_TRUE(audio->PrepareAudioSession());
    ASSERT_TRUE(audio->getAudioDevice());
    VRLDeviceId headset;
    for (const auto& m : devices->getMicrophoneList()) {
        if (m.name == "Headset Mic") headset = m;
    }
    ASSERT_FALSE(headset.id.empty());
    EXPECT_TRUE(devices->selectMicrophone(headset));
    EXPECT_TRUE(vrl::test::waitUntil([&] { return log_.contains("prepare restarting audiodevice by set microphone"); }));
    audio->CloseAudioSession();
}

// The device the engine opens on the installed back-end hears the device
// manager's change notices: a new system default reaches the running SDL
// device (under the dummy driver here; a private sound server in the
// device-switch call test).
TEST_F(KitTest, TheRunningSdlDeviceObservesTheDeviceManager) {
    OXKit kit;
    kit.registerWithOption(kittest::kAppId, kittest::kSecret, "", dir_.path());
    const Stack stack(kit);
    const auto audio = stack.audioEngine();
    ASSERT_TRUE(audio);
    const auto devices = std::dynamic_pointer_cast<VRLDeviceManagerImpl>(kit.getDeviceManager());
    ASSERT_TRUE(devices);
    ASSERT_EQ(getInstalledOXAudioDeviceCImpl()->Create, getSDLOXAudioDeviceCImpl().Create);

    // Turning the speaker on creates and starts the engine's device through
    // the call manager's engine port.
    ASSERT_TRUE(devices->setSpeakerOn());
    ASSERT_TRUE(audio->getAudioDevice());
    ASSERT_TRUE(vrl::test::waitUntil([&] { return audio->getAudioDevice()->isRunning(); }));
    const size_t opened = log_.count("-------end restart audio device-------");
    devices->onDefaultOutputChange();
    EXPECT_TRUE(log_.contains("speaker default device changed"))
        << "the running device is not among the device manager's observers";
    // The speaker follows the default here, so the device reopens; it is
    // closed once that is over.
    EXPECT_TRUE(vrl::test::waitUntil([&] { return log_.count("-------end restart audio device-------") > opened; }));
    // Logged after the restart notice, which follows the end of the reopen.
    EXPECT_TRUE(vrl::test::waitUntil([&] { return log_.contains("restart audio device success."); }));
    audio->CloseAudioSession();
}

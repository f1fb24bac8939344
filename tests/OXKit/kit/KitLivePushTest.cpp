// A live push from the kit object as an application gets it: the call's
// audio and camera reach the push through the kit's own engines; the chosen
// source and the machine's encoder size it; the debug switch sends it to a
// file of the kit's; its lag reaches the call's status.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "OXKit/LiveBroadcast/LiveMuexer.h"
#include "OXKit/assembly/RecorderCallAudio.h"
#include "OXKit/ffmpeg_native/FFmpegVideoCaptureNativeImpl.h"
#include "VRLKit/Audio/Device/VRLDeviceManager.h"
#include "VRLKit/Call/VRLCallStatus.h"
#include "VRLKit/DebugConfig/DebugConfig.h"
#include "VRLKit/Video/VRLVideoEngine.h"
#include "tests/OXKit/ScreenRecorder/FakeDesktopPlatform.h"
#include "tests/OXKit/ScreenRecorder/FakeWindowListSource.h"
#include "tests/OXKit/ffmpeg_native/CameraTestKit.h"
#include "tests/OXKit/ffmpeg_native/FFmpegTestMedia.h"
#include "tests/OXKit/kit/OXKitTestSupport.h"
#include "tests/VRLKit/Call/CallManagerTestKit.h"
#include "tests/support/FakeDeviceFacts.h"
#include "tests/support/TestWait.h"

using kittest::KitTest;
using kittest::Stack;

namespace {

constexpr int kPushWidth = 320;
constexpr int kPushHeight = 240;
// Frames of the pushed file a working camera push must reach.
constexpr int kMinPushedFrames = 10;
constexpr std::chrono::milliseconds kPushWait{30000};

class PushResults : public LiveCallback {
public:
    void OnConnectResult(int c) override { add("connect", c); }
    void OnStartResult(int c) override { add("start", c); }
    void OnPushState(int c) override { add("push", c); }
    void OnStopResult(int c) override { add("stop", c); }
    void OnSendDelay(int) override {}
    int count(const std::string& kind, int code) const {
        vrl::LockGuard lock(mutex_);
        int n = 0;
        for (const auto& e : events_) {
            if (e.first == kind && e.second == code) ++n;
        }
        return n;
    }

private:
    void add(const char* kind, int code) {
        vrl::LockGuard lock(mutex_);
        events_.emplace_back(kind, code);
    }
    mutable vrl::Mutex mutex_;
    std::vector<std::pair<std::string, int>> events_ VRL_GUARDED_BY(mutex_);
};

// The kit's live-push manager with a result sink.
struct KitPush {
    explicit KitPush(OXKit& kit) {
        m = std::dynamic_pointer_cast<LiveMuexer>(kit.getLivePushMgr());
        if (m) m->RegCallback(results);
    }
    bool stop() {
        m->StopPushStream();
        return vrl::test::waitUntil([&] { return results->count("stop", 0) == 1; }, kPushWait);
    }
    std::shared_ptr<LiveMuexer> m;
    std::shared_ptr<PushResults> results = std::make_shared<PushResults>();
};

// The process's camera catalog replaced by FFmpeg's test source for one test.
class LavfiCamera {
public:
    LavfiCamera()
        : saved_(FFmpegVideoCaptureCameraCatalog()),
          catalog_(std::make_shared<vrltest::ScriptedCameraCatalog>(
              std::make_shared<vrltest::LavfiInput>("testsrc2=size=320x240:rate=15,realtime"))) {
        catalog_->setCameras({vrltest::camera("lavfi", kPushWidth, kPushHeight, 15)});
        FFmpegVideoCaptureSetCameraCatalog(catalog_);
    }
    ~LavfiCamera() { FFmpegVideoCaptureSetCameraCatalog(saved_); }
    int opens() const { return catalog_->opens(); }
    int closes() const { return catalog_->closes(); }

private:
    std::shared_ptr<FFmpegCameraCatalog> saved_;
    std::shared_ptr<vrltest::ScriptedCameraCatalog> catalog_;
};

long fileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// The video frames of the pushed file that ffprobe counts. A file still
// being written may end inside a tag: `quiet` keeps ffprobe's complaint about
// that out of the answer.
int pushedVideoFrames(const std::string& path, const char* level = "error") {
    const std::string out = vrltest::runFfprobe({"-v", level, "-select_streams", "v:0", "-count_frames",
                                                 "-show_entries", "stream=codec_name,nb_read_frames", "-of",
                                                 "csv=p=0", path});
    if (out.rfind("h264,", 0) != 0) return 0;
    return std::atoi(out.c_str() + std::string("h264,").size());
}

}  // namespace

// Push audio type 3 takes the call manager's own engine: before the kit
// handed it over, the push had no call audio at all ("no kit register").
TEST_F(KitTest, ACallAudioPushTakesTheKitsAudioEngine) {
    OXKit kit;
    kit.registerWithOption(kittest::kAppId, kittest::kSecret, "", dir_.path());
    const Stack stack(kit);
    KitPush push(kit);
    ASSERT_TRUE(push.m);
    const auto callAudio = std::dynamic_pointer_cast<RecorderCallAudio>(push.m->ports().audio);
    ASSERT_TRUE(callAudio) << "the kit gave the push no call audio";
    EXPECT_EQ(callAudio->engine(), stack.audioEngine());

    // A view push involves no capture; no view is given, so no picture either.
    ASSERT_TRUE(push.m->SelectView(nullptr));
    push.m->SwitchPushAudioType(LiveMuexer::kCallAudio);
    push.m->setWHBeforePush(kPushWidth, kPushHeight);
    push.m->StartPushStream(false);
    ASSERT_EQ(push.results->count("start", 0), 1);
    EXPECT_TRUE(push.m->callAudioRunningForTesting());
    ASSERT_TRUE(push.stop());
    EXPECT_FALSE(push.m->callAudioRunningForTesting());
}

// A camera push (video type 1): with the call's camera off the push opens a
// camera of its own; with it on, the call's own camera images are pushed
// and no second capture opens the device. Before the kit handed the push
// its camera, either file held no picture.
TEST_F(KitTest, ACameraPushCarriesTheCallsCamera) {
    OXKit kit;
    kit.registerWithOption(kittest::kAppId, kittest::kSecret, "", dir_.path());
    const Stack stack(kit);
    LavfiCamera lavfi;
    const auto devices = kit.getDeviceManager();
    ASSERT_TRUE(devices);

    for (const bool callCameraOn : {false, true}) {
        SCOPED_TRACE(callCameraOn ? "call's camera on" : "call's camera off");
        if (callCameraOn) {
            ASSERT_TRUE(devices->setCameraOn());
            ASSERT_TRUE(devices->getCameraOn());
            // As in a video call: the call manager hears the video engine.
            stack.video->setDelegate(stack.manager);
        }
        const int opensBefore = lavfi.opens();
        KitPush push(kit);
        ASSERT_TRUE(push.m);
        const std::string file = dir_.path() + (callCameraOn ? "/call-camera.flv" : "/own-camera.flv");
        ASSERT_TRUE(push.m->setPushUrl("file:" + file));
        push.m->SwitchPushVideoType(LiveMuexer::kCameraType);
        push.m->setWHBeforePush(kPushWidth, kPushHeight);
        push.m->StartPushStream(false);
        ASSERT_EQ(push.results->count("start", 0), 1);
        // Each packet reaches the file as it is written: wait for pictures,
        // not for a byte count that a few large frames already pass.
        EXPECT_TRUE(vrl::test::waitUntil([&] { return pushedVideoFrames(file, "quiet") >= kMinPushedFrames; },
                                         kPushWait))
            << fileSize(file);
        ASSERT_TRUE(push.stop());
        EXPECT_GE(pushedVideoFrames(file), kMinPushedFrames);
        EXPECT_EQ(lavfi.opens() - opensBefore, callCameraOn ? 0 : 1);
        if (callCameraOn) {
            stack.video->setDelegate(nullptr);
            // Switched off outside a call, the engine is not stopped: the kit
            // going away right after must still end it and its camera.
            devices->setCameraOff();
            EXPECT_TRUE(vrl::test::waitUntil([&] { return lavfi.closes() >= lavfi.opens(); }, kPushWait));
        }
    }
}

namespace {

// The files of `dir` whose names match `pattern`.
std::vector<std::string> filesMatching(const std::string& dir, const std::regex& pattern) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return names;
    while (const dirent* e = ::readdir(d)) {
        if (std::regex_match(e->d_name, pattern)) names.emplace_back(e->d_name);
    }
    ::closedir(d);
    return names;
}

// The process-wide encoder answer and low-end decision as a row needs them;
// both return to the machine's own when the test ends.
class MachineEncoder {
public:
    enum Kind { kNotProbedYet, kSoftwareOnly, kAssumedHardware };
    explicit MachineEncoder(std::shared_ptr<VRLVideoEngine> engine) : engine_(std::move(engine)) {
        VRLVideoEngine::resetProcessStateForTesting();
    }
    ~MachineEncoder() {
        VRLVideoEngine::setAssumeHwEncode(false);
        VRLVideoEngine::resetProcessStateForTesting();
    }
    // False when this machine encodes H.264 in hardware, so that a software
    // machine cannot be shown.
    bool become(Kind kind) {
        if (kind == kNotProbedYet) {
            VRLVideoEngine::resetProcessStateForTesting();
            return true;
        }
        if (!VRLVideoEngine::allPreChecked()) engine_->preCheckVideoAbilities(true);
        VRLVideoEngine::setAssumeHwEncode(kind == kAssumedHardware);
        return kind == kAssumedHardware || !VRLVideoEngine::IsSupportHWEncode(VIDEO_CODEC_H264);
    }

private:
    std::shared_ptr<VRLVideoEngine> engine_;
};

constexpr long kSlidesWindow = 0x700;

}  // namespace

// The push is sized from the screen or window the application chose and by
// the encoder this machine has, as the kit answers them. Before the kit
// handed these answers over, every push was sized as on a machine without a
// hardware encoder and from its last size, whatever source was chosen.
TEST_F(KitTest, ThePushIsSizedByTheChosenSourceAndTheMachinesEncoder) {
    auto desktop = std::make_shared<vrltest::FakeDesktopPlatform>();
    desktop->screens = {vrltest::FakeDesktopPlatform::Screen(1, 0, 0, 1920, 1080, 1080),
                        vrltest::FakeDesktopPlatform::Screen(2, 1920, 480, 1024, 600, 1080)};
    desktop->main_id = 1;
    const DesktopRect slides = DesktopRect::MakeXYWH(50, 40, 801, 601);
    desktop->windows[kSlidesWindow] = PlatformWindow{true, "Slides", slides, 0};
    vrltest::ScopedFakePlatform screens(desktop);
    vrltest::ScopedWindowList windows;
    windows.source->windows = {vrltest::FakeWindowListSource::Window(kSlidesWindow, 0, "Slides", "viewer", slides)};
    vrltest::ScopedDeviceFacts machine(vrltest::FakeDeviceFacts::notLowEnd());

    OXKit kit;
    kit.registerWithOption(kittest::kAppId, kittest::kSecret, "", dir_.path());
    const Stack stack(kit);
    MachineEncoder encoder(stack.videoEngine());

    struct Case {
        const char* name;
        MachineEncoder::Kind encoder;
        bool lowEnd;
        long screen;  // -1: the window
        int preset;
        int width, height, bitrate;
    };
    // In the order the encoder answer can change: unprobed, probed, assumed.
    const Case cases[] = {
        {"1080p screen, hardware until the probe says otherwise", MachineEncoder::kNotProbedYet, false, 1, 5, 1280, 720,
         1500000},
        {"the second screen is smaller than the target and keeps its size", MachineEncoder::kNotProbedYet, false, 2, 5,
         1024, 600, 1500000},
        {"a window's bounds, rounded up to fours", MachineEncoder::kNotProbedYet, false, -1, 5, 804, 604, 1500000},
        {"a low-end machine: 720 lines, the bitrate stays", MachineEncoder::kNotProbedYet, true, 1, 6, 1280, 720,
         1500000},
        {"software encoding only: 480 lines", MachineEncoder::kSoftwareOnly, false, 1, 6, 856, 480, 1500000},
        {"software only, preset 4 still applies", MachineEncoder::kSoftwareOnly, false, 2, 4, 820, 480, 600000},
        {"a hardware encoder the integrator vouches for", MachineEncoder::kAssumedHardware, false, 1, 6, 1920, 1080,
         2000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!encoder.become(c.encoder)) {
            std::cout << "[ skipped ] " << c.name << ": this machine encodes H.264 in hardware\n";
            continue;
        }
        VRLDeviceInfo::sharedInst().setForceLowEnd(c.lowEnd);
        KitPush push(kit);
        ASSERT_TRUE(push.m);
        if (c.screen == -1) {
            ASSERT_TRUE(push.m->SelectWindow(kSlidesWindow));
        } else {
            ASSERT_TRUE(push.m->SelectScreen(c.screen));
        }
        push.m->SetVideoPreset(c.preset);
        EXPECT_EQ(push.m->pushWidthForTesting(), c.width);
        EXPECT_EQ(push.m->pushHeightForTesting(), c.height);
        EXPECT_EQ(push.m->videoBitrate(), c.bitrate);
    }
}

// With "live_local_url" in the kit's debug configuration the push goes to
// a new FLV file of the kit's in its data directory, "live" and the wall
// clock's milliseconds, with no room involved; ffprobe reads it; what is
// already at such a name is left alone. Before, the key was read nowhere
// and the push waited for a room's address.
TEST_F(KitTest, TheLocalFileSwitchSendsThePushToANewFileInTheDataDirectory) {
    ASSERT_TRUE(vrltest::writeFile(dir_.file("debugconfig.json"), R"({"live_local_url": true})"));
    // Whatever an earlier test in this process read is forgotten; the kit
    // reads the file once it knows its data directory.
    DebugConfig::resetForTesting();
    OXKit kit;
    kit.registerWithOption(kittest::kAppId, kittest::kSecret, "", dir_.path());
    LavfiCamera lavfi;
    const std::regex liveFile("live[0-9]+\\.flv");
    {
        KitPush push(kit);
        ASSERT_TRUE(push.m);
        push.m->ConnectLiveRoom("room", LiveMuexer::kDefaultPreset, 0);
        EXPECT_EQ(push.results->count("connect", 0), 1) << "local-file mode needs no room";
        push.m->SwitchPushVideoType(LiveMuexer::kCameraType);
        push.m->setWHBeforePush(kPushWidth, kPushHeight);
        push.m->StartPushStream(false);
        ASSERT_EQ(push.results->count("start", 0), 1);
        ASSERT_TRUE(vrl::test::waitUntil([&] { return push.results->count("push", 0) == 1; }, kPushWait));
        ASSERT_TRUE(vrl::test::waitUntil([&] { return push.m->WrittenPacketsForTesting() >= kMinPushedFrames; }, kPushWait));
        ASSERT_TRUE(push.stop());
    }
    const auto files = filesMatching(dir_.path(), liveFile);
    ASSERT_EQ(files.size(), 1u);
    const std::string probe =
        vrltest::runFfprobe({"-v", "error", "-show_entries", "format=format_name:stream=codec_name,width,height", "-of",
                             "csv=p=0", dir_.file(files[0])});
    EXPECT_NE(probe.find("h264,320,240"), std::string::npos) << probe;
    EXPECT_NE(probe.find("flv"), std::string::npos) << probe;

    // What is already at the name a push's file takes (a file of the
    // user's, or a link to one) is neither followed nor replaced: that push
    // never opens a file.
    vrltest::TestDataDir elsewhere;
    const std::string target = elsewhere.file("notes.txt");
    ASSERT_TRUE(vrltest::writeFile(target, "keep me"));
    for (const bool link : {true, false}) {
        SCOPED_TRACE(link ? "a link to a file of the user's" : "a file of the user's");
        std::string taken;
        std::unique_ptr<KitPush> push;
        {
            // The push's file is named by the wall clock when its manager is made.
            vrl::ScopedManualClock frozen;
            taken = dir_.file("live" + std::to_string(vrl::KitClock::wallMs()) + ".flv");
            ASSERT_TRUE(link ? ::symlink(target.c_str(), taken.c_str()) == 0 : vrltest::writeFile(taken, "keep me"));
            push = std::make_unique<KitPush>(kit);
        }
        ASSERT_TRUE(push->m);
        push->m->SwitchPushVideoType(LiveMuexer::kCameraType);
        push->m->setWHBeforePush(kPushWidth, kPushHeight);
        push->m->StartPushStream(false);
        ASSERT_EQ(push->results->count("start", 0), 1);
        EXPECT_TRUE(vrl::test::waitUntil(
            [&] { return push->results->count("push", LivePushThread::kConnectFailed) >= 1; }, kPushWait));
        ASSERT_TRUE(push->stop());
        EXPECT_EQ(push->results->count("push", 0), 0);
        struct stat st {};
        ASSERT_EQ(::lstat(taken.c_str(), &st), 0);
        EXPECT_EQ(S_ISLNK(st.st_mode), link);
        EXPECT_EQ(vrltest::readFile(taken), "keep me");
        EXPECT_EQ(vrltest::readFile(target), "keep me");
    }
    DebugConfig::resetForTesting();
}

// Once a second the push tells the call how far it lags: the packets
// waiting in the writer's queue / 50, which the call's next status carries
// (and weighs its network quality by). Before, nothing told the call, and
// its status always said 0.
TEST_F(KitTest, ThePushsWaitingPacketsReachTheCallsNextStatus) {
    calltest::CallFixture call;
    OXKit kit([&]() -> std::shared_ptr<VRLCallManagerProtocol> { return call.manager; });
    call.manager->registerSignalHandler();
    call.prepareCall(1, 1);
    ASSERT_TRUE(call.fire("invite"));
    ASSERT_TRUE(call.fire("recv_sid_created"));
    ASSERT_TRUE(call.fire("recv_accept"));
    ASSERT_EQ(call.manager->currentCallState(), "InCall");

    KitPush push(kit);
    ASSERT_TRUE(push.m);
    // An application view has no image here: nothing is encoded, so no
    // push thread drains the queue, and the test holds it where it wants.
    int view = 0;
    ASSERT_TRUE(push.m->SelectView(&view));
    push.m->setWHBeforePush(kPushWidth, kPushHeight);
    push.m->StartPushStream(false);
    ASSERT_EQ(push.results->count("start", 0), 1);
    ASSERT_TRUE(push.m->setPushUrl("file:" + dir_.file("held.flv")));
    ASSERT_TRUE(push.m->Start());

    // The call's status, one second of the test clock at a time, says
    // `delay` within a few seconds (the push's tick and the status are due
    // in the same second, in either order, and a busy pool may hold either
    // past the next second). The peer keeps talking.
    const auto statusSays = [&](int delay) {
        constexpr int kSecondsToSettle = 10;
        constexpr std::chrono::milliseconds kStatusWait{2000};
        for (int second = 0; second < kSecondsToSettle; ++second) {
            const auto before = call.manager->lastStatus();
            call.audio->setLastAudioTime(vrl::KitClock::serverMs());
            vrl::KitClock::advanceMsForTesting(LiveMuexer::kTickMs);
            vrl::test::waitUntil([&] { return call.manager->lastStatus() != before; }, kStatusWait);
            const auto status = call.manager->lastStatus();
            if (status && status->liveDelayTime == delay) return true;
        }
        return false;
    };
    struct Case {
        int waiting;
        int delay;
    };
    // Each row changes what the status says, so the row's own second shows.
    const Case cases[] = {{50, 1}, {0, 0}, {6001, 120}, {49, 0}, {149, 2}};
    const std::vector<uint8_t> unit(64, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.waiting);
        push.m->clearFrame();
        for (int i = 0; i < c.waiting; ++i) ASSERT_TRUE(push.m->WriteVideo(unit.data(), 64, i, 0));
        ASSERT_EQ(push.m->QueuedPackets(), static_cast<size_t>(c.waiting));
        EXPECT_TRUE(statusSays(c.delay));
    }
    // A stop discards the queue: the call no longer waits on the push.
    push.m->Stop();
    ASSERT_TRUE(push.stop());
    EXPECT_TRUE(statusSays(0));
    ASSERT_TRUE(call.fire("end"));
    call.waitIdleAndClean();
}

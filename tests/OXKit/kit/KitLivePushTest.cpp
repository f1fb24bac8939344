// A live push from the kit object as an application gets it: the call's
// audio and camera reach the push through the kit's own engines.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "OXKit/LiveBroadcast/LiveMuexer.h"
#include "OXKit/OXLiveMuexerPush.h"
#include "OXKit/assembly/RecorderCallAudio.h"
#include "OXKit/ffmpeg_native/FFmpegVideoCaptureNativeImpl.h"
#include "VRLKit/Audio/Device/VRLDeviceManager.h"
#include "tests/OXKit/ffmpeg_native/CameraTestKit.h"
#include "tests/OXKit/ffmpeg_native/FFmpegTestMedia.h"
#include "tests/OXKit/kit/OXKitTestSupport.h"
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
        const auto push = std::dynamic_pointer_cast<OXLiveMuexerPush>(kit.getLivePushMgr());
        if (push) m = push->muexer();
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

    // An application view has no source here, so no capture is involved.
    int view = 0;
    ASSERT_TRUE(push.m->SelectView(&view));
    push.m->SwitchPushAudioType(LiveMuexer::kCallAudio);
    push.m->setWHBeforePush(kPushWidth, kPushHeight);
    push.m->StartPushStream(false);
    ASSERT_EQ(push.results->count("start", 0), 1);
    EXPECT_TRUE(push.m->callAudioRunning());
    ASSERT_TRUE(push.stop());
    EXPECT_FALSE(push.m->callAudioRunning());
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

#include <gtest/gtest.h>
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OXKit/ffmpeg_native/FFmpegVideoCaptureNativeImpl.h"
#include "OXKit/ffmpeg_native/FrameRateThinner.h"
#include "OXKit/ffmpeg_native/platform/linux/V4l2CameraInput.h"
#include "VRLKit/Call/VRLCustomSignal.h"
#include "VRLKit/Call/VRLSDKCustomSignal.h"
#include "VRLKit/Video/VRLVideoCapture.h"
#include "VRLSdwan/Utils/VRLDeviceInfo.h"
#include "tests/OXKit/ffmpeg_native/CameraTestKit.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestWait.h"

namespace {

using namespace vrltest;
using vrl::test::waitUntil;

size_t entriesOf(const char* dir) {
    size_t n = 0;
    if (DIR* d = opendir(dir)) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

double percentileOf(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * double(v.size() - 1))];
}

// One capture over a catalog, delivering to a sink, converting to I420.
struct CaptureRig {
    explicit CaptureRig(std::shared_ptr<FFmpegCameraInput> input,
                        std::vector<std::shared_ptr<FFmpegCameraInfo>> cameras)
        : catalog(std::make_shared<ScriptedCameraCatalog>(std::move(input))) {
        catalog->setCameras(std::move(cameras));
        capture = std::make_unique<FFmpegVideoCaptureNativeImpl>(nullptr, catalog, &sink);
        capture->setForceOutputFixelFormat(OX_PIX_FMT_YUV420P);
    }
    std::shared_ptr<ScriptedCameraCatalog> catalog;
    FrameSink sink;
    std::unique_ptr<FFmpegVideoCaptureNativeImpl> capture;
};

const char* kLavfi720p = "testsrc2=size=1280x720:rate=30,realtime";

TEST(FFmpegVideoCapture, DeliversTheFittedSizeInI420OnTheKitClock) {
    CaptureRig rig(std::make_shared<LavfiInput>(kLavfi720p), {camera("a", 1280, 720, 30)});
    EXPECT_EQ(rig.capture->autoSelectSizeForDevice({640, 480}), (OXVideoSize{1280, 720}));
    ASSERT_TRUE(rig.capture->createCaptureSession({}));
    EXPECT_FALSE(rig.capture->isRunning());
    ASSERT_TRUE(rig.capture->startCaptureSession());
    ASSERT_TRUE(waitUntil([&] { return rig.sink.count() >= 60; }, std::chrono::milliseconds(15000)));
    rig.capture->stopCaptureSession();
    rig.capture->destroyCaptureSession();
    const auto frames = rig.sink.frames();
    std::vector<double> lags;
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].width, 640);
        EXPECT_EQ(frames[i].height, 368);
        EXPECT_EQ(frames[i].format, OX_PIX_FMT_YUV420P);
        if (i > 0) {
            EXPECT_GE(frames[i].ts, frames[i - 1].ts) << i;
        }
        lags.push_back(double(frames[i].arrivedMs - static_cast<int64_t>(frames[i].ts)));
    }
    EXPECT_EQ(rig.capture->getLastOutputPixelFormat(), OX_PIX_FMT_YUV420P);
    RecordProperty("lag_median_ms", std::to_string(percentileOf(lags, 0.5)));
    RecordProperty("lag_p99_ms", std::to_string(percentileOf(lags, 0.99)));
    // Stamped at the read, so never ahead of the delivery.
    EXPECT_GE(percentileOf(lags, 0.0), 0.0);
}

struct FitCase {
    int cw, ch;
    OXVideoSize desired;
    int ow, oh;
};

// The camera fits into the desired size keeping its shape; widths are
// rounded up to 32 and heights to 2. The last picture is as large as the
// buffer pool's first chunk (6220800 bytes in I420): a first session of
// that size still gets its frame buffers.
TEST(FFmpegVideoCapture, OutputSizeFitsTheDesiredSize) {
    const FitCase cases[] = {
        {1280, 720, {640, 480}, 640, 368},  {720, 480, {0, 0}, 736, 480},    {640, 480, {1280, 720}, 640, 480},
        {640, 480, {320, 320}, 320, 240},   {1280, 720, {1280, 720}, 1280, 720}, {480, 640, {480, 480}, 384, 480},
        {2560, 1620, {0, 0}, 2560, 1620},
    };
    for (const FitCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cw << "x" << c.ch << " into " << c.desired.width << "x"
                                        << c.desired.height);
        const std::string graph =
            "testsrc2=size=" + std::to_string(c.cw) + "x" + std::to_string(c.ch) + ":rate=30,realtime";
        CaptureRig rig(std::make_shared<LavfiInput>(graph), {camera("a", c.cw, c.ch, 30)});
        rig.capture->autoSelectSizeForDevice(c.desired);
        ASSERT_TRUE(rig.capture->createCaptureSession({}));
        rig.capture->startCaptureSession();
        ASSERT_TRUE(waitUntil([&] { return rig.sink.count() >= 2; }, std::chrono::milliseconds(10000)));
        rig.capture->destroyCaptureSession();
        const auto f = rig.sink.frames().front();
        EXPECT_EQ(f.width, c.ow);
        EXPECT_EQ(f.height, c.oh);
    }
}

// A device with nothing ready answers "try again": that is no failure, the
// watchdog stays quiet and frames keep coming.
TEST(FFmpegVideoCapture, TryAgainIsNotAReadFailure) {
    LogCapture log;
    auto input = std::make_shared<LavfiInput>(kLavfi720p);
    CaptureRig rig(input, {camera("a", 1280, 720, 30)});
    ASSERT_TRUE(rig.capture->createCaptureSession({}));
    input->tryAgainFirst.store(true);
    rig.capture->startCaptureSession();
    ASSERT_TRUE(waitUntil([&] { return rig.sink.count() >= 45; }, std::chrono::milliseconds(15000)));
    EXPECT_GE(input->tryAgains.load(), 45);
    EXPECT_EQ(rig.capture->readFailuresForTesting(), 0);
    rig.capture->destroyCaptureSession();
    EXPECT_FALSE(log.contains("av_read_frame error"));
    EXPECT_FALSE(log.contains("readVideoFrame fail"));
    EXPECT_FALSE(log.contains("monitor_thread::reset"));
}

class FifoCapture : public testing::Test {
protected:
    TestDataDir dir;
};

TEST_F(FifoCapture, FrameSizeChangeReopensTheSession) {
    LogCapture log;
    const std::string fifo = dir.file("camera.fifo");
    PpmWriter writer(fifo);
    CaptureRig rig(std::make_shared<FifoPpmInput>(fifo), {camera("f", 320, 240, 30)});
    ASSERT_TRUE(rig.capture->createCaptureSession({}));
    rig.capture->startCaptureSession();
    ASSERT_TRUE(waitUntil([&] { return rig.sink.countOfSize(320, 240) >= 10; }, std::chrono::milliseconds(15000)));
    writer.setSize(352, 288);
    ASSERT_TRUE(waitUntil([&] { return rig.sink.countOfSize(352, 288) >= 10; }, std::chrono::milliseconds(15000)));
    EXPECT_TRUE(log.contains("output size changed: 320*240 to 352*288"));
    EXPECT_TRUE(log.contains("reset_capture_session_success."));
    rig.capture->destroyCaptureSession();
}

// A device that stalls mid-picture while its stream is being looked at
// outlasts the open's guard; the capture opens it again and then reads
// without a failure. (The reopened input starts with the rest of the
// stalled picture, which the decoder refuses once; reading goes on.)
TEST_F(FifoCapture, StallWhileTheStreamIsExaminedOpensTheInputAgain) {
    LogCapture log;
    const std::string fifo = dir.file("camera.fifo");
    PpmWriter writer(fifo);
    writer.stallInsideFrame(2, std::chrono::milliseconds(FFmpegVideoCaptureNativeImpl::kOpenGuardMs + 1000));
    CaptureRig rig(std::make_shared<FifoPpmInput>(fifo), {camera("f", 320, 240, 30)});
    ASSERT_TRUE(rig.capture->createCaptureSession({}));
    EXPECT_TRUE(log.contains("opening the input again"));
    rig.capture->startCaptureSession();
    // Well past what was read while the stream was examined.
    ASSERT_TRUE(waitUntil([&] { return rig.sink.count() >= 90; }, std::chrono::milliseconds(30000)));
    rig.capture->destroyCaptureSession();
    EXPECT_FALSE(log.contains("av_read_frame error"));
    EXPECT_FALSE(log.contains("monitor_thread::reset"));
}

TEST_F(FifoCapture, StalledWriterMakesTheWatchdogResetAndCaptureResumes) {
    LogCapture log;
    const std::string fifo = dir.file("camera.fifo");
    PpmWriter writer(fifo);
    CaptureRig rig(std::make_shared<FifoPpmInput>(fifo), {camera("f", 320, 240, 30)});
    ASSERT_TRUE(rig.capture->createCaptureSession({}));
    rig.capture->startCaptureSession();
    ASSERT_TRUE(waitUntil([&] { return rig.sink.count() >= 10; }, std::chrono::milliseconds(15000)));
    // A failed wait ends the test with the device delivering again, so the
    // capture closes without waiting out the stall.
    struct Resume {
        PpmWriter& writer;
        ~Resume() { writer.setPaused(false); }
    } resume{writer};
    writer.setPaused(true);
    ASSERT_TRUE(waitUntil([&] { return log.contains("monitor_thread::reset_block::"); },
                          std::chrono::milliseconds(10000)));
    writer.setPaused(false);
    const size_t before = rig.sink.count();
    EXPECT_TRUE(waitUntil([&] { return rig.sink.count() >= before + 10; }, std::chrono::milliseconds(15000)));
    EXPECT_TRUE(log.contains("reset_capture_session_success."));
    rig.capture->destroyCaptureSession();
}

// An application closing a camera that stopped delivering must not hang,
// whether the close comes while a read waits on the device, once the
// watchdog saw the stall, or while its reopen waits on the device.
TEST_F(FifoCapture, DestroyWhileTheDeviceStallsEnds) {
    const struct {
        const char* what;
        const char* closeAfter;  // log line awaited after the stall began
    } cases[] = {
        {"while a read waits", nullptr},
        // The watchdog acts on reads that stall, or on reads that fail: on a
        // starved machine, reads have also failed with bad data as the
        // device stalled, and the watchdog's reset then came from those.
        {"once the watchdog saw the stall", "monitor_thread::reset_"},
        {"while the reopen waits", "reset_capture_session."},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        const std::string fifo = dir.file("stall" + std::to_string(round++) + ".fifo");
        PpmWriter writer(fifo);
        auto rig = std::make_unique<CaptureRig>(std::make_shared<FifoPpmInput>(fifo),
                                                std::vector<std::shared_ptr<FFmpegCameraInfo>>{camera("f", 320, 240, 30)});
        ASSERT_TRUE(rig->capture->createCaptureSession({}));
        rig->capture->startCaptureSession();
        ASSERT_TRUE(waitUntil([&] { return rig->sink.count() >= 5; }, std::chrono::milliseconds(15000)));
        writer.setPaused(true);
        if (c.closeAfter) {
            ASSERT_TRUE(waitUntil([&] { return log.contains(c.closeAfter); }, std::chrono::milliseconds(20000)));
        }
        auto closed = std::make_shared<std::atomic<bool>>(false);
        CaptureRig* const closing = rig.get();
        std::thread closer([closing, closed] {
            closing->capture->destroyCaptureSession();
            closing->capture.reset();
            closed->store(true);
        });
        if (!waitUntil([&] { return closed->load(); }, std::chrono::milliseconds(60000))) {
            ADD_FAILURE() << "closing the stalled camera hangs";
            // Left to the hung close, which still uses them.
            closer.detach();
            (void)rig.release();
            return;
        }
        closer.join();
    }
}

TEST(FFmpegVideoCapture, CreateStartStopDestroyLeavesNothingBehind) {
    CaptureRig rig(std::make_shared<LavfiInput>("testsrc2=size=320x240:rate=30"), {camera("a", 320, 240, 30)});
    // One round first: the process-wide threads (the logger's) start there.
    ASSERT_TRUE(rig.capture->createCaptureSession({}));
    rig.capture->destroyCaptureSession();
    const size_t threadsBefore = entriesOf("/proc/self/task");
    const size_t fdsBefore = entriesOf("/proc/self/fd");
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(rig.capture->createCaptureSession({})) << i;
        rig.capture->startCaptureSession();
        if (i % 3 == 0) waitUntil([&] { return rig.capture->isRunning(); }, std::chrono::milliseconds(1000));
        rig.capture->stopCaptureSession();
        rig.capture->destroyCaptureSession();
    }
    rig.capture.reset();
    // The last destroy's notice thread is gone with the capture as well.
    EXPECT_TRUE(waitUntil([&] { return entriesOf("/proc/self/task") <= threadsBefore; }))
        << entriesOf("/proc/self/task") << " threads, " << threadsBefore << " before";
    EXPECT_LE(entriesOf("/proc/self/fd"), fdsBefore);
    EXPECT_EQ(rig.catalog->opens(), rig.catalog->closes());
}

TEST(FFmpegVideoCapture, BadCamerasFailCleanly) {
    struct Case {
        const char* what;
        std::shared_ptr<FFmpegCameraInput> input;
        std::vector<std::shared_ptr<FFmpegCameraInfo>> cameras;
        const char* log;
    };
    const Case cases[] = {
        {"no camera at all", std::make_shared<LavfiInput>(kLavfi720p), {}, "no_camera_device."},
        {"hostile device name", std::make_shared<V4l2CameraInput>(),
         {camera("h", 640, 480, 30, "/dev/video0/../../etc/passwd; rm -rf /")}, "not a video device node"},
        {"device node that is not there", std::make_shared<V4l2CameraInput>(),
         {camera("v", 640, 480, 30, "/dev/video99")}, "can not open input stream. default again."},
        {"graph that is no source", std::make_shared<LavfiInput>("nullsink"), {camera("n", 640, 480, 30)},
         "can not open input stream. default again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        CaptureRig rig(c.input, c.cameras);
        EXPECT_FALSE(rig.capture->createCaptureSession({}));
        EXPECT_FALSE(rig.capture->isCaptureSessionCreated());
        EXPECT_TRUE(log.contains(c.log));
        rig.capture->startCaptureSession();
        rig.capture->stopCaptureSession();
        rig.capture->destroyCaptureSession();
    }
}

// The camera vanishes while capturing: the reset finds no camera and the
// capture idles; when the camera comes back, the change notice brings a
// new session that delivers again.
TEST(FFmpegVideoCapture, VanishedCameraComesBackThroughTheChangeNotice) {
    LogCapture log;
    auto cam = camera("a", 320, 240, 30);
    CaptureRig rig(std::make_shared<LavfiInput>("testsrc2=size=320x240:rate=30,realtime"), {cam});
    ASSERT_TRUE(rig.capture->createCaptureSession({}));
    rig.capture->startCaptureSession();
    ASSERT_TRUE(waitUntil([&] { return rig.sink.count() >= 5; }));
    rig.catalog->setCameras({});
    // A size change forces the reopen that finds the camera gone.
    rig.capture->setForceOutputFixelFormat(OX_PIX_FMT_NV12);
    ASSERT_TRUE(waitUntil([&] { return log.contains("no_device."); }));
    EXPECT_TRUE(waitUntil([&] { return !rig.capture->isCaptureSessionCreated(); }));
    rig.catalog->setCameras({cam});
    rig.catalog->notifyCameraChanged();
    ASSERT_TRUE(waitUntil([&] { return log.contains("camera change end"); }));
    const size_t before = rig.sink.count();
    EXPECT_TRUE(waitUntil([&] { return rig.sink.count() >= before + 5; }));
    EXPECT_EQ(rig.sink.frames().back().format, OX_PIX_FMT_NV12);
    rig.capture->destroyCaptureSession();
}

// A new forced format while capturing reopens the session with a scaler
// for it: every image after the change is in the new format, and none is
// handed out in a format its bytes are not in.
TEST(FFmpegVideoCapture, ForcedFormatChangedWhileCapturingReopensTheSession) {
    CaptureRig rig(std::make_shared<LavfiInput>("testsrc2=size=320x240:rate=30,realtime"), {camera("a", 320, 240, 30)});
    ASSERT_TRUE(rig.capture->createCaptureSession({}));
    rig.capture->startCaptureSession();
    ASSERT_TRUE(waitUntil([&] { return rig.sink.count() >= 3; }));
    ASSERT_EQ(rig.catalog->opens(), 1);
    rig.capture->setForceOutputFixelFormat(OX_PIX_FMT_NV12);
    const auto nv12After = [&] {
        size_t n = 0;
        for (const auto& f : rig.sink.frames()) n += f.format == OX_PIX_FMT_NV12;
        return n;
    };
    ASSERT_TRUE(waitUntil([&] { return nv12After() >= 3; }));
    EXPECT_EQ(rig.capture->getLastOutputPixelFormat(), OX_PIX_FMT_NV12);
    rig.capture->destroyCaptureSession();
    EXPECT_EQ(rig.catalog->opens(), 2);
    const auto frames = rig.sink.frames();
    const auto firstNv12 = std::find_if(frames.begin(), frames.end(),
                                        [](const FrameSink::Frame& f) { return f.format == OX_PIX_FMT_NV12; });
    for (auto it = frames.begin(); it != frames.end(); ++it) {
        EXPECT_EQ(it->format, it < firstNv12 ? OX_PIX_FMT_YUV420P : OX_PIX_FMT_NV12) << (it - frames.begin());
        EXPECT_EQ(it->width, 320);
        EXPECT_EQ(it->height, 240);
    }
}

// What the kit installs for every capture, put back afterwards: the
// process's camera catalog, its own forced format and the service's camera
// format.
class ProcessCaptureSettings {
public:
    explicit ProcessCaptureSettings(std::shared_ptr<FFmpegCameraCatalog> catalog, int kitFormat)
        : saved_(FFmpegVideoCaptureCameraCatalog()) {
        FFmpegVideoCaptureSetCameraCatalog(std::move(catalog));
        FFmpegVideoCaptureSetForceOutputPixelFormat(kitFormat);
    }
    ~ProcessCaptureSettings() {
        VRLDeviceInfo::sharedInst().setForceCameraPixFormat(OX_PIX_FMT_NONE);
        FFmpegVideoCaptureSetForceOutputPixelFormat(OX_PIX_FMT_NONE);
        FFmpegVideoCaptureSetCameraCatalog(saved_);
    }

private:
    std::shared_ptr<FFmpegCameraCatalog> saved_;
};

// The pixel formats of the images a capture hands its engine.
class ImageFormats : public VRLVideoCaptureDelegate {
public:
    void onNewVideoCaptureData(std::shared_ptr<OXVideoImageBuffer> image,
                               std::shared_ptr<VRLVideoFrameContext>) override {
        std::lock_guard<std::mutex> lk(m_);
        formats_.push_back(image ? image->getPixelFormat() : OX_PIX_FMT_NONE);
    }
    std::vector<OXPixelFormat> formats() const {
        std::lock_guard<std::mutex> lk(m_);
        return formats_;
    }

private:
    mutable std::mutex m_;
    std::vector<OXPixelFormat> formats_;
};

// Kit command 100 names the pixel format the next capture the engine makes
// delivers; -1 gives the kit's own forced format back. A code FFmpeg has no
// format for leaves the camera's own (NV12 here), with one warning.
TEST(FFmpegVideoCapture, ServiceCameraFormatReachesTheNextCaptureOverTheKitsOwn) {
    const auto catalog = std::make_shared<ScriptedCameraCatalog>(
        std::make_shared<LavfiInput>("testsrc2=size=320x240:rate=30,format=nv12,realtime"));
    catalog->setCameras({camera("a", 320, 240, 30)});
    ProcessCaptureSettings settings(catalog, OX_PIX_FMT_YUV420P);
    VRLSDKCustomSignal commands(nullptr);
    const struct {
        int format;
        OXPixelFormat delivered;
        size_t warnings;
    } rows[] = {{-1, OX_PIX_FMT_YUV420P, 0},
                {1, OX_PIX_FMT_YUYV422, 0},
                {1800, OX_PIX_FMT_NV12, 1},
                {3, OX_PIX_FMT_NV12, 1},
                {-1, OX_PIX_FMT_YUV420P, 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.format);
        LogCapture log;
        VRLCustomSignal command;
        command.type = VRLSDKCustomSignal::kForceCameraPixelFormat;
        command.info = std::make_shared<nlohmann::json>(nlohmann::json{{"format", r.format}});
        ASSERT_TRUE(commands.handleSdkCustomSignal(command));
        const auto capture = VRLVideoCapture::init(FFmpegVideoCaptureImplFactory, nullptr);
        const auto images = std::make_shared<ImageFormats>();
        capture->setDelegate(images);
        ASSERT_TRUE(capture->CaptureSessionStart());
        ASSERT_TRUE(waitUntil([&] { return images->formats().size() >= 3; }));
        capture->CaptureSessionStop();
        capture->CaptureSessionDestroy();
        for (const OXPixelFormat f : images->formats()) EXPECT_EQ(f, r.delivered);
        EXPECT_EQ(log.count("has no FFmpeg format here"), r.warnings);
    }
}

// Frames that go on of 60 read from a camera that delivers one every
// `everyMs`, thinned to a wanted rate: the wanted share of them, also when
// the wanted rate lies between half the camera's and the whole (8 of 15
// had become 7.5, every second frame). A camera slower than its format
// says is not thinned further.
TEST(FFmpegVideoCapture, ThinningPassesTheWantedShareOfTheFrames) {
    constexpr int kFrames = 60;
    const struct {
        int cameraRate;
        int everyMs;
        int wanted;
        int passed;
    } rows[] = {
        {30, 33, 15, 30}, {30, 33, 10, 20}, {30, 33, 1, 2},   {30, 33, 7, 14},  {30, 33, 24, 48},
        {15, 66, 8, 32},  {15, 66, 10, 40}, {15, 66, 12, 48}, {15, 66, 14, 56}, {15, 66, 15, 60},
        {15, 66, 0, 60},  {30, 200, 10, 59},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.wanted << " of " << r.cameraRate << ", one every " << r.everyMs << " ms");
        FrameRateThinner thinner;
        int passed = 0;
        int64_t now = vrl::KitClock::steadyMs();
        for (int i = 0; i < kFrames; ++i, now += r.everyMs) passed += thinner.keep(r.wanted, r.cameraRate, now) ? 1 : 0;
        EXPECT_EQ(passed, r.passed);
    }
}

TEST(FFmpegVideoCapture, SelectionAndSmallQueries) {
    auto a = camera("a", 640, 480, 30);
    a->formats.push_back({15, 640, 480, -1, 0});
    a->formats.push_back({30, 1280, 720, -1, 0});
    auto b = camera("b", 320, 240, 30);
    b->position = 2;
    CaptureRig rig(std::make_shared<LavfiInput>(kLavfi720p), {a, b});
    EXPECT_EQ(rig.capture->getSelectedCamera().id, "a");
    EXPECT_EQ(rig.capture->getCaptureFrameRate(), 30);
    EXPECT_FALSE(rig.capture->setWanttedFrameRate(15));  // no session
    EXPECT_TRUE(rig.capture->selectDevice(VRLDeviceId{"", "", "a", false, false}));  // same camera
    EXPECT_FALSE(rig.capture->selectDevice(VRLVideoCameraPosition{7}));
    EXPECT_TRUE(rig.capture->selectDevice(VRLVideoCameraPosition{2}));
    EXPECT_EQ(rig.capture->getSelectedCamera().id, "b");
    EXPECT_TRUE(rig.capture->selectDevice(VRLDeviceId{"", "", "a", false, false}));
    EXPECT_TRUE(rig.capture->setCaptureFrameRate(15));
    EXPECT_EQ(rig.capture->getCaptureFrameRate(), 15);
    EXPECT_TRUE(rig.capture->setCaptureFrameRate(15));  // already selected
    auto rates = rig.capture->getSupportedFrameRate();
    std::sort(rates.begin(), rates.end());
    EXPECT_EQ(rates, (std::vector<int32_t>{15, 30}));
    EXPECT_EQ(rig.capture->getDeviceOutputSizeList().size(), 3u);
    EXPECT_TRUE(rig.capture->setForceOutputFixelFormat(static_cast<OXPixelFormat>(1802)));
}

}  // namespace

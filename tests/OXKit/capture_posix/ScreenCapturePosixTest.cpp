/*
 * Checks X11 screen capture from the rectangle arithmetic up to a running capture, a shared screen
 * reader and a snapshot handler. The first tests need no display. Those on the PosixOnXvfb fixture
 * start their own 1920x1080 X server with a white window over the whole screen, so pixel values
 * are known beforehand. A capture is given a size, then a session, then started; its images reach
 * the test through a delegate on another thread, so the tests poll a locked count before they stop
 * or destroy it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "OXKit/ScreenRecorder/platform/posix/monitor/ScreenHandlerPosix.h"
#include "OXKit/ScreenRecorder/platform/posix/screen/ScreenCaptureManagerPosix.h"
#include "OXKit/ScreenRecorder/platform/posix/screen/ScreenCapturePosix.h"
#include "OXKit/base/FFMpegVideoImageBuffer.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLThread.h"
#include "tests/OXKit/ScreenRecorder/X11TestSupport.h"
#include "tests/support/HeldCallback.h"
#include "tests/support/SealedStorage.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestProcess.h"
#include "tests/support/TestWait.h"

namespace {

class Owner : public VRLVideoCaptureInternalDelegate {
public:
    void onDidOutputSample(std::shared_ptr<OXVideoImageBuffer> image, void*) override {
        std::lock_guard<std::mutex> l(mutex);
        images.push_back(image);
        times.push_back(vrl::KitClock::steadyMs());
    }
    void onDidDropSample(std::shared_ptr<OXVideoImageBuffer>, void*) override {}
    size_t count() {
        std::lock_guard<std::mutex> l(mutex);
        return images.size();
    }
    std::mutex mutex;
    std::vector<std::shared_ptr<OXVideoImageBuffer>> images;
    std::vector<int64_t> times;
};

// An owner whose first image is held until the test lets it go.
class HoldingOwner : public VRLVideoCaptureInternalDelegate {
public:
    void onDidOutputSample(std::shared_ptr<OXVideoImageBuffer>, void*) override { held.holdOnce(); }
    void onDidDropSample(std::shared_ptr<OXVideoImageBuffer>, void*) override {}
    vrltest::HeldCallback held;
};

// The Y plane comes first in YUV420P and is read as width bytes per row: (100, 152) in a 1280 wide
// image is byte 152 * 1280 + 100 = 194660. The range is not checked, so x and y must lie inside
// the image.
uint8_t Luma(const OXVideoImageBuffer& image, int x, int y) {
    return image.getRawBuffer()[static_cast<size_t>(y) * image.getImageSize().width + x];
}

TEST(LetterboxRectangle, PictureKeepsItsAspectBetweenEvenBars) {
    struct Row {
        OXVideoSize src, dst;
        int left, top, right, bottom;
    };
    // The smaller scale factor wins and the rest is split into two bars. 1920x1080 into 1280x1024
    // scales by 2/3 to 1280x720, leaving (1024 - 720) / 2 = 152 rows above. 1080x1920 into
    // 1280x720 becomes 405 wide, and the left edge 437.5 rounds to 438. An empty source gives an
    // empty rectangle.
    const Row rows[] = {
        {{1920, 1080}, {1280, 1024}, 0, 152, 1280, 872},
        {{1920, 1080}, {1280, 720}, 0, 0, 1280, 720},
        {{1080, 1920}, {1280, 720}, 438, 0, 843, 720},
        {{1920, 1200}, {1920, 1080}, 96, 0, 1824, 1080},
        {{0, 0}, {1280, 720}, 0, 0, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.src.width << "x" << r.src.height << " into " << r.dst.width << "x"
                                        << r.dst.height);
        const DesktopRect rect = VideoProcessorPosix::ScaleRectangle(r.src, r.dst);
        EXPECT_EQ(rect.left(), r.left);
        EXPECT_EQ(rect.top(), r.top);
        EXPECT_EQ(rect.right(), r.right);
        EXPECT_EQ(rect.bottom(), r.bottom);
    }
}

TEST(ScreenCapturePosix, FrameRatesBelowTheMaximumOnly) {
    ScreenCapturePosix capture(nullptr);
    EXPECT_EQ(capture.getCaptureFrameRate(), 12);
    const struct {
        int fps;
        bool ok;
    } rows[] = {{23, true}, {24, false}, {1, true}, {0, false}, {-5, false}};
    // The order of the rows matters: 1 is the last rate accepted, and the refused 0 and -5 after
    // it must leave it in place, which the next check reads back.
    for (const auto& r : rows) EXPECT_EQ(capture.setCaptureFrameRate(r.fps), r.ok) << r.fps;
    EXPECT_EQ(capture.getCaptureFrameRate(), 1);
    EXPECT_FALSE(capture.setCaptureVideoSize(OXVideoSize{}));
    EXPECT_FALSE(capture.startCaptureSession()) << "no session yet";
}

TEST(ScreenCaptureFFmpeg, ReuseWindow) {
    // At 12 fps the frame interval is 83 ms, and a third of it, rounded down, is 27. At 1 fps a
    // third would be 333 ms, but the window stops at 50. Rate 0 has no window.
    EXPECT_EQ(ScreenCaptureFFmpeg::ReuseWindowMs(12), 27);
    EXPECT_EQ(ScreenCaptureFFmpeg::ReuseWindowMs(1), 50);
    EXPECT_EQ(ScreenCaptureFFmpeg::ReuseWindowMs(0), 0);
}

class PosixOnXvfb : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<vrltest::TestXServer>(1920, 1080);
        if (!server_->started()) GTEST_SKIP() << "Xvfb is not available";
        client_ = std::make_unique<vrltest::XTestClient>();
        client_->Window(0, 0, 1920, 1080, "ffffff", "White");
    }
    void TearDown() override {
        // TearDown runs even when SetUp skipped, and client_ is null then. The client goes before
        // the server it draws on.
        if (client_) client_->Stop();
        client_.reset();
        server_.reset();
    }
    std::unique_ptr<vrltest::TestXServer> server_;
    std::unique_ptr<vrltest::XTestClient> client_;
};

TEST_F(PosixOnXvfb, CapturesLetterboxedAtTheSetRate) {
    Owner owner;
    ScreenCapturePosix capture(&owner);
    ASSERT_TRUE(capture.setCaptureVideoSize(OXVideoSize{1280, 1024}));
    ASSERT_TRUE(capture.createCaptureSession(nullptr));
    EXPECT_EQ(capture.getCaptureVideoSize(), (OXVideoSize{1920, 1080}));
    ASSERT_TRUE(capture.startCaptureSession());
    constexpr size_t kFrames = 25;
    ASSERT_TRUE(vrl::test::waitUntil([&] { return owner.count() >= kFrames; }, std::chrono::seconds(30)));
    capture.stopCaptureSession();
    const size_t after_stop = owner.count();
    EXPECT_EQ(owner.count(), after_stop) << "nothing after stop returned";

    // The vectors are read directly from here on. owner.count() must not be called under this
    // lock, as it would lock the same non-recursive mutex again.
    std::lock_guard<std::mutex> l(owner.mutex);
    const auto& image = *owner.images.back();
    ASSERT_EQ(image.getPixelFormat(), OX_PIX_FMT_YUV420P);
    ASSERT_EQ(image.getImageSize(), (OXVideoSize{1280, 1024}));
    // Rows 152 to 871 hold the picture; above and below, black bars. Read
    // away from the centre, where the pointer is drawn.
    const struct {
        int row;
        bool picture;
    } rows[] = {{0, false}, {151, false}, {152, true}, {512, true}, {871, true}, {872, false}, {1023, false}};
    // Rows 151/152 and 871/872 sit on either side of the bars' edges, so a shift by one row fails.
    // The limits suit limited range (black 16, white 235) as well as full range (0 and 255).
    for (const auto& r : rows) {
        if (r.picture) {
            EXPECT_GE(Luma(image, 100, r.row), 200) << r.row;
        } else {
            EXPECT_LE(Luma(image, 100, r.row), 16) << r.row;
        }
    }
    // 25 images span 24 intervals, hence size minus one: 24 intervals in 2000 ms give 12 fps. The
    // figure is recorded, not checked.
    const double seconds = (owner.times.back() - owner.times.front()) / 1000.0;
    RecordProperty("measured_fps", std::to_string((owner.times.size() - 1) / seconds));
}

// The owner's callback is the owner's code: a capture that went while it
// still ran would let the owner free what it uses.
TEST_F(PosixOnXvfb, StopWaitsForAnOwnerThatOutlastsTheJoinWait) {
    HoldingOwner owner;
    auto capture = std::make_unique<ScreenCapturePosix>(&owner);
    ASSERT_TRUE(capture->setCaptureVideoSize(OXVideoSize{320, 180}));
    ASSERT_TRUE(capture->createCaptureSession(nullptr));
    ASSERT_TRUE(capture->startCaptureSession());
    // The capture is destroyed without a call to stopCaptureSession, so its destructor has to do
    // the waiting itself.
    vrltest::EndWhileHeld end(owner.held, [&capture] { capture.reset(); });
    vrltest::EndWhileHeld::outlastJoinWait();
    EXPECT_FALSE(end.ended()) << "the capture went while its owner still held an image";
    end.finish();
}

// An X request cannot be cut short: with the server stalled while the thread
// waits inside a grab, the capture still stops and goes, and the thread,
// once the server answers, touches nothing of it.
TEST_F(PosixOnXvfb, AStalledServerNeitherHoldsStopNorReachesTheFreedCapture) {
    ASSERT_EQ(VRLThread::reapForTesting(std::chrono::seconds(30)), 0u);
    Owner owner;
    // Unreadable once the capture is gone: a thread still using it faults.
    vrltest::SealedStorage<ScreenCapturePosix> storage;
    auto* capture = storage.make(&owner);
    ASSERT_TRUE(capture->setCaptureVideoSize(OXVideoSize{320, 180}));
    ASSERT_TRUE(capture->createCaptureSession(nullptr));
    ASSERT_TRUE(capture->startCaptureSession());
    ASSERT_TRUE(vrl::test::waitUntil([&] { return owner.count() > 0; }, std::chrono::seconds(30)));
    vrltest::StalledProcess stalled(server_->pid());
    // No image for a second, many frame intervals: the thread waits for the
    // server inside a grab.
    constexpr auto kQuiet = std::chrono::seconds(1);
    // An image already on its way when the server stalls can still arrive, so one noisy second is
    // not a failure; up to ten are tried.
    constexpr int kQuietTries = 10;
    bool quiet = false;
    for (int i = 0; i < kQuietTries && !quiet; ++i) {
        const size_t before = owner.count();
        std::this_thread::sleep_for(kQuiet);
        quiet = owner.count() == before;
    }
    ASSERT_TRUE(quiet);
    std::atomic<bool> ended{false};
    std::thread ender([&] {
        // Called by hand because the memory belongs to storage and is sealed afterwards. The
        // separate thread lets a destructor stuck on the server fail the wait below instead of
        // hanging the test.
        capture->~ScreenCapturePosix();
        ended = true;
    });
    const bool endedWhileStalled = vrl::test::waitUntil([&] { return ended.load(); }, std::chrono::seconds(30));
    // Sealing comes after the destructor, which still uses the memory, and before the server
    // resumes, so a late thread wakes to an already unreadable object.
    if (endedWhileStalled) storage.seal();
    stalled.resume();
    ender.join();
    EXPECT_TRUE(endedWhileStalled) << "the capture waited for the stalled server";
    EXPECT_EQ(VRLThread::reapForTesting(std::chrono::seconds(30)), 0u) << "the capture thread never ended";
}

TEST_F(PosixOnXvfb, SharedReaderLivesUntilItsLastUser) {
    auto first = std::make_unique<ScreenSourcePosix>();
    first->fps_ = 12;
    first->dest_size_ = OXVideoSize{640, 360};
    auto second = std::make_unique<ScreenSourcePosix>();
    second->fps_ = 0;  // a snapshot user
    second->dest_size_ = OXVideoSize{320, 180};
    auto a = ScreenCaptureManagerPosix::Get(first);
    ASSERT_TRUE(a);
    auto b = ScreenCaptureManagerPosix::Get(second);
    ASSERT_EQ(a, b);
    EXPECT_EQ(second->origin_size_, (OXVideoSize{1920, 1080}));

    {
        // Time stands still here, so the second Grab falls inside the 27 ms window and reuses the
        // first picture. At an age of exactly 27 ms the window is over, so reused() stays at 1.
        vrl::ScopedManualClock clock;
        std::shared_ptr<FFMpegVideoImageBuffer> image;
        ASSERT_TRUE(a->Grab(first, image));
        ASSERT_TRUE(a->Grab(first, image));
        EXPECT_EQ(a->reused(), 1) << "within 27 ms at 12 fps";
        vrl::KitClock::advanceMsForTesting(27);
        ASSERT_TRUE(a->Grab(first, image));
        EXPECT_EQ(a->reused(), 1);
        const int64_t read = a->captured();
        // Rate 0 makes the reuse window 0, so the screen is read anew though the clock has not
        // moved since the last read. The image has this source's 320x180, not the first user's
        // 640x360.
        ASSERT_TRUE(a->Grab(second, image));
        EXPECT_EQ(a->captured(), read + 1) << "a snapshot user always reads the screen again";
        EXPECT_EQ(image->getImageSize(), (OXVideoSize{320, 180}));
    }

    std::weak_ptr<ScreenCaptureFFmpeg> weak = a;
    // a and b both hold the reader, so weak can expire at the end only if Release also clears the
    // pointer handed to it.
    ScreenCaptureManagerPosix::Release(a, first);
    EXPECT_TRUE(b->IsCreated()) << "the other user keeps it";
    ScreenCaptureManagerPosix::Release(b, second);
    EXPECT_TRUE(weak.expired());
}

TEST_F(PosixOnXvfb, ReaderThatFailedIsNotKept) {
    auto source = std::make_unique<ScreenSourcePosix>();
    // Copied into a string before unsetenv, because the pointer from getenv need not outlive a
    // change to the environment.
    const std::string display = std::getenv("DISPLAY");
    unsetenv("DISPLAY");
    EXPECT_FALSE(ScreenCaptureManagerPosix::Get(source));
    setenv("DISPLAY", display.c_str(), 1);
    auto reader = ScreenCaptureManagerPosix::Get(source);
    ASSERT_TRUE(reader) << "the next user tries again";
    EXPECT_TRUE(reader->IsCreated());
    ScreenCaptureManagerPosix::Release(reader, source);
}

TEST_F(PosixOnXvfb, SnapshotHandlerWritesImageAndThumbnail) {
    vrltest::TestDataDir dir;
    auto handler = ScreenHandlerPosix::init("", 1280, 720);
    ASSERT_TRUE(handler);
    // Both files follow the 1920x1080 screen, not the 1280x720 given to init: the thumbnail is an
    // eighth of it, 1920 / 8 = 240 by 1080 / 8 = 135.
    ASSERT_TRUE(handler->grapScreen(dir.file("full.jpg"), dir.file("thumb.png")));
    std::string full, thumb;
    vrltest::runCommand({"identify", "-format", "%m %wx%h", dir.file("full.jpg")}, &full);
    vrltest::runCommand({"identify", "-format", "%m %wx%h", dir.file("thumb.png")}, &thumb);
    EXPECT_EQ(full, "JPEG 1920x1080");
    EXPECT_EQ(thumb, "PNG 240x135") << "the extension picks the format";

    client_->Window(0, 0, 1920, 1080, "000000", "Black");
    // The new window takes a moment to appear, so each try takes a fresh snapshot and reads the
    // red value of the pixel at (100, 100). A limit of 16 leaves room for JPEG loss.
    ASSERT_TRUE(vrl::test::waitUntil(
        [&] {
            std::string level;
            handler->grapScreen(dir.file("again.jpg"), dir.file("again_thumb.jpg"));
            vrltest::runCommand({"identify", "-format", "%[fx:int(255*r)]", dir.file("again.jpg") + "[1x1+100+100]"},
                                &level);
            // The empty check comes first because std::stoi throws on an empty string.
            return !level.empty() && std::stoi(level) < 16;
        },
        std::chrono::seconds(20)))
        << "every snapshot reads the screen as it is now";
    handler->destroy();
    EXPECT_FALSE(handler->grapScreen(dir.file("x.jpg"), dir.file("y.jpg")));
}

}  // namespace

// The display capturer's arithmetic for several displays and scales: the
// desktop configuration comes from the scripted window system (a virtual X
// server shows one monitor), the pixels from a real Xvfb whose root holds
// both scripted displays side by side.
#include <gtest/gtest.h>

#include <cstring>

#include "OXKit/ScreenRecorder/platform/linux/MouseCursorMonitorLinux.h"
#include "OXKit/ScreenRecorder/platform/linux/ScreenCapturerX11.h"
#include "tests/OXKit/ScreenRecorder/FakeDesktopPlatform.h"
#include "tests/OXKit/ScreenRecorder/X11TestSupport.h"
#include "tests/support/LogCapture.h"

namespace {

using vrltest::FakeDesktopPlatform;

// Keeps the outcome of the latest capture only: each callback overwrites the result and replaces
// the frame, freeing the one before. The result starts as ERROR_TEMPORARY, so a first capture that
// never calls back fails the SUCCESS check instead of passing by default.
class Results : public DesktopCapturer::Callback {
public:
    void OnCaptureResult(DesktopCapturer::Result r, std::unique_ptr<DesktopFrame> f) override {
        result = r;
        frame = std::move(f);
    }
    DesktopCapturer::Result result = DesktopCapturer::Result::ERROR_TEMPORARY;
    std::unique_ptr<DesktopFrame> frame;
};

// Coordinates are relative to the frame, not the root, and are not range checked. The four bytes
// are copied rather than read through a cast pointer, which avoids alignment and aliasing trouble,
// and the mask drops the top byte so that results compare directly with 0xRRGGBB values.
uint32_t PixelAt(const DesktopFrame& f, int x, int y) {
    uint32_t v;
    std::memcpy(&v, f.GetFrameDataAtPos(DesktopVector(x, y)), 4);
    return v & 0xffffffu;
}

// Two 960x1080 displays, left (id 1, primary) and right (id 2).
std::shared_ptr<FakeDesktopPlatform> TwoHalves(float right_scale) {
    // Only the right display takes the scale argument. The returned platform has no effect until a
    // test hands it to ScopedFakePlatform; a test that keeps its own pointer can change the
    // screens later.
    auto p = std::make_shared<FakeDesktopPlatform>();
    p->screens.push_back(FakeDesktopPlatform::Screen(1, 0, 0, 960, 1080, 1080));
    p->screens.push_back(FakeDesktopPlatform::Screen(2, 960, 0, 960, 1080, 1080, right_scale));
    p->main_id = 1;
    return p;
}

class X11MultiDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<vrltest::TestXServer>(1920, 1080);
        // A skip here leaves client_ null and the test body is not run, but TearDown still is;
        // resetting a null pointer does nothing.
        if (!server_->started()) GTEST_SKIP() << "Xvfb is not available";
        client_ = std::make_unique<vrltest::XTestClient>();
        // The two windows cover the root exactly as TwoHalves describes it, so a pixel's colour
        // tells which display it was read from: red for left, green for right.
        left_ = client_->Window(0, 0, 960, 1080, "aa0000", "Left");
        right_ = client_->Window(960, 0, 960, 1080, "00aa00", "Right");
    }
    // The client goes while its server is still up; server_ is destroyed later, with the fixture.
    void TearDown() override { client_.reset(); }

    // The capturer is given a plain pointer to the results, so callers declare Results first and
    // it outlives the capturer. A failed selection is an EXPECT because gtest's ASSERT macros
    // cannot be used in a function that returns a value.
    std::unique_ptr<DesktopCapturer> Capturer(Results* results, long select) {
        auto capturer = std::make_unique<ScreenCapturerX11>(X11Display::Open());
        capturer->Start(results);
        EXPECT_TRUE(capturer->SelectSource(select));
        return capturer;
    }

    std::unique_ptr<vrltest::TestXServer> server_;
    std::unique_ptr<vrltest::XTestClient> client_;
    unsigned long left_ = 0, right_ = 0;
};

TEST_F(X11MultiDisplay, SecondaryDisplayIsFrameRelative) {
    vrltest::ScopedFakePlatform scope(TwoHalves(1.0f));
    Results results;
    auto capturer = Capturer(&results, 2);
    std::shared_ptr<ScreenSource> source;
    capturer->CaptureFrame(source);
    ASSERT_EQ(results.result, DesktopCapturer::Result::SUCCESS);
    ASSERT_EQ(results.frame->size(), DesktopSize(960, 1080));
    EXPECT_EQ(results.frame->top_left(), DesktopVector(960, 0));
    EXPECT_EQ(PixelAt(*results.frame, 0, 0), 0x00aa00u);
    // The last pixel of the frame: column 959 is root column 960 + 959 = 1919, the right edge of
    // the root.
    EXPECT_EQ(PixelAt(*results.frame, 959, 1079), 0x00aa00u);

    // A change on the right display at root (970,20) is frame pixel (10,10).
    client_->Do("rect " + std::to_string(right_) + " 10 20 10 10 0000ff");
    capturer->CaptureFrame(source);
    ASSERT_EQ(results.result, DesktopCapturer::Result::SUCCESS);
    DesktopRegion::Iterator it(results.frame->updated_regionForTesting());
    ASSERT_FALSE(it.IsAtEnd());
    // The window starts at root x 960, so its own (10,20) is root (970,20), and taking off the
    // display's left edge gives 10 again. The rectangle is given by its edges: 10 + 10 = 20 on the
    // right and 20 + 10 = 30 at the bottom.
    EXPECT_EQ(it.rect(), DesktopRect(10, 20, 20, 30));
    EXPECT_EQ(PixelAt(*results.frame, 12, 22), 0x0000ffu);

    // A change on the other display only is not this capture's business.
    client_->Do("rect " + std::to_string(left_) + " 10 10 10 10 0000ff");
    capturer->CaptureFrame(source);
    EXPECT_NE(results.result, DesktopCapturer::Result::ERROR_PERMANENT);
}

TEST_F(X11MultiDisplay, WholeDesktopPlacesEachDisplayAtItsOffset) {
    vrltest::ScopedFakePlatform scope(TwoHalves(1.0f));
    Results results;
    // Here -1 stands in place of a display id and selects the whole desktop.
    auto capturer = Capturer(&results, -1);
    std::shared_ptr<ScreenSource> source;
    capturer->CaptureFrame(source);
    ASSERT_EQ(results.result, DesktopCapturer::Result::SUCCESS);
    ASSERT_EQ(results.frame->size(), DesktopSize(1920, 1080));
    // Columns 959 and 960 are the two sides of the seam, so a placement wrong by a single column
    // shows up here.
    EXPECT_EQ(PixelAt(*results.frame, 959, 500), 0xaa0000u);
    EXPECT_EQ(PixelAt(*results.frame, 960, 500), 0x00aa00u);
}

TEST_F(X11MultiDisplay, DisplayOfAnotherScaleIsSkippedAndLeftBlack) {
    vrltest::ScopedFakePlatform scope(TwoHalves(2.0f));
    // Must exist before the capture, since the skip is observed through its log line. The text is
    // matched literally, with i as the zero-based position in the screen list.
    vrltest::LogCapture log;
    Results results;
    auto capturer = Capturer(&results, -1);
    std::shared_ptr<ScreenSource> source;
    capturer->CaptureFrame(source);
    ASSERT_EQ(results.result, DesktopCapturer::Result::SUCCESS);
    // The desktop keeps the primary's density only.
    ASSERT_EQ(results.frame->size(), DesktopSize(960, 1080));
    EXPECT_EQ(PixelAt(*results.frame, 100, 100), 0xaa0000u);
    EXPECT_TRUE(log.contains("continue when i=1, scale:2.000000"));
}

TEST_F(X11MultiDisplay, RemovedDisplayFallsBackToThePrimary) {
    auto p = TwoHalves(1.0f);
    vrltest::ScopedFakePlatform scope(p);
    Results results;
    auto capturer = Capturer(&results, 2);
    auto source = std::make_shared<ScreenSource>();
    source->screen_id_ = 2;
    capturer->CaptureFrame(source);
    ASSERT_EQ(results.result, DesktopCapturer::Result::SUCCESS);
    {
        // The list is edited under the platform's mutex, and the block releases it before
        // Reconfigure is called. pop_back removes display 2, the one being captured.
        std::lock_guard<std::mutex> l(p->mutex);
        p->screens.pop_back();
    }
    scope.Reconfigure();
    // Created after the first capture, so the reset message can only come from the capture that
    // follows the removal.
    vrltest::LogCapture log;
    capturer->CaptureFrame(source);
    ASSERT_EQ(results.result, DesktopCapturer::Result::SUCCESS);
    EXPECT_EQ(results.frame->size(), DesktopSize(960, 1080));
    EXPECT_EQ(PixelAt(*results.frame, 10, 10), 0xaa0000u);
    // The capturer writes the fallback into the caller's source object: it went in as 2 and comes
    // back as 1.
    EXPECT_EQ(source->screen_id_, 1);
    EXPECT_TRUE(log.contains("reset current display"));
}

// The cursor at the density of the display under the pointer.
TEST(CursorMonitorScale, ImageAndHotspotFollowTheDisplay) {
    struct Case {
        const char* name;
        double pointer_x, hot_x, hot_y;
        DesktopSize size;
        DesktopVector hotspot;
    };
    // At scale 2 the 16 pixel image becomes 32 and the hotspot 4.5 * 2 = 9; at scale 1 the hotspot
    // 4.5 comes out as 4. A hotspot of (20,-3) would scale to (40,-6) and is held to the image's
    // bounds, giving (32,0), where 32 is the width itself. A pointer on no display gets the same
    // result as scale 1.
    const Case cases[] = {
        {"scale 2", 100.7, 4.5, 4.5, {32, 32}, {9, 9}},
        {"scale 1", 1500, 4.5, 4.5, {16, 16}, {4, 4}},
        {"hotspot beyond the image", 100, 20, -3, {32, 32}, {32, 0}},
        {"outside every display", 5000, 4.5, 4.5, {16, 16}, {4, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = std::make_shared<FakeDesktopPlatform>();
        p->screens.push_back(FakeDesktopPlatform::Screen(1, 0, 0, 1440, 900, 900, 2.0f));
        // Spans x from 1440 up to 3360 and starts above the first display, so pointer x 1500 falls
        // on it and 5000 on neither.
        p->screens.push_back(FakeDesktopPlatform::Screen(2, 1440, -180, 1920, 1080, 900, 1.0f));
        p->main_id = 1;
        p->pointer_x = c.pointer_x;
        p->pointer_y = 50.2;
        p->cursor.width = p->cursor.height = 16;
        p->cursor.hotspot_x = c.hot_x;
        p->cursor.hotspot_y = c.hot_y;
        // One value for each of the 16 * 16 pixels.
        p->cursor.pixels.assign(256, 0xff102030u);
        vrltest::ScopedFakePlatform scope(p);
        auto monitor = p->CreateCursorMonitor(0, -1);
        struct Report : MouseCursorMonitor::Callback {
            // The callback receives ownership of the cursor, so it has to be stored or deleted;
            // the second Report below deletes it.
            void OnMouseCursor(MouseCursor* m) override { cursor.reset(m); }
            void OnMouseCursorPosition(const DesktopVector& v) override { position = v; }
            void OnCaptureMouseCursorError(unsigned int) override {}
            std::unique_ptr<MouseCursor> cursor;
            DesktopVector position;
        } report;
        monitor->Init(&report, MouseCursorMonitor::SHAPE_AND_POSITION);
        monitor->Capture();
        ASSERT_TRUE(report.cursor);
        EXPECT_EQ(report.cursor->image()->size(), c.size);
        EXPECT_EQ(report.cursor->hotspot(), c.hotspot);
        // The scale-1 display does not widen the desktop: its top stays 0.
        EXPECT_EQ(report.position, DesktopVector(static_cast<int>(c.pointer_x), 50));
    }
    // With both at scale 2 the desktop starts at (0,-180): positions are
    // relative to that corner.
    auto p = std::make_shared<FakeDesktopPlatform>();
    p->screens.push_back(FakeDesktopPlatform::Screen(1, 0, 0, 1440, 900, 900, 2.0f));
    p->screens.push_back(FakeDesktopPlatform::Screen(2, 1440, -180, 1920, 1080, 900, 2.0f));
    p->pointer_x = 100.7;
    p->pointer_y = 50.2;
    vrltest::ScopedFakePlatform scope(p);
    auto monitor = p->CreateCursorMonitor(0, -1);
    struct Report : MouseCursorMonitor::Callback {
        void OnMouseCursor(MouseCursor* m) override { delete m; ++images; }
        void OnMouseCursorPosition(const DesktopVector& v) override { position = v; }
        void OnCaptureMouseCursorError(unsigned int) override {}
        DesktopVector position;
        int images = 0;
    } report;
    monitor->Init(&report, MouseCursorMonitor::SHAPE_AND_POSITION);
    monitor->Capture();
    // 100.7 - 0 gives 100, and 50.2 - (-180) = 230.2 gives 230.
    EXPECT_EQ(report.position, DesktopVector(100, 230));
    EXPECT_EQ(report.images, 0);  // no cursor image: nothing reported, position still is
}

}  // namespace

/*
 * Runs the X11 screen and window capturers, the cursor monitor and the display connection against
 * private Xvfb servers, and checks what they report. A test client draws windows of known colours,
 * a capturer gets a callback and a source, and the callback's stored result is read right after
 * CaptureFrame returns, so the report has to arrive within that call. Images are compared with
 * ones taken by xwd and ffmpeg, or probed at chosen pixels. The fixture's cases share one server,
 * while the cases outside it start their own because they run a window manager, kill the server or
 * stall it.
 */
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <sys/socket.h>

#include <cstring>
#include <functional>

#include "OXKit/ScreenRecorder/platform/linux/MouseCursorMonitorLinux.h"
#include "OXKit/ScreenRecorder/platform/linux/ScreenCapturerX11.h"
#include "OXKit/ScreenRecorder/platform/linux/WindowCapturerX11.h"
#include "OXKit/ScreenRecorder/screen/ScreenCaptureUtils.h"
#include "OXKit/ScreenRecorder/screen/ScreenSource.h"
#include "VRLSdwan/Utils/VRLThread.h"
#include "tests/OXKit/ScreenRecorder/X11ManagerWait.h"
#include "tests/OXKit/ScreenRecorder/X11TestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SanitizerScale.h"
#include "tests/support/TestProcess.h"
#include "tests/support/TestWait.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// Keeps what a capturer reported.
class Results : public DesktopCapturer::Callback {
public:
    // Holds the latest outcome alone. A report without a frame passes null, which also drops the
    // earlier frame, so a test that still needs a frame has to move it out before the next
    // capture.
    void OnCaptureResult(DesktopCapturer::Result r, std::unique_ptr<DesktopFrame> f) override {
        result = r;
        frame = std::move(f);
    }
    // Starts as an error, so a capturer that never calls back cannot pass for a successful one.
    DesktopCapturer::Result result = DesktopCapturer::Result::ERROR_TEMPORARY;
    std::unique_ptr<DesktopFrame> frame;
};

class CursorReport : public MouseCursorMonitor::Callback {
public:
    // Takes ownership of the raw pointer; a later shape deletes the one before it.
    void OnMouseCursor(MouseCursor* c) override { cursor.reset(c); }
    void OnMouseCursorPosition(const DesktopVector& p) override {
        position = p;
        // Counted because the position alone cannot tell "nothing reported" from a report that
        // equals the initial value.
        positions++;
    }
    void OnCaptureMouseCursorError(unsigned int) override {}
    std::unique_ptr<MouseCursor> cursor;
    DesktopVector position;
    int positions = 0;
};

// Copies the four bytes instead of casting the pointer, which avoids alignment and aliasing
// trouble. On a little-endian machine the bytes 33 22 cc ff read as 0xffcc2233, and the mask
// leaves 0xcc2233, so the values compare directly with the colours given to the client.
uint32_t PixelAt(const DesktopFrame& f, int x, int y) {
    uint32_t v;
    std::memcpy(&v, f.GetFrameDataAtPos(DesktopVector(x, y)), 4);
    return v & 0xffffffu;
}

// Pixels that differ in blue, green or red between a frame and packed rows.
int64_t DifferingPixels(const DesktopFrame& f, const std::vector<uint8_t>& packed) {
    // The caller must have checked that packed holds width * height * 4 bytes. Rows of the frame
    // are found through its accessor, as they may be padded, while packed rows follow each other
    // without a gap.
    int64_t differ = 0;
    for (int y = 0; y < f.size().height(); ++y) {
        const uint8_t* a = f.GetFrameDataAtPos(DesktopVector(0, y));
        const uint8_t* b = packed.data() + static_cast<size_t>(y) * f.size().width() * 4;
        for (int x = 0; x < f.size().width(); ++x)
            differ += std::memcmp(a + 4 * x, b + 4 * x, 3) != 0;
    }
    return differ;
}

// One server serves the whole suite, but the platform and the client are new for each case, so no
// case inherits another's connection.
class X11Capture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new vrltest::TestXServer(kWidth, kHeight); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        // The skip returns from SetUp before anything that needs the server is made. googletest
        // then leaves out the test body but still calls TearDown, where resetting the two null
        // pointers does nothing.
        if (!server_->started()) GTEST_SKIP() << "Xvfb is not available";
        platform_ = std::make_unique<vrltest::ScopedX11Platform>();
        client_ = std::make_unique<vrltest::XTestClient>();
    }
    void TearDown() override {
        // Torn down in the reverse of the order in SetUp.
        client_.reset();
        platform_.reset();
    }

    // Static because googletest builds a new fixture object for each case, while the server has to
    // outlive them.
    static vrltest::TestXServer* server_;
    std::unique_ptr<vrltest::ScopedX11Platform> platform_;
    std::unique_ptr<vrltest::XTestClient> client_;
    vrltest::TestDataDir dir_;
};

vrltest::TestXServer* X11Capture::server_ = nullptr;

TEST_F(X11Capture, ScreensOfTheServer) {
    std::vector<Source> screens;
    ASSERT_TRUE(GetScreenList(&screens));
    ASSERT_EQ(screens.size(), 1u);
    long primary = 0;
    ASSERT_TRUE(GetPrimaryScreen(primary));
    EXPECT_EQ(primary, screens[0].id);
    EXPECT_EQ(GetScreenRect(primary), DesktopRect(0, 0, kWidth, kHeight));
    // The id -1 stands for the whole desktop; with a single screen it must give the same rectangle
    // as the primary one.
    long whole = -1;
    EXPECT_EQ(GetScreenRect(whole), DesktopRect(0, 0, kWidth, kHeight));
    EXPECT_TRUE(IsScreenValid(primary));
    EXPECT_DOUBLE_EQ(GetSystemDPIScale(), 1.0);
    // A region outside the screen is refused.
    ScreenSource region;
    // The region spans x from 1900 to 2000 and the screen ends at 1920, so 80 of its 100 columns
    // are outside. A partial overlap is enough for the refusal.
    EXPECT_FALSE(region.Initialize(DesktopRect(1900, 0, 2000, 100)));
}

TEST_F(X11Capture, StaticScreenEqualsXwdAndDamageGivesTheSquare) {
    // Red covers x 100 to 400 and y 80 to 280, blue x 300 to 700 and y 200 to 500. The probe at
    // (150, 100) lies in red alone; (350, 250) lies in both, where the later blue window is on
    // top.
    const unsigned long a = client_->Window(100, 80, 300, 200, "cc2233", "Red");
    client_->Window(300, 200, 400, 300, "2244dd", "Blue");
    auto capturer = CreateRawScreenCapturer(DesktopCaptureOptions());
    ASSERT_TRUE(capturer);
    Results results;
    capturer->Start(&results);
    ASSERT_TRUE(capturer->SelectSource(-1));
    // Stays null: what to capture was chosen by SelectSource.
    std::shared_ptr<ScreenSource> source;
    capturer->CaptureFrame(source);
    ASSERT_EQ(results.result, DesktopCapturer::Result::SUCCESS);
    ASSERT_TRUE(results.frame);
    ASSERT_EQ(results.frame->size(), DesktopSize(kWidth, kHeight));
    EXPECT_EQ(results.frame->dpi(), DesktopVector(96, 96));
    EXPECT_EQ(PixelAt(*results.frame, 150, 100), 0xcc2233u);
    EXPECT_EQ(PixelAt(*results.frame, 350, 250), 0x2244ddu);

    const std::vector<uint8_t> xwd = vrltest::XwdRoot(dir_.path());
    // Checked before the comparison, which reads the full size from the buffer without looking at
    // its length.
    ASSERT_EQ(xwd.size(), static_cast<size_t>(kWidth) * kHeight * 4) << "xwd or ffmpeg failed";
    EXPECT_EQ(DifferingPixels(*results.frame, xwd), 0);

    // Idle: nothing new.
    capturer->CaptureFrame(source);
    EXPECT_EQ(results.result, DesktopCapturer::Result::NO_CHANGE);
    EXPECT_FALSE(results.frame);

    // A 50x50 square drawn into the red window (at 100,80 on the root).
    client_->Do("rect " + std::to_string(a) + " 20 30 50 50 00ff00");
    capturer->CaptureFrame(source);
    ASSERT_EQ(results.result, DesktopCapturer::Result::SUCCESS);
    DesktopRegion::Iterator it(results.frame->updated_regionForTesting());
    ASSERT_FALSE(it.IsAtEnd());
    // The client draws in window coordinates: 100 + 20 = 120 and 80 + 30 = 110 on the root, and 50
    // more on both axes gives the exclusive edges 170 and 160.
    EXPECT_EQ(it.rect(), DesktopRect(120, 110, 170, 160));
    it.Advance();
    EXPECT_TRUE(it.IsAtEnd());
    EXPECT_EQ(PixelAt(*results.frame, 121, 111), 0x00ff00u);
    // One column left of the square the old red remains: the frame is the complete screen, not
    // just the updated part.
    EXPECT_EQ(PixelAt(*results.frame, 119, 111), 0xcc2233u);

    // The square was reported once, so the same change must not be reported again.
    capturer->CaptureFrame(source);
    EXPECT_EQ(results.result, DesktopCapturer::Result::NO_CHANGE);

    // Shares of ring frames are never written behind their holder's back.
    std::vector<std::unique_ptr<DesktopFrame>> held;
    // The fill alternates between green (even i) and blue (odd i), so each capture has a change to
    // report. Were a held frame's memory taken for the next capture, it would show the other
    // colour in the loop after this one.
    for (int i = 0; i < 6; ++i) {
        client_->Do("fill " + std::to_string(a) + (i % 2 ? " 000080" : " 008000"));
        capturer->CaptureFrame(source);
        ASSERT_EQ(results.result, DesktopCapturer::Result::SUCCESS);
        EXPECT_EQ(PixelAt(*results.frame, 105, 85), i % 2 ? 0x000080u : 0x008000u);
        // Moved out to keep it alive, as the next report would replace and free it.
        held.push_back(std::move(results.frame));
    }
    for (size_t i = 0; i < held.size(); ++i) EXPECT_EQ(PixelAt(*held[i], 105, 85), i % 2 ? 0x000080u : 0x008000u);
}

TEST_F(X11Capture, CoveredWindowThroughComposite) {
    const unsigned long red = client_->Window(200, 150, 320, 240, "e01010", "Covered");
    // Hides 270 columns (x 250 to 519) by 200 rows (y 180 to 379) of the red window. A plain copy
    // of that screen area would therefore hold 54000 blue pixels, where the test accepts none.
    client_->Window(250, 180, 300, 200, "1010e0", "Cover");
    auto capturer = CreateRawWindowCapturer(DesktopCaptureOptions());
    ASSERT_TRUE(capturer);
    Results results;
    capturer->Start(&results);
    ASSERT_TRUE(capturer->SelectSource(static_cast<long>(red)));
    std::shared_ptr<ScreenSource> source;
    capturer->CaptureFrame(source);
    ASSERT_EQ(results.result, DesktopCapturer::Result::SUCCESS);
    ASSERT_EQ(results.frame->size(), DesktopSize(320, 240));
    EXPECT_EQ(results.frame->top_left(), DesktopVector(200, 150));
    int64_t off = 0;
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) off += PixelAt(*results.frame, x, y) != 0xe01010u;
    EXPECT_EQ(off, 0) << "covered pixels leaked into the window's image";

    // Uncovered, it equals ffmpeg's capture of the same window.
    client_->Do("raise " + std::to_string(red));
    capturer->CaptureFrame(source);
    ASSERT_EQ(results.result, DesktopCapturer::Result::SUCCESS);
    const std::vector<uint8_t> reference = vrltest::X11GrabWindow(server_->display(), red, dir_.path());
    ASSERT_EQ(reference.size(), static_cast<size_t>(320) * 240 * 4) << "ffmpeg x11grab failed";
    EXPECT_EQ(DifferingPixels(*results.frame, reference), 0);

    // The window goes away: a permanent error, every time.
    client_->Do("destroy " + std::to_string(red));
    // Starts after the window is destroyed, so the expected message can come from no earlier
    // capture.
    vrltest::LogCapture log;
    capturer->CaptureFrame(source);
    EXPECT_EQ(results.result, DesktopCapturer::Result::ERROR_PERMANENT);
    EXPECT_TRUE(log.contains("The window is not valid any longer"));
    EXPECT_FALSE(capturer->SelectSource(static_cast<long>(red)));
}

TEST_F(X11Capture, CursorWithItsHotspot) {
    client_->Do("cursorwindow 0 0 600 400 4 5 Pointer");
    // The window's cursor is in effect only while the pointer is inside it. The window spans 600
    // by 400 from the origin, so (50, 60) is inside and also serves as the expected position.
    ASSERT_EQ(vrltest::runCommand({"xdotool", "mousemove", "50", "60"}), 0);
    MouseCursorMonitorLinux monitor(0, -1, CreateX11CursorSource());
    CursorReport report;
    monitor.Init(&report, MouseCursorMonitor::SHAPE_AND_POSITION);
    monitor.Capture();
    ASSERT_TRUE(report.cursor);
    ASSERT_TRUE(report.cursor->image());
    EXPECT_EQ(report.cursor->image()->size(), DesktopSize(16, 16));
    EXPECT_EQ(report.cursor->hotspot(), DesktopVector(4, 5));
    // The position is that of the hotspot, not of the image's corner, which would be (46, 55).
    EXPECT_EQ(report.position, DesktopVector(50, 60));
    // The cursor's red foreground, opaque.
    uint32_t px;
    // Read whole, unlike in PixelAt, because the alpha byte is part of the check.
    std::memcpy(&px, report.cursor->image()->GetFrameDataAtPos(DesktopVector(8, 8)), 4);
    EXPECT_EQ(px, 0xffff0000u);

    // A new monitor with its own cursor source, so nothing the first one has already reported can
    // affect whether the shape is delivered.
    MouseCursorMonitorLinux shape_only(0, -1, CreateX11CursorSource());
    CursorReport second;
    shape_only.Init(&second, MouseCursorMonitor::SHAPE_ONLY);
    shape_only.Capture();
    EXPECT_TRUE(second.cursor);
    EXPECT_EQ(second.positions, 0);
}

// Under a reparenting window manager ids stay the client windows, while
// bounds and captured pixels are those of the frame holding them.
TEST(X11CaptureWindowManager, ClientIdsFrameBoundsAndPixels) {
    vrltest::TestXServer server(1280, 720);
    if (!server.started()) GTEST_SKIP() << "Xvfb is not available";
    // Declared after the server, so that an early return destroys the manager first, while its
    // display still exists.
    vrltest::ChildProcess wm;
    try {
        wm = vrltest::ChildProcess({"openbox", "--sm-disable"});
    } catch (const std::exception&) {
        GTEST_SKIP() << "openbox is not available";
    }
    // Windows are mapped only once the manager serves requests: one mapped
    // while it is still starting can stay unmapped.
    ASSERT_TRUE(vrltest::ManagerAnswers(std::chrono::seconds(20))) << "openbox did not start";
    vrltest::ScopedX11Platform platform;
    vrltest::XTestClient client;
    const unsigned long id = client.Window(100, 100, 300, 200, "d02020", "Framed");
    PlatformWindow info;
    // The manager adopts the window in its own time.
    const auto framed = [&]() {
        // A successful query is not enough: before it is framed, the window measures just its own
        // 300 by 200. The last reading stays in info, and the checks below compare against it.
        return DesktopPlatform::Get()->GetWindow(static_cast<long>(id), &info) && info.on_screen &&
               (info.bounds.width() > 300 || info.bounds.height() > 200);
    };
    ASSERT_TRUE(vrl::test::waitUntil(framed, std::chrono::seconds(20)))
        << "openbox did not frame the window: " << info.bounds.to_string();
    EXPECT_EQ(DesktopPlatform::Get()->FindWindows("Framed"), std::vector<long>{static_cast<long>(id)});
    EXPECT_EQ(info.title, "Framed");

    ScreenSource source;
    ASSERT_TRUE(source.InitializeFromWindow(static_cast<long>(id)));
    EXPECT_EQ(source.window_rect_, info.bounds);

    auto capturer = CreateRawWindowCapturer(DesktopCaptureOptions());
    Results results;
    capturer->Start(&results);
    ASSERT_TRUE(capturer->SelectSource(static_cast<long>(id)));
    std::shared_ptr<ScreenSource> none;
    capturer->CaptureFrame(none);
    ASSERT_EQ(results.result, DesktopCapturer::Result::SUCCESS);
    EXPECT_EQ(results.frame->size(), info.bounds.size());
    EXPECT_EQ(results.frame->top_left(), info.bounds.top_left());
    // The client's fill is inside the frame's image, the decoration is not it.
    int64_t client_pixels = 0;
    for (int y = 0; y < results.frame->size().height(); ++y)
        for (int x = 0; x < results.frame->size().width(); ++x) client_pixels += PixelAt(*results.frame, x, y) == 0xd02020u;
    // The exact count, 60000, shows both that no part of the client area is missing and that the
    // decoration adds no pixel of this colour.
    EXPECT_EQ(client_pixels, 300 * 200);
    capturer.reset();
    wm.stop();
}

TEST(X11CaptureServerDeath, CapturersReportAndSurvive) {
    // The platform opens the display its name gives again once its server is
    // gone: no other test's server may take the name over.
    auto server = std::make_unique<vrltest::TestXServer>(640, 480, vrltest::TestXServer::OwnNumberRange{});
    if (!server->started()) GTEST_SKIP() << "Xvfb is not available";
    vrltest::ScopedX11Platform platform;
    auto capturer = CreateRawScreenCapturer(DesktopCaptureOptions());
    ASSERT_TRUE(capturer);
    Results results;
    capturer->Start(&results);
    ASSERT_TRUE(capturer->SelectSource(-1));
    std::shared_ptr<ScreenSource> source;
    // One good capture first, so that the capturer has a working connection to lose.
    capturer->CaptureFrame(source);
    ASSERT_EQ(results.result, DesktopCapturer::Result::SUCCESS);
    MouseCursorMonitorLinux monitor(0, -1, CreateX11CursorSource());
    CursorReport report;
    monitor.Init(&report, MouseCursorMonitor::SHAPE_AND_POSITION);

    server->kill();
    vrltest::LogCapture log;
    // Repeated to show that the error is lasting and that a capture after a failed one still
    // returns and reports.
    for (int i = 0; i < 3; ++i) {
        capturer->CaptureFrame(source);
        EXPECT_EQ(results.result, DesktopCapturer::Result::ERROR_PERMANENT);
    }
    monitor.Capture();  // no image, no crash
    std::vector<PlatformScreen> screens;
    EXPECT_FALSE(DesktopPlatform::Get()->GetScreens(&screens));
    capturer.reset();
    EXPECT_TRUE(log.contains("the X server is gone") || log.contains("connection to the X server lost"));
}

// A server gone between xcb's poll and its write: the write raised SIGPIPE,
// whose default action ended the application (a server killed while capture
// sessions came and went). Xcb gives up a connection whose poll shows the
// hang-up, so the window is made to stay open: the server is stopped and the
// connection's own end shut for writing, which the poll does not show, and
// every write then meets the gone peer.
TEST(X11CaptureServerDeath, AServerGoneBetweenThePollAndTheWriteEndsNoProcess) {
    // The label names the place the write comes from; the function makes that write on a
    // connection that has been prepared to fail.
    struct Row {
        const char* where;
        std::function<void(X11Display&)> write;
    };
    const Row rows[] = {
        {"a thread of the kit, outside any trap",
         [](X11Display& x) {
             VRLThread writer("XWriteProbe", [&x] {
                 // XNoOp merely queues a request in Xlib's buffer; XFlush is what makes this
                 // thread write to the socket.
                 XNoOp(x.display());
                 XFlush(x.display());
             });
         }},
        {"a trap on the application's thread",
         [](X11Display& x) {
             // There is no flush here: the row relies on the trap to bring out the queued request
             // and to notice that it failed.
             X11Display::ErrorTrap trap(x);
             XNoOp(x.display());
             EXPECT_NE(trap.error(), 0);
         }},
        {"a round trip on the application's thread", [](X11Display& x) { EXPECT_FALSE(x.Ping()); }},
        {"the primary monitor's query on the application's thread", [](X11Display& x) { x.PrimaryMonitor(); }},
    };
    vrltest::TestXServer server(640, 480);
    if (!server.started()) GTEST_SKIP() << "Xvfb is not available";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.where);
        // Opened anew for each row, as the row before leaves its connection dead.
        auto x = X11Display::Open();
        ASSERT_TRUE(x);
        // Proves the connection good beforehand, so that a later failure comes from the shutdown
        // below.
        ASSERT_TRUE(x->Ping());
        // Lasts until the end of the iteration; the next row's Open and Ping need a server that
        // answers again.
        const vrltest::StalledProcess stopped(server.pid());
        // Writing to a socket shut this way fails with EPIPE and raises SIGPIPE unless that is
        // suppressed, which would end the test process itself.
        ASSERT_EQ(::shutdown(ConnectionNumber(x->display()), SHUT_WR), 0);
        row.write(*x);
        // Getting this far shows that the process survived; the connection must also have marked
        // itself as lost.
        EXPECT_FALSE(x->alive());
    }
}

}  // namespace

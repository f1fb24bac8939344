/*
 * Checks that windows excluded from a screen capture are replaced by what lies behind them. A test
 * lists a window with the excluder, Grab fills a WindowMergeInfo with patches and their
 * rectangles, and MergedCapture pastes those onto a fresh xwd image, which is then compared with
 * the screen without the window or probed at one pixel. A pass is partial until
 * BeginFullScreenExclude is called, and full after it. The exclude list and that mode belong to a
 * process-wide instance, so they are reset around each case and the list also between table rows.
 */
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "OXKit/ScreenRecorder/platform/linux/WindowExcluderX11.h"
#include "OXKit/ScreenRecorder/screen/ScreenCaptureUtils.h"
#include "OXKit/ScreenRecorder/screen/ScreenSource.h"
#include "OXKit/ScreenRecorder/screen/VideoProcessorLibYUV.h"
#include "tests/OXKit/ScreenRecorder/X11TestSupport.h"
#include "tests/support/LogCapture.h"

namespace {

constexpr int kScreenW = 1280;
constexpr int kScreenH = 720;
constexpr int kBgra = 4;

// Packed BGRA rows (as xwd gives them) as a frame.
std::shared_ptr<DesktopFrame> FrameOf(const std::vector<uint8_t>& packed) {
    // Accepts exactly 1280 * 720 * 4 = 3686400 bytes. A failed xwd run thus gives null instead of
    // a copy that reads past the end of the buffer.
    if (packed.size() != static_cast<size_t>(kScreenW) * kScreenH * kBgra) return nullptr;
    auto f = std::make_shared<BasicDesktopFrame>(DesktopSize(kScreenW, kScreenH));
    f->CopyPixelsFrom(packed.data(), kScreenW * kBgra, DesktopRect::MakeWH(kScreenW, kScreenH));
    return f;
}

// Pixels whose colour (alpha aside) differs between an image and packed rows.
int64_t Differing(const OXVideoImageBuffer& img, const std::vector<uint8_t>& packed) {
    // Image rows are stepped by the image's own stride, packed rows by 1280 * 4 = 5120 bytes.
    // Neither buffer's size is checked here, so the callers check the packed one first.
    int64_t n = 0;
    for (int y = 0; y < kScreenH; ++y)
        for (int x = 0; x < kScreenW; ++x)
            n += std::memcmp(img.data(0) + y * img.stride(0) + x * kBgra,
                             packed.data() + (static_cast<size_t>(y) * kScreenW + x) * kBgra, 3) != 0;
    return n;
}

// A window this test process owns, marked with its pid as toolkits do.
class OwnWindow {
public:
    // Uses a connection of its own, so the window belongs to a client other than the platform's.
    // If the display does not open, the object stays empty, with a null d_ and the id None.
    OwnWindow(int x, int y, int w, int h, unsigned long pixel) : d_(XOpenDisplay(nullptr)) {
        if (!d_) return;
        XSetWindowAttributes a{};
        a.background_pixel = pixel;
        // Keeps a window manager from moving or framing the window, so its bounds are exactly
        // those asked for.
        a.override_redirect = True;
        win_ = XCreateWindow(d_, DefaultRootWindow(d_), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                             CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect, &a);
        // Xlib reads property data of format 32 as an array of longs even where a long has 64
        // bits, so the pid is widened before its address is passed.
        const unsigned long pid = static_cast<unsigned long>(getpid());
        XChangeProperty(d_, win_, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
        XMapRaised(d_, win_);
        // Returns once the server has processed the requests, so other connections can see the
        // window as soon as the constructor ends.
        XSync(d_, False);
    }
    ~OwnWindow() { Close(); }
    // May be called more than once: the first call nulls d_, so the destructor does nothing after
    // an explicit Close. The id is kept, and id() then names a destroyed window.
    void Close() {
        if (!d_) return;
        XDestroyWindow(d_, win_);
        XSync(d_, False);
        XCloseDisplay(d_);
        d_ = nullptr;
    }
    unsigned long id() const { return win_; }
    // A copy would destroy the same window and close the same connection a second time.
    OwnWindow(const OwnWindow&) = delete;
    OwnWindow& operator=(const OwnWindow&) = delete;

private:
    Display* d_;
    Window win_ = None;
};

// Sets the root's _NET_ACTIVE_WINDOW as a window manager would (None
// deletes it).
void SetActiveWindow(unsigned long window) {
    // A short-lived connection is enough, because the property belongs to the root window and
    // stays after the connection is closed.
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    const Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    if (window == None) {
        XDeleteProperty(d, DefaultRootWindow(d), active);
    } else {
        XChangeProperty(d, DefaultRootWindow(d), active, XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&window), 1);
    }
    XSync(d, False);
    XCloseDisplay(d);
}

// The colour (alpha aside) of one pixel of an image.
uint32_t ColourAt(const OXVideoImageBuffer& img, int x, int y) {
    uint32_t px = 0;
    // Copied as in memory, B, G, R, A, which a little-endian machine reads with alpha on top; the
    // mask then leaves 0xRRGGBB.
    std::memcpy(&px, img.data(0) + y * img.stride(0) + x * kBgra, kBgra);
    return px & 0xffffffu;
}

class X11Excluder : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new vrltest::TestXServer(kScreenW, kScreenH); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (!server_->started()) GTEST_SKIP() << "Xvfb is not available";
        platform_ = std::make_unique<vrltest::ScopedX11Platform>();
        client_ = std::make_unique<vrltest::XTestClient>();
        // Clears what an earlier case may have left in the shared instance, as a leftover entry
        // would add patches to this case's passes.
        WindowExcludeInfo::Instance()->ClearExcludeWindows();
        WindowExcludeInfo::Instance()->EndFullScreenExclude(0);
        long primary = 0;
        ASSERT_TRUE(GetPrimaryScreen(primary));
        source_ = std::make_shared<ScreenSource>();
        ASSERT_TRUE(source_->InitializeFromScreen(primary));
    }
    void TearDown() override {
        // The property is on the shared server's root and would otherwise still name a window in
        // the next case. When a case is skipped and no display opens, the call simply returns.
        SetActiveWindow(None);
        WindowExcludeInfo::Instance()->ClearExcludeWindows();
        WindowExcludeInfo::Instance()->EndFullScreenExclude(0);
        client_.reset();
        platform_.reset();
    }
    // The screen as xwd sees it with the excluder's patches merged in.
    std::shared_ptr<OXVideoImageBuffer> MergedCapture(WindowMergeInfo& info) {
        // Takes a new picture at the time of the call, so the windows must still stand as they did
        // when Grab filled info. Gives null if xwd failed.
        auto frame = FrameOf(vrltest::XwdRoot(dir_.path() + "/"));
        if (!frame) return nullptr;
        VideoProcessorLibYUV p;
        // Format and size are the same on both sides, so no scaling or conversion changes a pixel
        // and the images can be compared exactly.
        p.ReInitialize(OX_PIX_FMT_BGRA, OX_PIX_FMT_BGRA, {kScreenW, kScreenH}, {kScreenW, kScreenH});
        std::unique_ptr<MouseCursor> no_cursor;
        DesktopVector pos;
        return p.Merge(frame, info, no_cursor, pos);
    }

    static vrltest::TestXServer* server_;
    std::unique_ptr<vrltest::ScopedX11Platform> platform_;
    std::unique_ptr<vrltest::XTestClient> client_;
    std::shared_ptr<ScreenSource> source_;
    vrltest::TestDataDir dir_;
};

vrltest::TestXServer* X11Excluder::server_ = nullptr;

}  // namespace

// A red window excluded over a blue one: the merged capture equals the
// screen without the red window, in the partial pass and in the full pass,
// and the full pass also leaves out this process's own windows.
TEST_F(X11Excluder, RedOverBlueGivesBlue) {
    // Blue spans 100 to 800 by 100 to 550, which holds the red window with its margin, so the
    // whole patch should come out blue.
    client_->Window(100, 100, 700, 450, "2244dd", "Blue");
    const unsigned long red = client_->Window(250, 200, 200, 150, "dd2222", "Red");
    auto excluder = WindowExcluderBase::Create(true);
    ASSERT_TRUE(excluder);
    EXPECT_EQ(excluder->GetType(), WindowExcluderBase::kTypeX11);
    ASSERT_TRUE(excluder->AddExcludeWindow(static_cast<long>(red), false));

    WindowMergeInfo partial;
    ASSERT_TRUE(excluder->Grab(source_, DesktopVector(), partial));
    EXPECT_FALSE(partial.full);
    ASSERT_EQ(partial.dst_rects.size(), 1u);
    // The window grown by the 40-pixel margin on every side.
    EXPECT_EQ(partial.dst_rects[0], DesktopRect::MakeXYWH(210, 160, 280, 230));
    // Merged while red is still on the screen; after its removal the picture would be right even
    // without the patch.
    auto with_patch = MergedCapture(partial);
    ASSERT_TRUE(with_patch);

    WindowMergeInfo full;
    std::shared_ptr<OXVideoImageBuffer> with_full;
    {
        // Has to be on the screen during the full pass and its merge, and gone before the
        // reference picture is taken, which would otherwise contain its green. The block's end
        // closes it in time.
        OwnWindow own(900, 500, 100, 80, 0x00ff00);
        excluder->BeginFullScreenExclude(0);
        ASSERT_TRUE(excluder->Grab(source_, DesktopVector(), full));
        EXPECT_TRUE(full.full);
        with_full = MergedCapture(full);
        ASSERT_TRUE(with_full);
    }

    client_->Do("destroy " + std::to_string(red));
    // Makes sure the destroy has been carried out before xwd reads the screen.
    client_->Do("sync");
    const auto without_red = vrltest::XwdRoot(dir_.path() + "/");
    ASSERT_EQ(without_red.size(), static_cast<size_t>(kScreenW) * kScreenH * kBgra);
    EXPECT_EQ(Differing(*with_patch, without_red), 0);
    EXPECT_EQ(Differing(*with_full, without_red), 0);
    // Blue where red was.
    uint32_t px;
    // (300, 300) is inside the former red area, x 250 to 449 and y 200 to 349, so this shows that
    // the equal images really hold the window behind it.
    std::memcpy(&px, with_patch->data(0) + 300 * with_patch->stride(0) + 300 * kBgra, kBgra);
    EXPECT_EQ(px & 0xffffffu, 0x2244ddu);
}

// Excluded windows that no longer exist drop out of the pass: nothing to
// paste, and the pass says so without touching freed windows.
TEST_F(X11Excluder, VanishedWindowsGiveNoPatch) {
    const unsigned long gone = client_->Window(50, 50, 100, 100, "dd2222", "Gone");
    auto excluder = WindowExcluderBase::Create(true);
    ASSERT_TRUE(excluder);
    // One id belongs to a window destroyed before the pass, the other to none made here; both must
    // drop out.
    ASSERT_TRUE(excluder->SetExcludeWindows({static_cast<long>(gone), 0x7fffff01}, {}));
    client_->Do("destroy " + std::to_string(gone));
    client_->Do("sync");
    WindowMergeInfo info;
    // Having nothing to paste still counts as success, unlike the refused source below.
    EXPECT_TRUE(excluder->Grab(source_, DesktopVector(), info));
    EXPECT_TRUE(info.HasNoPatch());
    // A window-mode source is not excluded from.
    auto window_source = std::make_shared<ScreenSource>();
    // A non-zero window id is what makes this a window source; it need not name a real window.
    window_source->window_id_ = 1;
    EXPECT_FALSE(excluder->Grab(window_source, DesktopVector(), info));
}

// The application's own active window joins the painted-out windows before
// each pass, so partial passes hide it as full passes do; a listed window's
// patch is its bounds grown by the margin and clipped to the display.
TEST_F(X11Excluder, OwnActiveWindowIsPaintedOutInEveryPass) {
    // Pairs a place for the listed window with the patch expected for it, and says whether this
    // process's window is the active one.
    struct Row {
        const char* name;
        bool own_active;
        DesktopRect red;
        DesktopRect red_patch;
    };
    // Past the corner, the window at (1200, 650) sized 200 by 150 grows to 1160, 610, 1440, 840,
    // and the display cuts the last two to 1280 and 720.
    const Row rows[] = {
        {"own window active, listed window inside", true, DesktopRect::MakeXYWH(250, 200, 200, 150),
         DesktopRect::MakeXYWH(210, 160, 280, 230)},
        {"other window active, listed window inside", false, DesktopRect::MakeXYWH(250, 200, 200, 150),
         DesktopRect::MakeXYWH(210, 160, 280, 230)},
        {"own window active, listed window past the corner", true, DesktopRect::MakeXYWH(1200, 650, 200, 150),
         DesktopRect::MakeLTRB(1160, 610, kScreenW, kScreenH)},
        {"no active window, listed window past the corner", false, DesktopRect::MakeXYWH(1200, 650, 200, 150),
         DesktopRect::MakeLTRB(1160, 610, kScreenW, kScreenH)},
    };
    constexpr uint32_t kGreen = 0x00ff00;
    const DesktopRect own_bounds = DesktopRect::MakeXYWH(900, 450, 100, 80);
    // The probe is the centre, (950, 490). It lies outside the blue window and outside both red
    // patches, so its colour depends on the own window alone.
    const int own_x = own_bounds.left() + own_bounds.width() / 2;
    const int own_y = own_bounds.top() + own_bounds.height() / 2;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The row before left its windows in the shared list, and they would appear among this
        // row's ids.
        WindowExcludeInfo::Instance()->ClearExcludeWindows();
        vrltest::LogCapture logs;
        const unsigned long blue = client_->Window(100, 100, 700, 450, "2244dd", "Blue");
        const unsigned long red = client_->Window(row.red.left(), row.red.top(), row.red.width(), row.red.height(),
                                                  "dd2222", "Red");
        OwnWindow own(own_bounds.left(), own_bounds.top(), own_bounds.width(), own_bounds.height(), kGreen);
        // Without an active own window, blue is active when red starts in the left half (250 <
        // 640), and none is when it starts at 1200. This covers both a foreign active window and a
        // missing property.
        SetActiveWindow(row.own_active ? own.id() : (row.red.left() < kScreenW / 2 ? blue : None));
        auto excluder = WindowExcluderBase::Create(true);
        ASSERT_TRUE(excluder);
        ASSERT_TRUE(excluder->AddExcludeWindow(static_cast<long>(red), false));

        WindowMergeInfo partial;
        ASSERT_TRUE(excluder->Grab(source_, DesktopVector(), partial));
        EXPECT_FALSE(partial.full);
        // The order matters: the listed window comes first and the active one is appended, which
        // the rectangle checks by index rely on.
        std::vector<long> expected_ids = {static_cast<long>(red)};
        if (row.own_active) expected_ids.push_back(static_cast<long>(own.id()));
        EXPECT_EQ(partial.window_ids, expected_ids);
        ASSERT_EQ(partial.dst_rects.size(), expected_ids.size());
        EXPECT_EQ(partial.dst_rects[0], row.red_patch);
        if (row.own_active) {
            // The own window's 900, 450, 1000, 530 with 40 added on every side.
            EXPECT_EQ(partial.dst_rects[1], DesktopRect::MakeLTRB(860, 410, 1040, 570));
            EXPECT_TRUE(logs.contains("add extra window"));
        }
        // Grab has already listed the own window if it was active, so asking again must find
        // nothing to add.
        EXPECT_EQ(WindowExcludeInfo::Instance()->FilterForegroundWindow(), 0u) << "listed once";
        auto with_patch = MergedCapture(partial);
        ASSERT_TRUE(with_patch);
        // Both directions are checked: the partial pass hides the own window when it is active and
        // leaves its green visible when it is not.
        EXPECT_EQ(ColourAt(*with_patch, own_x, own_y) == kGreen, !row.own_active);

        WindowMergeInfo full;
        excluder->BeginFullScreenExclude(0);
        ASSERT_TRUE(excluder->Grab(source_, DesktopVector(), full));
        // Ends the mode so that the next row's first Grab is a partial pass again.
        excluder->EndFullScreenExclude(0);
        EXPECT_TRUE(full.full);
        auto with_full = MergedCapture(full);
        ASSERT_TRUE(with_full);
        // In a full pass the own window is gone in each row, active or not.
        EXPECT_NE(ColourAt(*with_full, own_x, own_y), kGreen);

        // Withdrawn before the window it may name is closed, so the root never points to a
        // destroyed window.
        SetActiveWindow(None);
        own.Close();
        client_->Do("destroy " + std::to_string(red));
        client_->Do("destroy " + std::to_string(blue));
        client_->Do("sync");
    }
}

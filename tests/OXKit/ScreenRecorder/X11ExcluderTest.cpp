#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstring>

#include "OXKit/ScreenRecorder/platform/linux/WindowExcluderX11.h"
#include "OXKit/ScreenRecorder/screen/ScreenCaptureUtils.h"
#include "OXKit/ScreenRecorder/screen/ScreenSource.h"
#include "OXKit/ScreenRecorder/screen/VideoProcessorLibYUV.h"
#include "tests/OXKit/ScreenRecorder/X11TestSupport.h"

namespace {

constexpr int kScreenW = 1280;
constexpr int kScreenH = 720;
constexpr int kBgra = 4;

// Packed BGRA rows (as xwd gives them) as a frame.
std::shared_ptr<DesktopFrame> FrameOf(const std::vector<uint8_t>& packed) {
    if (packed.size() != static_cast<size_t>(kScreenW) * kScreenH * kBgra) return nullptr;
    auto f = std::make_shared<BasicDesktopFrame>(DesktopSize(kScreenW, kScreenH));
    f->CopyPixelsFrom(packed.data(), kScreenW * kBgra, DesktopRect::MakeWH(kScreenW, kScreenH));
    return f;
}

// Pixels whose colour (alpha aside) differs between an image and packed rows.
int64_t Differing(const OXVideoImageBuffer& img, const std::vector<uint8_t>& packed) {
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
    OwnWindow(int x, int y, int w, int h, unsigned long pixel) : d_(XOpenDisplay(nullptr)) {
        if (!d_) return;
        XSetWindowAttributes a{};
        a.background_pixel = pixel;
        a.override_redirect = True;
        win_ = XCreateWindow(d_, DefaultRootWindow(d_), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                             CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect, &a);
        const unsigned long pid = static_cast<unsigned long>(getpid());
        XChangeProperty(d_, win_, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
        XMapRaised(d_, win_);
        XSync(d_, False);
    }
    ~OwnWindow() { Close(); }
    void Close() {
        if (!d_) return;
        XDestroyWindow(d_, win_);
        XSync(d_, False);
        XCloseDisplay(d_);
        d_ = nullptr;
    }
    OwnWindow(const OwnWindow&) = delete;
    OwnWindow& operator=(const OwnWindow&) = delete;

private:
    Display* d_;
    Window win_ = None;
};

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
        WindowExcludeInfo::Instance()->ClearExcludeWindows();
        WindowExcludeInfo::Instance()->EndFullScreenExclude(0);
        long primary = 0;
        ASSERT_TRUE(GetPrimaryScreen(primary));
        source_ = std::make_shared<ScreenSource>();
        ASSERT_TRUE(source_->InitializeFromScreen(primary));
    }
    void TearDown() override {
        WindowExcludeInfo::Instance()->ClearExcludeWindows();
        WindowExcludeInfo::Instance()->EndFullScreenExclude(0);
        client_.reset();
        platform_.reset();
    }
    // The screen as xwd sees it with the excluder's patches merged in.
    std::shared_ptr<OXVideoImageBuffer> MergedCapture(WindowMergeInfo& info) {
        auto frame = FrameOf(vrltest::XwdRoot(dir_.path() + "/"));
        if (!frame) return nullptr;
        VideoProcessorLibYUV p;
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
    EXPECT_EQ(partial.dst_rects[0], DesktopRect::MakeXYWH(250, 200, 200, 150));
    auto with_patch = MergedCapture(partial);
    ASSERT_TRUE(with_patch);

    WindowMergeInfo full;
    std::shared_ptr<OXVideoImageBuffer> with_full;
    {
        OwnWindow own(900, 500, 100, 80, 0x00ff00);
        excluder->BeginFullScreenExclude(0);
        ASSERT_TRUE(excluder->Grab(source_, DesktopVector(), full));
        EXPECT_TRUE(full.full);
        with_full = MergedCapture(full);
        ASSERT_TRUE(with_full);
    }

    client_->Do("destroy " + std::to_string(red));
    client_->Do("sync");
    const auto without_red = vrltest::XwdRoot(dir_.path() + "/");
    ASSERT_EQ(without_red.size(), static_cast<size_t>(kScreenW) * kScreenH * kBgra);
    EXPECT_EQ(Differing(*with_patch, without_red), 0);
    EXPECT_EQ(Differing(*with_full, without_red), 0);
    // Blue where red was.
    uint32_t px;
    std::memcpy(&px, with_patch->data(0) + 300 * with_patch->stride(0) + 300 * kBgra, kBgra);
    EXPECT_EQ(px & 0xffffffu, 0x2244ddu);
}

// Excluded windows that no longer exist drop out of the pass: nothing to
// paste, and the pass says so without touching freed windows.
TEST_F(X11Excluder, VanishedWindowsGiveNoPatch) {
    const unsigned long gone = client_->Window(50, 50, 100, 100, "dd2222", "Gone");
    auto excluder = WindowExcluderBase::Create(true);
    ASSERT_TRUE(excluder);
    ASSERT_TRUE(excluder->SetExcludeWindows({static_cast<long>(gone), 0x7fffff01}, {}));
    client_->Do("destroy " + std::to_string(gone));
    client_->Do("sync");
    WindowMergeInfo info;
    EXPECT_TRUE(excluder->Grab(source_, DesktopVector(), info));
    EXPECT_TRUE(info.HasNoPatch());
    // A window-mode source is not excluded from.
    auto window_source = std::make_shared<ScreenSource>();
    window_source->window_id_ = 1;
    EXPECT_FALSE(excluder->Grab(window_source, DesktopVector(), info));
}

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <unistd.h>

#include <string>

#include "OXKit/ScreenRecorder/platform/linux/MouseMonitorX11.h"
#include "OXKit/ScreenRecorder/platform/linux/WindowsMonitorX11.h"
#include "OXKit/ScreenRecorder/screen/ScreenCaptureUtils.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "tests/OXKit/ScreenRecorder/FakeDesktopPlatform.h"
#include "tests/OXKit/ScreenRecorder/X11TestSupport.h"
#include "tests/support/TestWait.h"

namespace {

constexpr int kScreenW = 800;
constexpr int kScreenH = 600;

// This process's own top-level windows, on a connection of their own and
// marked with the pid as toolkits do.
class OwnWindows {
public:
    OwnWindows() : d_(XOpenDisplay(nullptr)) {}
    ~OwnWindows() {
        if (d_) XCloseDisplay(d_);
    }
    OwnWindows(const OwnWindows&) = delete;
    OwnWindows& operator=(const OwnWindows&) = delete;

    bool ok() const { return d_ != nullptr; }
    Window Create(int x, int y, int w, int h, Window transient_for = None) {
        XSetWindowAttributes a{};
        a.background_pixel = 0x336699;
        const Window win = XCreateWindow(d_, DefaultRootWindow(d_), x, y, static_cast<unsigned>(w),
                                         static_cast<unsigned>(h), 0, CopyFromParent, InputOutput, CopyFromParent,
                                         CWBackPixel, &a);
        const unsigned long pid = static_cast<unsigned long>(getpid());
        XChangeProperty(d_, win, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
        if (transient_for != None) XSetTransientForHint(d_, win, transient_for);
        XMapRaised(d_, win);
        XSync(d_, False);
        return win;
    }
    void Move(Window w, int x, int y) { Sync(XMoveWindow(d_, w, x, y)); }
    void Resize(Window w, int width, int height) {
        Sync(XResizeWindow(d_, w, static_cast<unsigned>(width), static_cast<unsigned>(height)));
    }
    void Unmap(Window w) { Sync(XUnmapWindow(d_, w)); }
    void Destroy(Window w) { Sync(XDestroyWindow(d_, w)); }
    void Focus(Window w) { Sync(XSetInputFocus(d_, w, RevertToParent, CurrentTime)); }

private:
    void Sync(int) { XSync(d_, False); }
    Display* d_;
};

class X11Monitors : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new vrltest::TestXServer(kScreenW, kScreenH); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (!server_->started()) GTEST_SKIP() << "Xvfb is not available";
        ASSERT_TRUE(own_.ok());
    }
    static vrltest::TestXServer* server_;
    OwnWindows own_;
};
vrltest::TestXServer* X11Monitors::server_ = nullptr;

template <typename Monitor>
bool WaitRecorded(const Monitor& m, uint32_t type, Window window) {
    return vrl::test::waitUntil(
        [&] { return m.GetEventType() == type && m.GetEventWindowId() == static_cast<long>(window); });
}

// Every change of an own window is recorded with its id; a dialog's show
// and hide are dated ahead; another process's window changes nothing.
TEST_F(X11Monitors, OwnWindowChangesAreRecordedOthersAreNot) {
    WindowsMonitorX11 monitor;
    EXPECT_EQ(monitor.GetEventTimestamp(), 0u);
    ASSERT_TRUE(monitor.Start());
    ASSERT_TRUE(monitor.Start());  // started: nothing more is installed

    vrltest::XTestClient other;
    const unsigned long foreign = other.Window(400, 300, 100, 80, "ff0000", "foreign");
    const uint64_t seen = monitor.HandledEventsForTesting();
    other.Do("move " + std::to_string(foreign) + " 420 310");
    ASSERT_TRUE(vrl::test::waitUntil([&] { return monitor.HandledEventsForTesting() > seen; }));
    EXPECT_EQ(monitor.GetEventTimestamp(), 0u);

    const Window main = own_.Create(10, 10, 200, 150);
    ASSERT_TRUE(WaitRecorded(monitor, WindowsMonitor::kDidDeminiaturize, main));
    own_.Move(main, 30, 40);
    ASSERT_TRUE(WaitRecorded(monitor, WindowsMonitor::kDidMove, main));
    own_.Resize(main, 220, 160);
    ASSERT_TRUE(WaitRecorded(monitor, WindowsMonitor::kDidResize, main));

    const int64_t before = vrl::KitClock::wallMs();
    const Window dialog = own_.Create(50, 50, 80, 60, main);
    ASSERT_TRUE(WaitRecorded(monitor, WindowsMonitor::kWillBeginSheet, dialog));
    EXPECT_GE(static_cast<int64_t>(monitor.GetEventTimestamp()),
              before + static_cast<int64_t>(WindowsMonitor::kSheetLeadMs));
    own_.Unmap(dialog);
    ASSERT_TRUE(WaitRecorded(monitor, WindowsMonitor::kDidEndSheet, dialog));
    own_.Unmap(main);
    ASSERT_TRUE(WaitRecorded(monitor, WindowsMonitor::kDidMiniaturize, main));
    own_.Destroy(main);
    ASSERT_TRUE(WaitRecorded(monitor, WindowsMonitor::kWillClose, main));

    // The record survives a stop; a stopped monitor sees nothing more.
    monitor.Stop();
    monitor.Stop();
    EXPECT_FALSE(monitor.IsStarted());
    EXPECT_EQ(monitor.GetEventWindowId(), static_cast<long>(main));
    other.Stop();
}

// Clicks, scrolls and keys on an own window are recorded; a click on
// another process's window and plain pointer motion are not.
TEST_F(X11Monitors, InputOnOwnWindowsIsRecordedOthersIsNot) {
    MouseMonitorX11 monitor;
    ASSERT_TRUE(monitor.Start());
    vrltest::XTestClient other;
    other.Window(400, 300, 150, 100, "00ff00", "foreign");
    const Window mine = own_.Create(10, 10, 200, 150);

    const uint64_t seen = monitor.HandledEventsForTesting();
    ASSERT_EQ(vrltest::runCommand({"xdotool", "mousemove", "450", "350", "click", "1", "mousemove", "60", "60"}), 0);
    // The press and the release (a server may add raw motion before them,
    // which only makes this wait end sooner, never fail).
    ASSERT_TRUE(vrl::test::waitUntil([&] { return monitor.HandledEventsForTesting() >= seen + 2; }));
    EXPECT_EQ(monitor.GetEventTimestamp(), 0u);

    ASSERT_EQ(vrltest::runCommand({"xdotool", "mousemove", "50", "50", "click", "1"}), 0);
    ASSERT_TRUE(WaitRecorded(monitor, MouseMonitor::kLeftMouseUp, mine));
    ASSERT_EQ(vrltest::runCommand({"xdotool", "click", "4"}), 0);
    ASSERT_TRUE(WaitRecorded(monitor, MouseMonitor::kScrollWheel, mine));
    own_.Focus(mine);
    ASSERT_EQ(vrltest::runCommand({"xdotool", "key", "a"}), 0);
    ASSERT_TRUE(WaitRecorded(monitor, MouseMonitor::kKeyUp, mine));
    monitor.Stop();
    other.Stop();
}

// Raw events to the monitor's types: buttons by side, wheel buttons as
// scrolls (presses only), motion only while a button is held.
TEST(X11MouseMonitor, RawEventTypeTable) {
    struct Step {
        int xi_type, detail;
        uint32_t type;
    } steps[] = {
        {XI_RawMotion, 0, 0},
        {XI_RawButtonPress, 1, MouseMonitor::kLeftMouseDown},
        {XI_RawMotion, 0, MouseMonitor::kLeftMouseDragged},
        {XI_RawButtonRelease, 1, MouseMonitor::kLeftMouseUp},
        {XI_RawMotion, 0, 0},
        {XI_RawButtonPress, 3, MouseMonitor::kRightMouseDown},
        {XI_RawMotion, 0, MouseMonitor::kRightMouseDragged},
        {XI_RawButtonRelease, 3, MouseMonitor::kRightMouseUp},
        {XI_RawButtonPress, 2, MouseMonitor::kOtherMouseDown},
        {XI_RawMotion, 0, MouseMonitor::kOtherMouseDragged},
        {XI_RawButtonRelease, 2, MouseMonitor::kOtherMouseUp},
        {XI_RawButtonPress, 4, MouseMonitor::kScrollWheel},
        {XI_RawButtonRelease, 4, 0},
        {XI_RawButtonPress, 7, MouseMonitor::kScrollWheel},
        {XI_RawMotion, 0, 0},
        {XI_RawKeyPress, 38, MouseMonitor::kKeyDown},
        {XI_RawKeyRelease, 38, MouseMonitor::kKeyUp},
        {XI_RawButtonPress, 64, MouseMonitor::kOtherMouseDown},  // beyond the tracked buttons
        {XI_RawMotion, 0, 0},
    };
    uint32_t held = 0;
    int i = 0;
    for (const Step& s : steps) EXPECT_EQ(MouseMonitorX11::TypeOf(s.xi_type, s.detail, held), s.type) << "step " << i++;
}

// A display mode change reaches the cached screen list through the
// process's system monitor, with no capture running to flush it. This X
// server keeps its one size, so the scripted window system gives the new
// size while the server's own reconfiguration gives the notice. The system
// monitor follows the $DISPLAY of its first use: this case needs a process
// of its own (as ctest runs each case).
TEST(DisplayChangeMonitor, AModeChangeRefreshesTheScreenListWithNothingCapturing) {
    constexpr int kNewWidth = 1280;
    constexpr int kNewHeight = 720;
    vrltest::TestXServer server(kScreenW, kScreenH);
    if (!server.started()) GTEST_SKIP() << "Xvfb is not available";
    auto platform = vrltest::OneScreen();
    vrltest::ScopedFakePlatform scope(platform);
    std::vector<Source> screens;
    ASSERT_TRUE(GetScreenList(&screens));
    ASSERT_EQ(screens.size(), 1u);
    long id = screens[0].id;
    const DesktopRect before = GetScreenRect(id);
    {
        std::lock_guard<std::mutex> lock(platform->mutex);
        platform->screens[0].width = kNewWidth;
        platform->screens[0].height = kNewHeight;
    }
    EXPECT_EQ(GetScreenRect(id), before) << "the list is a cached copy";
    // Refused by this server, yet a reconfiguration with a new timestamp.
    vrltest::runCommand({"xrandr", "-d", server.display(), "--output", "screen", "--off"});
    EXPECT_TRUE(vrl::test::waitUntil([&] { return GetScreenRect(id) == DesktopRect(0, 0, kNewWidth, kNewHeight); }))
        << GetScreenRect(id).to_string();
    screens.clear();
    ASSERT_TRUE(GetScreenList(&screens));
    EXPECT_EQ(screens.size(), 1u);
}

}  // namespace

#pragma once
// What capture asks the window system: the screens, the windows, and the
// platform's capturers and cursor monitor. The X11 layer answers by default;
// tests install a scripted platform (several monitors, scale 2, vanishing
// windows) that a single virtual X server cannot show.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "OXKit/ScreenRecorder/screen/DesktopGeometry.h"

class DesktopCapturer;
class MouseCursorMonitor;

// One screen as the window system describes it. Frames are in points with
// the origin at the bottom left of the primary screen, y growing upward, as
// the configuration's algorithm expects; the X11 layer converts.
struct PlatformScreen {
    int64_t id = 0;
    double x = 0, y = 0, width = 0, height = 0;
    double visible_x = 0, visible_y = 0, visible_width = 0, visible_height = 0;
    float scale = 1.0f;
    bool builtin = false;
};

// One top-level window: bounds in points, origin at the top left of the
// primary screen.
struct PlatformWindow {
    bool on_screen = false;
    std::string title;
    DesktopRect bounds;
    int pid = 0;  // owner process; 0 when the window does not say
};

class DesktopPlatform {
public:
    virtual ~DesktopPlatform() = default;

    // The screens, primary first; false when the window system gives none.
    virtual bool GetScreens(std::vector<PlatformScreen>* screens) = 0;
    virtual int64_t MainDisplayId() = 0;
    virtual bool IsBuiltinDisplay(int64_t id) = 0;
    // False when no such window exists.
    virtual bool GetWindow(long id, PlatformWindow* window) = 0;
    // The window that has the keyboard focus; 0 when the window system does
    // not say.
    virtual long GetActiveWindow() { return 0; }
    // The ids of shareable windows whose title is `title`, in stacking order.
    virtual std::vector<long> FindWindows(const std::string& title) = 0;
    // The pointer on the desktop in points (top-left origin); false when unknown.
    virtual bool GetPointer(double* x, double* y) = 0;
    virtual std::unique_ptr<DesktopCapturer> CreateScreenCapturer() = 0;
    virtual std::unique_ptr<DesktopCapturer> CreateWindowCapturer() = 0;
    virtual std::unique_ptr<MouseCursorMonitor> CreateCursorMonitor(uint32_t window_id, int64_t screen_id) = 0;

    // The installed platform, else the X11 one (made on first use).
    static std::shared_ptr<DesktopPlatform> Get();
    // Installs `platform` (null: back to the X11 one).
    static void Set(std::shared_ptr<DesktopPlatform> platform);
};

// The X11 platform; defined by the Linux layer.
std::shared_ptr<DesktopPlatform> CreateX11DesktopPlatform();

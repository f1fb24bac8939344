// The X11 answers to capture's questions. Queries share one connection
// under a lock; each capturer and cursor monitor opens its own, so a slow
// grab never holds up a query. The connection follows $DISPLAY and is opened
// again after its server went away.

#include <X11/Xlib.h>

#include "OXKit/ScreenRecorder/platform/linux/MouseCursorMonitorLinux.h"
#include "OXKit/ScreenRecorder/platform/linux/ScreenCapturerX11.h"
#include "OXKit/ScreenRecorder/platform/linux/WindowCapturerX11.h"
#include "OXKit/ScreenRecorder/platform/linux/X11Display.h"
#include "OXKit/ScreenRecorder/platform/linux/X11WindowQueries.h"
#include "OXKit/ScreenRecorder/screen/DesktopPlatform.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLMutex.h"

namespace {

// Each query locks mutex_, gets a connection from Connection() and passes it to the x11 helpers;
// the lock is held to the end because the connection may be replaced by the next caller.
class X11DesktopPlatform : public DesktopPlatform {
public:
    bool GetScreens(std::vector<PlatformScreen>* screens) override {
        vrl::LockGuard lock(mutex_);
        X11Display* x = Connection();
        // Without a connection this returns false and leaves `screens` as the caller passed it;
        // QueryScreens clears it first thing.
        return x && x11::QueryScreens(*x, screens, &primary_id_);
    }

    int64_t MainDisplayId() override {
        vrl::LockGuard lock(mutex_);
        X11Display* x = Connection();
        std::vector<PlatformScreen> screens;
        if (x) x11::QueryScreens(*x, &screens, &primary_id_);
        // If the server can't be asked, this is the id from the last successful query, or 0 before
        // one.
        return primary_id_;
    }

    bool IsBuiltinDisplay(int64_t) override { return false; }

    bool GetWindow(long id, PlatformWindow* window) override {
        vrl::LockGuard lock(mutex_);
        X11Display* x = Connection();
        return x && x11::QueryWindow(*x, static_cast<Window>(id), window);
    }

    // 0 stands both for no server and for no active window, since None is 0.
    long GetActiveWindow() override {
        vrl::LockGuard lock(mutex_);
        X11Display* x = Connection();
        return x ? static_cast<long>(x11::ActiveWindow(*x)) : 0;
    }

    std::vector<long> FindWindows(const std::string& title) override {
        vrl::LockGuard lock(mutex_);
        std::vector<long> ids;
        X11Display* x = Connection();
        if (!x) return ids;
        // Titles must match exactly, so an empty `title` finds the windows that have none.
        for (Window w : x11::ClientWindows(*x))
            if (x11::TitleOf(*x, w) == title) ids.push_back(static_cast<long>(w));
        return ids;
    }

    bool GetPointer(double* px, double* py) override {
        vrl::LockGuard lock(mutex_);
        X11Display* x = Connection();
        if (!x) return false;
        Window root = None, child = None;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned int mask = 0;
        if (!XQueryPointer(x->display(), x->root(), &root, &child, &rx, &ry, &wx, &wy, &mask)) return false;
        // The pointer comes in root coordinates and leaves relative to the primary monitor: with
        // the primary at x = 1920, a root x of 2000 becomes 80, and 1900 becomes -20.
        const DesktopVector origin = x->PrimaryMonitor().top_left();
        *px = rx - origin.x();
        *py = ry - origin.y();
        return true;
    }

    // The factories take no lock because they don't touch x_.
    std::unique_ptr<DesktopCapturer> CreateScreenCapturer() override {
        return CreateRawScreenCapturer(DesktopCaptureOptions());
    }
    std::unique_ptr<DesktopCapturer> CreateWindowCapturer() override {
        return CreateRawWindowCapturer(DesktopCaptureOptions());
    }
    std::unique_ptr<MouseCursorMonitor> CreateCursorMonitor(uint32_t window_id, int64_t screen_id) override {
        return std::make_unique<MouseCursorMonitorLinux>(window_id, screen_id, CreateX11CursorSource());
    }

private:
    // The server the process names now: a connection to another display, or
    // to a server that went away (found by a round trip), is opened again.
    X11Display* Connection() VRL_REQUIRES(mutex_) {
        // The name is compared first, so a changed $DISPLAY costs no round trip to the old server.
        if (x_ && (x_->name() != X11Display::NamedDisplay() || !x_->Ping())) {
            VRL_LOGI("desktop platform reconnects - from: %s, reason: %s", x_->name().c_str(),
                     x_->alive() ? "display changed" : "server lost");
            x_.reset();
        }
        // A failed open leaves x_ null, so the next query tries again. The pointer returned is
        // good while the caller holds mutex_.
        if (!x_) x_ = X11Display::Open();
        return x_.get();
    }

    vrl::Mutex mutex_;
    std::unique_ptr<X11Display> x_ VRL_GUARDED_BY(mutex_);
    int64_t primary_id_ VRL_GUARDED_BY(mutex_) = 0;
};

}  // namespace

std::shared_ptr<DesktopPlatform> CreateX11DesktopPlatform() { return std::make_shared<X11DesktopPlatform>(); }

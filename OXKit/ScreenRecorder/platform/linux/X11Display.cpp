#include "OXKit/ScreenRecorder/platform/linux/X11Display.h"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <map>
#include <mutex>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLMutex.h"

namespace {

// Xlib's handlers are process-wide; the connection each error belongs to is
// found through this map.
struct DisplayTable {
    vrl::Mutex mutex;
    std::map<Display*, X11Display*> byConnection VRL_GUARDED_BY(mutex);
};
DisplayTable& Displays() {
    // Never destroyed: connections held by other statics close at exit
    // after this file's statics would be gone.
    static auto* table = new DisplayTable();
    return *table;
}

void InstallHandlersOnce(XErrorHandler onError, XIOErrorHandler onIOError) {
    static std::once_flag once;
    std::call_once(once, [&]() {
        XInitThreads();
        XSetErrorHandler(onError);
        XSetIOErrorHandler(onIOError);
    });
}

}  // namespace

std::unique_ptr<X11Display> X11Display::Open() {
    InstallHandlersOnce(&X11Display::OnError, &X11Display::OnIOError);
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        VRL_LOGE("cannot open the X display: %s", XDisplayName(nullptr));
        return nullptr;
    }
    return std::unique_ptr<X11Display>(new X11Display(display));
}

X11Display::X11Display(Display* display)
    : display_(display), root_(DefaultRootWindow(display)), name_(DisplayString(display)) {
    XSetIOErrorExitHandler(display_, &X11Display::OnIOErrorExit, this);
    {
        DisplayTable& table = Displays();
        vrl::LockGuard lock(table.mutex);
        table.byConnection[display_] = this;
    }
    int major = 0, minor = 0, event_base = 0, error_base = 0;
    Bool pixmaps = False;
    has_shm_ = XShmQueryVersion(display_, &major, &minor, &pixmaps) == True;
    has_damage_ = XDamageQueryExtension(display_, &damage_event_base_, &error_base) == True;
    has_composite_ = XCompositeQueryExtension(display_, &event_base, &error_base) == True;
    if (has_composite_) {
        major = 0;
        minor = 2;
        XCompositeQueryVersion(display_, &major, &minor);
        has_composite_ = major > 0 || minor >= 2;
    }
    has_fixes_ = XFixesQueryExtension(display_, &event_base, &error_base) == True;
    if (has_fixes_) {
        major = 4;
        minor = 0;
        XFixesQueryVersion(display_, &major, &minor);
    }
    has_randr_ = XRRQueryExtension(display_, &randr_event_base_, &error_base) == True;
    if (has_damage_) {
        major = 1;
        minor = 1;
        XDamageQueryVersion(display_, &major, &minor);
    }
}

X11Display::~X11Display() {
    {
        DisplayTable& table = Displays();
        vrl::LockGuard lock(table.mutex);
        table.byConnection.erase(display_);
    }
    // A dead connection still owns its memory; closing it frees that without
    // talking to the server.
    XCloseDisplay(display_);
}

DesktopRect X11Display::PrimaryMonitor() {
    XWindowAttributes root_attrs{};
    DesktopRect whole;
    if (alive() && XGetWindowAttributes(display_, root_, &root_attrs))
        whole = DesktopRect::MakeWH(root_attrs.width, root_attrs.height);
    if (!alive() || !has_randr_) return whole;
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display_, root_, True, &count);
    if (!monitors) return whole;
    DesktopRect primary;
    for (int i = 0; i < count; ++i) {
        const DesktopRect r = DesktopRect::MakeXYWH(monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height);
        if (monitors[i].primary || (i == 0 && primary.is_empty())) primary = r;
        if (monitors[i].primary) break;
    }
    XRRFreeMonitors(monitors);
    return primary.is_empty() ? whole : primary;
}

Atom X11Display::atom(const char* name) { return XInternAtom(display_, name, False); }

std::string X11Display::NamedDisplay() {
    const char* named = XDisplayName(nullptr);
    return named ? named : "";
}

bool X11Display::Ping() {
    // A lost server shows only when the connection is used: the sync meets
    // it and the I/O error handler marks the connection dead.
    if (alive()) XSync(display_, False);
    return alive();
}

X11Display::ErrorTrap::ErrorTrap(X11Display& display) : display_(display), previous_(display.trap_) {
    display_.trap_ = this;
    display_.trapped_error_ = 0;
}

X11Display::ErrorTrap::~ErrorTrap() { display_.trap_ = previous_; }

int X11Display::ErrorTrap::error() {
    if (display_.alive()) XSync(display_.display(), False);
    if (!display_.alive() && display_.trapped_error_ == 0) return BadImplementation;
    return display_.trapped_error_;
}

int X11Display::OnError(Display* display, XErrorEvent* event) {
    DisplayTable& table = Displays();
    vrl::LockGuard lock(table.mutex);
    auto found = table.byConnection.find(display);
    if (found != table.byConnection.end() && found->second->trap_) {
        if (found->second->trapped_error_ == 0) found->second->trapped_error_ = event->error_code;
        return 0;
    }
    char text[128] = {0};
    XGetErrorText(display, event->error_code, text, sizeof(text) - 1);
    VRL_LOGW("X error outside a trap: %s (request %d.%d)", text, static_cast<int>(event->request_code),
             static_cast<int>(event->minor_code));
    return 0;
}

int X11Display::OnIOError(Display* display) {
    VRL_LOGE("connection to the X server lost - display: %p", static_cast<void*>(display));
    return 0;
}

void X11Display::OnIOErrorExit(Display* /*display*/, void* self) {
    // Returning keeps the process alive; Xlib then refuses further requests
    // on this connection.
    static_cast<X11Display*>(self)->alive_.store(false);
}

/*
 * Opens an X connection, finds out which extensions it offers and turns protocol errors into
 * values callers can test. The constructor installs an error sink and stores the extension flags
 * and event bases that later calls rely on. While an ErrorTrap is in scope the sink records the
 * first error in trapped_error_, and error() syncs before reading it. The loss of the server is
 * seen through alive(), which the round trips here check.
 */
#include "OXKit/ScreenRecorder/platform/linux/X11Display.h"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

std::unique_ptr<X11Display> X11Display::Open() {
    auto connection = vrl::platform::XConnection::open("");
    if (!connection) {
        VRL_LOGE("cannot open the X display: %s", XDisplayName(nullptr));
        return nullptr;
    }
    // The constructor is private, so std::make_unique could not reach it.
    return std::unique_ptr<X11Display>(new X11Display(std::move(connection)));
}

// The initialisers read one another: display_ comes from connection_, root_ and name_ from
// display_. The members must stay declared in this order.
X11Display::X11Display(std::unique_ptr<vrl::platform::XConnection> connection)
    : connection_(std::move(connection)),
      display_(connection_->display()),
      root_(DefaultRootWindow(display_)),
      name_(DisplayString(display_)) {
    // The sink holds `this`, so the destructor has to clear it. With no trap set it returns false
    // and leaves the error unclaimed; later errors don't overwrite the first, which is usually the
    // cause of the rest.
    connection_->setErrorSink([this](int error_code) {
        if (!trap_) return false;
        if (trapped_error_ == 0) trapped_error_ = error_code;
        return true;
    });
    // The queries are each extension's first use on this connection.
    const vrl::platform::XConnection::Setup setup(display_);
    int major = 0, minor = 0, event_base = 0, error_base = 0;
    Bool pixmaps = False;
    has_shm_ = XShmQueryVersion(display_, &major, &minor, &pixmaps) == True;
    has_damage_ = XDamageQueryExtension(display_, &damage_event_base_, &error_base) == True;
    has_composite_ = XCompositeQueryExtension(display_, &event_base, &error_base) == True;
    if (has_composite_) {
        major = 0;
        minor = 2;
        // The call overwrites both numbers with the version in effect. 0.1 then counts as no
        // Composite at all, while 0.2 and 1.0 pass.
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

// A dead connection still owns its memory; closing it frees that without
// talking to the server, from any thread.
X11Display::~X11Display() { connection_->setErrorSink(nullptr); }

// Falls back in steps: the flagged monitor, else the first one listed, else the whole root, and an
// empty rectangle when the root can't be read.
DesktopRect X11Display::PrimaryMonitor() {
    const vrl::SigpipeHold hold;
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
        // The first monitor is a provisional choice that a flagged one later in the list replaces.
        if (monitors[i].primary || (i == 0 && primary.is_empty())) primary = r;
        if (monitors[i].primary) break;
    }
    XRRFreeMonitors(monitors);
    return primary.is_empty() ? whole : primary;
}

Atom X11Display::atom(const char* name) {
    const vrl::SigpipeHold hold;
    // False creates a missing atom, so a name no client has used yet still gets a valid one.
    return XInternAtom(display_, name, False);
}

std::string X11Display::NamedDisplay() {
    const char* named = XDisplayName(nullptr);
    return named ? named : "";
}

bool X11Display::Ping() {
    // A lost server shows only when the connection is used: the sync meets
    // it and the I/O error handler marks the connection dead.
    const vrl::SigpipeHold hold;
    if (alive()) XSync(display_, False);
    return alive();
}

// Traps nest through previous_ but share one error slot, which a new trap sets back to 0. They
// must end in reverse order, as scopes do.
X11Display::ErrorTrap::ErrorTrap(X11Display& display) : display_(display), previous_(display.trap_) {
    display_.trap_ = this;
    display_.trapped_error_ = 0;
}

X11Display::ErrorTrap::~ErrorTrap() { display_.trap_ = previous_; }

// X errors arrive asynchronously, so the sync brings in those of requests already sent. A dead
// connection with nothing recorded gives BadImplementation, so 0 also means the connection is
// still up.
int X11Display::ErrorTrap::error() {
    if (display_.alive()) XSync(display_.display(), False);
    if (!display_.alive() && display_.trapped_error_ == 0) return BadImplementation;
    return display_.trapped_error_;
}

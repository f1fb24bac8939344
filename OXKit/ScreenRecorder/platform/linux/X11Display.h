#pragma once
// One connection to the X server, owned by one capture object. Protocol
// errors are trapped instead of ending the process, and a lost server marks
// the connection dead instead of exiting: every user checks alive() and
// reports a clear error. Positions in the kit are relative to the primary
// monitor's top left; origin() is that monitor's place on the root window.

#include <X11/Xlib.h>

#include <memory>
#include <string>

#include "OXKit/ScreenRecorder/screen/DesktopGeometry.h"
#include "VRLSdwan/platform/linux/XConnection.h"

class X11Display {
public:
    // Opens $DISPLAY; null when there is no server.
    static std::unique_ptr<X11Display> Open();
    ~X11Display();
    X11Display(const X11Display&) = delete;
    X11Display& operator=(const X11Display&) = delete;

    Display* display() const { return display_; }
    Window root() const { return root_; }
    bool alive() const { return !connection_->lost(); }
    // The display name this connection was opened with (":N").
    const std::string& name() const { return name_; }
    // The display the process names now ($DISPLAY).
    static std::string NamedDisplay();
    // The queries below hold SIGPIPE back as a trap does.
    // A round trip to the server: false once the server is gone. Only the
    // connection's owning thread, or one serialised with it, may call it.
    bool Ping();

    bool has_shm() const { return has_shm_; }
    bool has_damage() const { return has_damage_; }
    int damage_event_base() const { return damage_event_base_; }
    bool has_composite() const { return has_composite_; }
    bool has_fixes() const { return has_fixes_; }
    bool has_randr() const { return has_randr_; }
    int randr_event_base() const { return randr_event_base_; }

    // The primary monitor's rectangle on the root window (the whole root
    // when RandR lists no monitor).
    DesktopRect PrimaryMonitor();
    Atom atom(const char* name);

    // Traps protocol errors raised on this connection while alive; error()
    // syncs and tells whether one came. SIGPIPE is held back meanwhile: the
    // requests may run on an application's thread, and a server gone between
    // Xlib's poll and its write must fail the write, not end the process.
    class ErrorTrap {
    public:
        explicit ErrorTrap(X11Display& display);
        ~ErrorTrap();
        ErrorTrap(const ErrorTrap&) = delete;
        ErrorTrap& operator=(const ErrorTrap&) = delete;
        // Syncs with the server; the first error code caught, 0 for none.
        int error();

    private:
        const vrl::SigpipeHold sigpipe_;
        X11Display& display_;
        ErrorTrap* previous_;
    };

private:
    explicit X11Display(std::unique_ptr<vrl::platform::XConnection> connection);

    const std::unique_ptr<vrl::platform::XConnection> connection_;
    Display* const display_;
    Window root_;
    const std::string name_;
    bool has_shm_ = false;
    bool has_damage_ = false;
    int damage_event_base_ = 0;
    bool has_composite_ = false;
    bool has_fixes_ = false;
    bool has_randr_ = false;
    int randr_event_base_ = 0;
    // The innermost trap of the thread that owns this connection; read by
    // the connection's error sink on that thread.
    ErrorTrap* trap_ = nullptr;
    int trapped_error_ = 0;
};

/*
 * Records the mouse and key input that falls on this process's own windows. Start opens an event
 * loop that subscribes to raw XInput2 events on the root window; each event reaches OnEvent, which
 * has TypeOf classify it, finds the window concerned and calls Record if that window belongs to
 * this process. The set of held buttons lives across events, because motion is recorded only as a
 * drag. Stop ends the loop before it clears that set.
 */
#include "OXKit/ScreenRecorder/platform/linux/MouseMonitorX11.h"

#include <X11/extensions/XInput2.h>
#include <unistd.h>

#include "OXKit/ScreenRecorder/platform/linux/X11WindowQueries.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {
constexpr int kLeftButton = 1;
constexpr int kRightButton = 3;
// Wheel steps arrive as presses of buttons 4 to 7.
constexpr int kFirstWheelButton = 4;
constexpr int kLastWheelButton = 7;
// Raw events need XInput 2.0.
constexpr int kXiMajor = 2;
constexpr int kXiMinor = 0;
constexpr uint32_t kMaxTrackedButton = 31;

bool IsWheel(int button) { return button >= kFirstWheelButton && button <= kLastWheelButton; }
}  // namespace

std::shared_ptr<MouseMonitor> CreateX11MouseMonitor() { return std::make_shared<MouseMonitorX11>(); }

MouseMonitorX11::MouseMonitorX11() : pid_(getpid()) {}

MouseMonitorX11::~MouseMonitorX11() { Stop(); }

uint32_t MouseMonitorX11::TypeOf(int xi_type, int detail, uint32_t& buttons_down) {
    // Button n becomes bit n, so the left button is 2 and the right one 8. A number outside 1 to
    // 31 gets no bit: its press is still reported, but it never counts as held.
    const uint32_t bit =
        detail > 0 && static_cast<uint32_t>(detail) <= kMaxTrackedButton ? 1u << static_cast<uint32_t>(detail) : 0;
    switch (xi_type) {
        case XI_RawKeyPress: return kKeyDown;
        case XI_RawKeyRelease: return kKeyUp;
        case XI_RawButtonPress:
            // The server sends a press and a release for one wheel step. Only the press is
            // reported, and neither touches the held set, so scrolling cannot turn later motion
            // into a drag.
            if (IsWheel(detail)) return kScrollWheel;
            buttons_down |= bit;
            return detail == kLeftButton ? kLeftMouseDown : detail == kRightButton ? kRightMouseDown : kOtherMouseDown;
        case XI_RawButtonRelease:
            if (IsWheel(detail)) return 0;
            buttons_down &= ~bit;
            return detail == kLeftButton ? kLeftMouseUp : detail == kRightButton ? kRightMouseUp : kOtherMouseUp;
        case XI_RawMotion:
            // Motion counts only as a drag.
            if (buttons_down == 0) return 0;
            // With several buttons held, left wins over right and right over the others.
            if (buttons_down & (1u << kLeftButton)) return kLeftMouseDragged;
            if (buttons_down & (1u << kRightButton)) return kRightMouseDragged;
            return kOtherMouseDragged;
        default: return 0;
    }
}

bool MouseMonitorX11::Start() {
    if (started_.load()) return true;
    vrl::LockGuard lock(mutex_);
    auto loop = X11EventLoop::StartCounted(
        "MouseMonitor",
        [this](X11Display& x) {
            int event = 0, error = 0;
            // The extension's opcode is assigned by the server at run time; OnEvent needs it to
            // tell XInput events from other generic ones.
            if (!XQueryExtension(x.display(), "XInputExtension", &xi_opcode_, &event, &error)) return false;
            int major = kXiMajor, minor = kXiMinor;
            // XInput 2 expects a client to announce its version before it selects events.
            if (XIQueryVersion(x.display(), &major, &minor) != Success) return false;
            unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
            XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof(bits)), bits};
            for (int type : {XI_RawKeyPress, XI_RawKeyRelease, XI_RawButtonPress, XI_RawButtonRelease, XI_RawMotion})
                XISetMask(bits, type);
            // Raw events can be selected only on a root window. Naming the master devices alone
            // keeps the slave devices' reports of the same input out.
            XISelectEvents(x.display(), x.root(), &mask, 1);
            return true;
        },
        [this](X11Display& x, XEvent& event) { OnEvent(x, event); }, handled_);
    if (!loop) {
        VRL_LOGE("start failed - this: %p", static_cast<void*>(this));
        return false;
    }
    loop_ = std::move(loop);
    started_.store(true);
    return true;
}

void MouseMonitorX11::Stop() {
    if (!started_.load()) return;
    vrl::LockGuard lock(mutex_);
    // The loop goes first, since buttons_down_ belongs to its thread. Clearing the set afterwards
    // keeps a button held during Stop from producing drags after the next Start.
    loop_.reset();
    buttons_down_ = 0;
    started_.store(false);
}

void MouseMonitorX11::OnEvent(X11Display& x, XEvent& event) {
    if (event.type != GenericEvent || event.xcookie.extension != xi_opcode_) return;
    if (!XGetEventData(x.display(), &event.xcookie)) return;
    const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
    const int xi_type = event.xcookie.evtype;
    // Runs before the window is known, so presses on other processes' windows also update the held
    // set. The result is kept by value because raw is gone after XFreeEventData.
    const uint32_t type = TypeOf(xi_type, raw->detail, buttons_down_);
    XFreeEventData(x.display(), &event.xcookie);
    if (type == 0) return;

    Window top = None;
    {
        // The focus window may be destroyed while it is being looked up; the trap takes the
        // resulting X error.
        X11Display::ErrorTrap trap(x);
        if (xi_type == XI_RawKeyPress || xi_type == XI_RawKeyRelease) {
            Window focus = None;
            int revert = 0;
            XGetInputFocus(x.display(), &focus, &revert);
            // None and PointerRoot are special focus values, not windows that could be looked up.
            if (focus != None && focus != PointerRoot) top = x11::FrameOf(x, focus);
        } else {
            Window root = None, child = None;
            int rx = 0, ry = 0, wx = 0, wy = 0;
            unsigned int mask = 0;
            // The child is the root's direct child under the pointer, which under a window manager
            // is usually a frame and not the application's window. OwnClientOf therefore has to
            // find the client.
            if (XQueryPointer(x.display(), x.root(), &root, &child, &rx, &ry, &wx, &wy, &mask)) top = child;
        }
    }
    const Window client = x11::OwnClientOf(x, top, pid_);
    if (client == None) return;
    Record(type, static_cast<long>(client), static_cast<uint64_t>(vrl::KitClock::wallMs()));
}

/*
 * Turns the structure events of the root's children into records about this process's own windows.
 * Start opens an event loop that selects those events and passes each to OnEvent. A MapNotify
 * looks up the owning client and files it under the root child's id; the other cases work from
 * that map, so a window never filed there yields no record. RecordNow stamps the time and hands
 * the result to the base class.
 */
#include "OXKit/ScreenRecorder/platform/linux/WindowsMonitorX11.h"

#include <X11/Xutil.h>
#include <unistd.h>

#include "OXKit/ScreenRecorder/platform/linux/X11WindowQueries.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

std::shared_ptr<WindowsMonitor> CreateX11WindowsMonitor() { return std::make_shared<WindowsMonitorX11>(); }

WindowsMonitorX11::WindowsMonitorX11() : pid_(getpid()) {}

// The loop's handler uses this object, and own_ is declared after loop_ and so would be destroyed
// first. Stopping here ends the loop while the map still exists.
WindowsMonitorX11::~WindowsMonitorX11() { Stop(); }

bool WindowsMonitorX11::Start() {
    if (started_.load()) return true;
    vrl::LockGuard lock(mutex_);
    auto loop = X11EventLoop::StartCounted(
        "WindowsMonitor",
        [](X11Display& x) {
            XSelectInput(x.display(), x.root(), SubstructureNotifyMask);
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

void WindowsMonitorX11::Stop() {
    if (!started_.load()) return;
    vrl::LockGuard lock(mutex_);
    // The map has no lock of its own and belongs to the loop's thread, so the loop has to go
    // before the map is cleared.
    loop_.reset();
    own_.clear();
    started_.store(false);
}

void WindowsMonitorX11::RecordNow(uint32_t type, Window client, bool dialog) {
    const uint64_t now = static_cast<uint64_t>(vrl::KitClock::wallMs());
    Record(type, static_cast<long>(client), dialog ? now + kSheetLeadMs : now);
}

void WindowsMonitorX11::OnEvent(X11Display& x, XEvent& event) {
    switch (event.type) {
        case MapNotify: {
            const Window top = event.xmap.window;
            const Window client = x11::OwnClientOf(x, top, pid_);
            if (client == None) return;
            OwnWindow own;
            own.client = client;
            Window owner = None;
            {
                X11Display::ErrorTrap trap(x);
                own.dialog = XGetTransientForHint(x.display(), client, &owner) != 0 && trap.error() == 0;
                XWindowAttributes attrs{};
                // The size is remembered so that a later ConfigureNotify can tell a resize from a
                // move.
                if (XGetWindowAttributes(x.display(), top, &attrs)) {
                    own.width = attrs.width;
                    own.height = attrs.height;
                }
            }
            own_[top] = own;
            RecordNow(own.dialog ? kWillBeginSheet : kDidDeminiaturize, client, own.dialog);
            return;
        }
        case UnmapNotify: {
            auto it = own_.find(event.xunmap.window);
            if (it == own_.end()) return;
            // The entry stays after a hide, since the window still exists and its DestroyNotify
            // must find it to record the close.
            RecordNow(it->second.dialog ? kDidEndSheet : kDidMiniaturize, it->second.client, it->second.dialog);
            return;
        }
        case ConfigureNotify: {
            auto it = own_.find(event.xconfigure.window);
            if (it == own_.end()) return;
            // A change of size wins over a change of position: going from 800x600 to 800x650 while
            // also moving is recorded once, as a resize. An unchanged size is recorded as a move.
            const bool resized = event.xconfigure.width != it->second.width || event.xconfigure.height != it->second.height;
            it->second.width = event.xconfigure.width;
            it->second.height = event.xconfigure.height;
            RecordNow(resized ? kDidResize : kDidMove, it->second.client, false);
            return;
        }
        case DestroyNotify: {
            auto it = own_.find(event.xdestroywindow.window);
            if (it == own_.end()) return;
            // Recorded before the erase, because the client id is read from the entry.
            RecordNow(kWillClose, it->second.client, false);
            own_.erase(it);
            return;
        }
        case ReparentNotify:
            // A window taken into a frame is no longer a child of the root;
            // the frame's own map brings it back under the frame's id.
            if (event.xreparent.parent != x.root()) own_.erase(event.xreparent.window);
            return;
        default: return;
    }
}

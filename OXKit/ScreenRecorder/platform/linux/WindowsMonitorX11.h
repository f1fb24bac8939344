#pragma once
// Window changes of this process's own top-level windows, seen as the
// root's structure events on a private connection: a window shown (1) or
// hidden (4), moved (5) or resized (6), destroyed (9); a dialog (a window
// transient for another) shown (12) or hidden (2), dated ahead. Windows of
// other processes are ignored.

#include <X11/Xlib.h>

#include <map>
#include <atomic>
#include <cstdint>
#include <memory>

#include "OXKit/ScreenRecorder/platform/linux/X11EventLoop.h"
#include "OXKit/ScreenRecorder/screen/WindowsMonitor.h"

class WindowsMonitorX11 : public WindowsMonitor {
public:
    WindowsMonitorX11();
    ~WindowsMonitorX11() override;
    bool Start() override;
    void Stop() override;
    // X events this monitor's thread has handled, ours or not; tests wait on
    // it to know an event of another process was seen and passed over.
    uint64_t HandledEventsForTesting() const { return handled_.load(); }

private:
    struct OwnWindow {
        Window client = None;
        int width = 0, height = 0;
        bool dialog = false;
    };
    void OnEvent(X11Display& x, XEvent& event);
    void RecordNow(uint32_t type, Window client, bool dialog);

    const int pid_;
    std::atomic<uint64_t> handled_{0};
    std::unique_ptr<X11EventLoop> loop_ VRL_GUARDED_BY(mutex_);
    // Only the loop's thread touches this: children of the root (frames or
    // clients) known to hold one of this process's windows.
    std::map<Window, OwnWindow> own_;
};

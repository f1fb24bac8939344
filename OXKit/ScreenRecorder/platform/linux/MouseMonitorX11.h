#pragma once
// Button, drag, key and scroll input that lands on one of this process's
// own windows, from XInput2 raw events on a private connection. The raw
// events name no window, so the window under the pointer (buttons, drags,
// scrolls) or holding the focus (keys) decides whether the event was ours;
// input that reaches other processes is not recorded.

#include <X11/Xlib.h>

#include <cstdint>
#include <atomic>
#include <memory>

#include "OXKit/ScreenRecorder/platform/linux/X11EventLoop.h"
#include "OXKit/ScreenRecorder/screen/MouseMonitor.h"
#include "VRLSdwan/Utils/VRLMutex.h"

class MouseMonitorX11 : public MouseMonitor {
public:
    MouseMonitorX11();
    ~MouseMonitorX11() override;
    bool Start() override;
    void Stop() override;
    // X events this monitor's thread has handled, ours or not; tests wait on
    // it to know an event of another process was seen and passed over.
    uint64_t HandledEventsForTesting() const { return handled_.load(); }

    // The monitor's type for one raw XInput2 event, 0 when it records none;
    // `buttons_down` is the set of held buttons (bit n for button n), kept
    // across calls.
    static uint32_t TypeOf(int xi_type, int detail, uint32_t& buttons_down);

private:
    void OnEvent(X11Display& x, XEvent& event);

    const int pid_;
    std::atomic<uint64_t> handled_{0};
    // Serialises start and stop.
    vrl::Mutex mutex_;
    std::unique_ptr<X11EventLoop> loop_ VRL_GUARDED_BY(mutex_);
    // The loop's thread only.
    int xi_opcode_ = 0;
    uint32_t buttons_down_ = 0;
};

#pragma once
// The newest mouse button, drag, key or scroll event delivered to one of
// the application's own windows. Plain pointer motion is not recorded, nor
// are events that reach other applications. One instance per process; it
// is created idle and nothing in the kit starts it, so an application that
// wants its input to count for window exclusion starts it.

#include <memory>

#include "OXKit/ScreenRecorder/screen/EventMonitor.h"

class MouseMonitor : public EventMonitor {
public:
    // Event types, numbered as the kit's callers know them.
    enum EventType : uint32_t {
        kLeftMouseDown = 1,
        kLeftMouseUp = 2,
        kRightMouseDown = 3,
        kRightMouseUp = 4,
        kLeftMouseDragged = 6,
        kRightMouseDragged = 7,
        kKeyDown = 10,
        kKeyUp = 11,
        kScrollWheel = 22,
        kOtherMouseDown = 25,
        kOtherMouseUp = 26,
        kOtherMouseDragged = 27,
    };

    // The process-wide monitor (the platform's, made on first use, not
    // started).
    static std::shared_ptr<MouseMonitor> Get();
    // Installs `monitor` as the process-wide one (null: the platform's again
    // on next use). For tests.
    static void SetForTesting(std::shared_ptr<MouseMonitor> monitor);

protected:
    MouseMonitor() = default;
};

// The X11 monitor; defined by the Linux layer.
std::shared_ptr<MouseMonitor> CreateX11MouseMonitor();

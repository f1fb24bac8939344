#pragma once
// Reports, on each Capture, the current cursor image with its hotspot and,
// in mode 1, the pointer position relative to the desktop's top left.

#include <cstdint>
#include <memory>

#include "OXKit/ScreenRecorder/screen/DesktopConfiguration.h"
#include "OXKit/ScreenRecorder/screen/MouseCursor.h"

class MouseCursorMonitor {
public:
    enum CursorState { INSIDE, OUTSIDE };
    enum Mode { SHAPE_ONLY = 0, SHAPE_AND_POSITION = 1 };

    class Callback {
    public:
        // Takes ownership of the cursor.
        virtual void OnMouseCursor(MouseCursor* cursor) = 0;
        virtual void OnMouseCursorPosition(CursorState /*state*/, const DesktopVector& /*position*/) {}
        virtual void OnMouseCursorPosition(const DesktopVector& position) = 0;
        virtual void OnCaptureMouseCursorError(unsigned int code) = 0;
        virtual ~Callback() = default;
    };

    virtual ~MouseCursorMonitor() = default;
    virtual void Init(Callback* callback, int mode) = 0;
    virtual void Capture() = 0;

    static std::unique_ptr<MouseCursorMonitor> Create(const DesktopCaptureOptions& options);
    static std::unique_ptr<MouseCursorMonitor> CreateForWindow(const DesktopCaptureOptions& options, uint32_t window);
    static std::unique_ptr<MouseCursorMonitor> CreateForScreen(const DesktopCaptureOptions& options, int64_t screen);
};

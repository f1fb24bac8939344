#pragma once
// The cursor monitor: on each Capture it reports the current cursor image,
// scaled to the pixel density of the display under the pointer, and in mode 1
// the pointer position relative to the desktop's top left. It keeps nothing
// between captures. Where the image and pointer come from is a CursorSource
// (the X server's XFixes cursor, or a scripted one in tests).

#include <cstdint>
#include <memory>
#include <vector>

#include "OXKit/ScreenRecorder/screen/MouseCursorMonitor.h"

class CursorSource {
public:
    struct Image {
        int width = 0, height = 0;
        double hotspot_x = 0, hotspot_y = 0;
        // Premultiplied BGRA, width x height, rows packed.
        std::vector<uint32_t> pixels;
    };
    virtual ~CursorSource() = default;
    // Desktop points, origin at the primary display's top left.
    virtual bool GetPointer(double* x, double* y) = 0;
    // The image in points; false when there is none.
    virtual bool GetImage(Image* image) = 0;
};

class MouseCursorMonitorLinux : public MouseCursorMonitor {
public:
    MouseCursorMonitorLinux(uint32_t window_id, int64_t screen_id, std::unique_ptr<CursorSource> source);
    void Init(Callback* callback, int mode) override;
    void Capture() override;

private:
    void CaptureImage(float scale);

    Callback* callback_ = nullptr;
    int mode_ = SHAPE_AND_POSITION;
    std::unique_ptr<CursorSource> source_;
};

// The X server's cursor (XFixes) and pointer; null without a server.
std::unique_ptr<CursorSource> CreateX11CursorSource();

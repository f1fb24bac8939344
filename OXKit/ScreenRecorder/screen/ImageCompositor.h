#pragma once
// Draws rectangles of captured frames into one output picture on the GPU.
// The output is the source area (the captured frame's pixel space) fitted,
// centred and with its aspect kept, into the output size; outside that the
// output keeps the clear colour (opaque black). Every operation belongs to
// the thread that ran Initialize: from any other thread it fails and does
// nothing.

#include <memory>

#include "OXKit/ScreenRecorder/screen/DesktopFrame.h"
#include "OXKit/ScreenRecorder/screen/DesktopGeometry.h"

class ImageCompositor {
public:
    // The platform's compositor (OpenGL ES 2 over EGL here); null when it
    // cannot be made.
    static std::unique_ptr<ImageCompositor> Create();

    virtual ~ImageCompositor() = default;
    virtual bool IsInitialized() const = 0;
    // The composed picture as BGRA; null on failure.
    virtual std::shared_ptr<DesktopFrame> GetFrame() = 0;
    // Same sizes as before: true at once; other sizes start over.
    virtual bool Initialize(const DesktopSize& src_size, const DesktopSize& dst_size) = 0;
    virtual void UnInitialize() = 0;
    virtual bool CopyFrame(const DesktopFrame* frame) = 0;
    // Draws src_rect of `frame` at dst_rect of the source area. Refused
    // (false, nothing drawn) when src_rect leaves the frame, dst_rect leaves
    // the source area, or the two differ in size.
    virtual bool CopyRect(const DesktopFrame* frame, const DesktopRect& src_rect, const DesktopRect& dst_rect) = 0;
    virtual bool Clear() = 0;
};

// Whether the platform's GPU path can run here: an EGL display opens and
// gives an OpenGL ES 2 context. Probed once per process; defined by the
// Linux layer.
bool IsGpuRenderAvailable();

#pragma once
// A frame whose pixels live in a shared-memory segment the X server writes
// into (MIT-SHM): grabbing copies nothing through the socket. The segment is
// detached from the server and removed when the frame goes.

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <memory>

#include "OXKit/ScreenRecorder/platform/linux/X11Display.h"
#include "OXKit/ScreenRecorder/screen/DesktopFrame.h"

class DesktopFrameXShm : public DesktopFrame {
public:
    // A segment of `size` pixels on `x`'s server; null when the server has
    // no MIT-SHM or the segment cannot be made (the caller falls back).
    static std::unique_ptr<DesktopFrameXShm> Create(X11Display& x, const DesktopSize& size);
    ~DesktopFrameXShm() override;

    int buffer_type() const override { return kBufferXShm; }
    void* buffer() const override { return const_cast<XShmSegmentInfo*>(&shm_); }

    // Fills rows [top, bottom) of the frame, in place, with the root
    // window's pixels whose top-left corner is at `origin` (root
    // coordinates). False on a server error.
    bool GrabRows(const DesktopVector& origin, int32_t top, int32_t bottom);

private:
    DesktopFrameXShm(X11Display& x, const DesktopSize& size, XShmSegmentInfo shm);

    X11Display& x_;
    XShmSegmentInfo shm_;
};

// A server image copied into the frame's own memory (the slow path when
// MIT-SHM is missing, and what window snapshots are).
class DesktopFrameXImage : public DesktopFrame {
public:
    // The pixels of `drawable` at `area`; null on a server error or a depth
    // other than 24 or 32.
    static std::unique_ptr<DesktopFrameXImage> Create(X11Display& x, Drawable drawable, const DesktopRect& area);
    ~DesktopFrameXImage() override;

    int buffer_type() const override { return kBufferImage; }
    void* buffer() const override { return image_; }

private:
    explicit DesktopFrameXImage(XImage* image);
    XImage* image_;
};

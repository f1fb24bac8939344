#pragma once
// A cursor image (premultiplied BGRA) with its hotspot, the image pixel that
// marks the pointer position.

#include <memory>

#include "OXKit/ScreenRecorder/screen/DesktopFrame.h"

class MouseCursor {
public:
    MouseCursor() = default;
    // Takes ownership of the image.
    MouseCursor(DesktopFrame* image, const DesktopVector& hotspot);
    ~MouseCursor() = default;
    MouseCursor(const MouseCursor&) = delete;
    MouseCursor& operator=(const MouseCursor&) = delete;

    // A deep copy; an empty cursor when the source has no image.
    static MouseCursor* CopyOf(const MouseCursor& cursor);

    const DesktopFrame* image() const { return image_.get(); }
    const DesktopVector& hotspot() const { return hotspot_; }

private:
    std::unique_ptr<DesktopFrame> image_;
    DesktopVector hotspot_;
};

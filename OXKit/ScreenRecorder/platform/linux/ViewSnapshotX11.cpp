// A view of the application is one of its X windows: its snapshot is the
// window's pixels read from the server, copied out so the frame outlives
// the connection.
#include "OXKit/ScreenRecorder/platform/linux/DesktopFrameXShm.h"
#include "OXKit/ScreenRecorder/platform/linux/X11Display.h"
#include "OXKit/ScreenRecorder/screen/ViewUtils.h"

std::unique_ptr<DesktopFrame> CreateX11ViewSnapshot(unsigned long window) {
    auto x = X11Display::Open();
    if (!x || window == 0) return nullptr;
    XWindowAttributes attrs{};
    {
        X11Display::ErrorTrap trap(*x);
        if (!XGetWindowAttributes(x->display(), static_cast<Window>(window), &attrs) || trap.error() != 0)
            return nullptr;
    }
    // Only a shown window has pixels to read.
    if (attrs.map_state != IsViewable) return nullptr;
    auto image = DesktopFrameXImage::Create(*x, static_cast<Window>(window),
                                            DesktopRect::MakeWH(attrs.width, attrs.height));
    if (!image) return nullptr;
    auto copy = std::make_unique<BasicDesktopFrame>(image->size());
    copy->CopyPixelsFrom(*image, DesktopVector(0, 0), DesktopRect::MakeSize(image->size()));
    return copy;
}

bool GetX11ViewSize(unsigned long window, int* width, int* height) {
    auto x = X11Display::Open();
    if (!x || window == 0) return false;
    X11Display::ErrorTrap trap(*x);
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(x->display(), static_cast<Window>(window), &attrs) || trap.error() != 0) return false;
    *width = attrs.width;
    *height = attrs.height;
    return true;
}

/*
 * Turns the current mouse pointer into a bitmap and, when asked, a position, and hands both to a
 * callback. An X11CursorSource reads pointer and image over a display connection of its own;
 * MouseCursorMonitorLinux owns such a source and pulls from it on each Capture. The pointer is
 * read first because the display it lies on sets the scale at which CaptureImage resamples the
 * image. Init must run once, before the first Capture.
 */
#include "OXKit/ScreenRecorder/platform/linux/MouseCursorMonitorLinux.h"

#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <cmath>

#include "OXKit/ScreenRecorder/platform/linux/X11Display.h"
#include "OXKit/ScreenRecorder/screen/DesktopConfiguration.h"
#include "VRLSdwan/Utils/OXAssert.h"

namespace {
constexpr uint32_t kNullWindowId = 0;
constexpr int64_t kInvalidScreenId = -2;
constexpr uint32_t kPixelMask = 0xffffffffu;

// Takes the first display that contains the point. A point outside them, as in a gap between
// displays, gets 1.0, so the image keeps its size.
float ScaleAt(const DesktopConfiguration& config, const DesktopVector& p) {
    for (const auto& d : config.displays)
        if (d.bounds.Contains(p)) return d.dip_to_pixel_scale;
    return 1.0f;
}

class X11CursorSource : public CursorSource {
public:
    explicit X11CursorSource(std::unique_ptr<X11Display> x) : x_(std::move(x)) {}

    bool GetPointer(double* x, double* y) override {
        if (!x_->alive()) return false;
        Window root = None, child = None;
        int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
        unsigned int mask = 0;
        X11Display::ErrorTrap trap(*x_);
        if (!XQueryPointer(x_->display(), x_->root(), &root, &child, &root_x, &root_y, &win_x, &win_y, &mask))
            return false;
        // The server counts from the root window's corner, callers from the primary monitor's:
        // with the primary at root x 1920, a pointer at root x 2000 becomes 80.
        const DesktopVector origin = x_->PrimaryMonitor().top_left();
        *x = root_x - origin.x();
        *y = root_y - origin.y();
        return true;
    }

    bool GetImage(Image* image) override {
        if (!x_->alive() || !x_->has_fixes()) return false;
        X11Display::ErrorTrap trap(*x_);
        XFixesCursorImage* cursor = XFixesGetCursorImage(x_->display());
        // An image may be there although an error was trapped, so this path has to free it too.
        if (!cursor || trap.error() != 0) {
            if (cursor) XFree(cursor);
            return false;
        }
        image->width = cursor->width;
        image->height = cursor->height;
        image->hotspot_x = cursor->xhot;
        image->hotspot_y = cursor->yhot;
        const size_t count = static_cast<size_t>(cursor->width) * cursor->height;
        image->pixels.resize(count);
        // XFixes hands out each pixel in an unsigned long, 64 bits here.
        for (size_t i = 0; i < count; ++i) image->pixels[i] = static_cast<uint32_t>(cursor->pixels[i] & kPixelMask);
        // Xlib returns the header and its pixels as one block, so this single call frees both; it
        // has to follow the copy.
        XFree(cursor);
        return count > 0;
    }

private:
    std::unique_ptr<X11Display> x_;
};

}  // namespace

std::unique_ptr<CursorSource> CreateX11CursorSource() {
    auto x = X11Display::Open();
    if (!x) return nullptr;
    return std::make_unique<X11CursorSource>(std::move(x));
}

MouseCursorMonitorLinux::MouseCursorMonitorLinux(uint32_t window_id, int64_t screen_id,
                                                 std::unique_ptr<CursorSource> source)
    : source_(std::move(source)) {
    // The cursor source reports positions on the whole desktop; the window or
    // screen only has to name one target.
    OX_ASSERT(window_id == kNullWindowId || screen_id == kInvalidScreenId);
}

void MouseCursorMonitorLinux::Init(Callback* callback, int mode) {
    OX_ASSERT(!callback_);
    OX_ASSERT(callback);
    callback_ = callback;
    mode_ = mode;
}

void MouseCursorMonitorLinux::Capture() {
    OX_ASSERT(callback_);
    if (!callback_) return;
    double px = 0, py = 0;
    // A failed read leaves both values at 0, so the scale then comes from the display that holds
    // the origin.
    if (source_) source_->GetPointer(&px, &py);
    const DesktopVector position(static_cast<int32_t>(px), static_cast<int32_t>(py));
    const DesktopConfiguration config = DesktopConfiguration::Get();
    CaptureImage(ScaleAt(config, position));
    // The position goes out even when CaptureImage delivered nothing. With a display left of the
    // primary, bounds.left() may be -1920, and a pointer at x 100 is then reported as 2020.
    if (mode_ == SHAPE_AND_POSITION)
        callback_->OnMouseCursorPosition(
            DesktopVector(position.x() - config.bounds.left(), position.y() - config.bounds.top()));
}

void MouseCursorMonitorLinux::CaptureImage(float scale) {
    CursorSource::Image image;
    // The pixel count has to match the size, because the loops below index by width and height
    // without further checks.
    if (!source_ || !source_->GetImage(&image) || image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<size_t>(image.width) * image.height)
        return;
    // At scale 1.5 an image 25 pixels wide comes to 37.5 and is rounded to 38.
    const int width = RoundHalfAwayFromZero(image.width * static_cast<double>(scale));
    const int height = RoundHalfAwayFromZero(image.height * static_cast<double>(scale));
    if (width <= 0 || height <= 0) return;
    // The hotspot is cut down, not rounded (5 at scale 1.5 gives 7), and held within the scaled
    // image's edges.
    const int hot_x = std::clamp(static_cast<int>(image.hotspot_x * scale), 0, width);
    const int hot_y = std::clamp(static_cast<int>(image.hotspot_y * scale), 0, height);
    auto frame = std::make_unique<BasicDesktopFrame>(DesktopSize(width, height));
    for (int y = 0; y < height; ++y) {
        // Nearest image pixel: the scale only changes the density.
        const int sy = std::min(static_cast<int>(y * static_cast<int64_t>(image.height) / height), image.height - 1);
        auto* row = reinterpret_cast<uint32_t*>(frame->data() + static_cast<ptrdiff_t>(y) * frame->stride());
        for (int x = 0; x < width; ++x) {
            // The product is 64 bits wide so that it cannot overflow. Going from 24 to 48 columns,
            // x 47 reads column 47 * 24 / 48 = 23, the last one.
            const int sx = std::min(static_cast<int>(x * static_cast<int64_t>(image.width) / width), image.width - 1);
            row[x] = image.pixels[static_cast<size_t>(sy) * image.width + sx];
        }
    }
    // release() gives up the frame to the new MouseCursor, so nothing here frees it afterwards.
    callback_->OnMouseCursor(new MouseCursor(frame.release(), DesktopVector(hot_x, hot_y)));
}

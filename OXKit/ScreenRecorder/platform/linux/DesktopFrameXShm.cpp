/*
 * Brings X server pixels into DesktopFrame objects in two ways. DesktopFrameXShm attaches one
 * shared segment to this process and to the server, then refills chosen rows of it through
 * GrabRows; DesktopFrameXImage wraps the result of a single XGetImage. X requests can fail by an
 * error event instead of a return value, so they run inside an ErrorTrap that is asked before the
 * result is used. The shared-memory frame keeps a reference to its X11Display, which has to
 * outlive it.
 */
#include "OXKit/ScreenRecorder/platform/linux/DesktopFrameXShm.h"

#include <X11/Xutil.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstddef>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {
constexpr int kBitsPerPixel = 32;
// Read and write for the owning user, nothing for others.
constexpr int kPrivateSegmentMode = 0600;
}  // namespace

std::unique_ptr<DesktopFrameXShm> DesktopFrameXShm::Create(X11Display& x, const DesktopSize& size) {
    if (!x.alive() || !x.has_shm() || size.is_empty()) return nullptr;
    XShmSegmentInfo shm{};
    // Multiplied as size_t, so a huge desktop does not overflow int.
    const size_t bytes = static_cast<size_t>(size.width()) * kBytesPerPixel * static_cast<size_t>(size.height());
    shm.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | kPrivateSegmentMode);
    if (shm.shmid < 0) {
        VRL_LOGE("shmget failed - size: %s", size.to_string().c_str());
        return nullptr;
    }
    shm.shmaddr = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    // Marked for removal now: it goes away with the last detach, even if the
    // process dies.
    shmctl(shm.shmid, IPC_RMID, nullptr);
    // shmat signals failure with -1, not null. The segment is already marked for removal, so
    // nothing is left to free.
    if (shm.shmaddr == reinterpret_cast<char*>(-1)) {
        VRL_LOGE("shmat failed - size: %s", size.to_string().c_str());
        return nullptr;
    }
    shm.readOnly = False;
    // A server that cannot reach the segment, such as a remote one, answers with an X error.
    X11Display::ErrorTrap trap(x);
    XShmAttach(x.display(), &shm);
    if (trap.error() != 0) {
        VRL_LOGE("XShmAttach failed - size: %s", size.to_string().c_str());
        shmdt(shm.shmaddr);
        return nullptr;
    }
    return std::unique_ptr<DesktopFrameXShm>(new DesktopFrameXShm(x, size, shm));
}

// The base class gets a view into the segment, with rows packed at exactly width times the pixel
// size. GrabRows depends on that stride.
DesktopFrameXShm::DesktopFrameXShm(X11Display& x, const DesktopSize& size, XShmSegmentInfo shm)
    : DesktopFrame(size, kBytesPerPixel * size.width(), reinterpret_cast<uint8_t*>(shm.shmaddr)), x_(x), shm_(shm) {}

DesktopFrameXShm::~DesktopFrameXShm() {
    // With the connection gone there is no server to ask, but this process's own mapping is still
    // released below.
    if (x_.alive()) {
        X11Display::ErrorTrap trap(x_);
        XShmDetach(x_.display(), &shm_);
        trap.error();
    }
    shmdt(shm_.shmaddr);
}

bool DesktopFrameXShm::GrabRows(const DesktopVector& origin, int32_t top, int32_t bottom) {
    // Rows outside the frame are cut off: -5 to 2000 on a frame 1080 high becomes 0 to 1080. A
    // range left empty returns false.
    top = std::max(top, 0);
    bottom = std::min(bottom, size().height());
    if (!x_.alive() || top >= bottom) return false;
    Display* d = x_.display();
    const int screen = DefaultScreen(d);
    // Whole rows of the frame's width are packed exactly at its stride, so
    // the server can write them in place.
    XImage* image = XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned int>(DefaultDepth(d, screen)),
                                    ZPixmap, nullptr, &shm_, static_cast<unsigned int>(size().width()),
                                    static_cast<unsigned int>(bottom - top));
    if (!image) return false;
    // Xlib derives the segment offset from this pointer, so the rows land in their place: with a
    // stride of 7680, top 100 starts 768000 bytes in.
    image->data = shm_.shmaddr + static_cast<ptrdiff_t>(top) * stride();
    // The server decides the pixel layout; with any other row length its rows would not line up
    // with the frame's.
    bool ok = image->bits_per_pixel == kBitsPerPixel && image->bytes_per_line == stride();
    if (ok) {
        X11Display::ErrorTrap trap(x_);
        // origin belongs to row 0 of the frame, so top is added: origin y 200 and top 100 read
        // from screen row 300.
        ok = XShmGetImage(d, x_.root(), image, origin.x(), origin.y() + top, AllPlanes) == True && trap.error() == 0;
    }
    image->data = nullptr;  // the segment is not the image's to free
    XDestroyImage(image);
    return ok;
}

std::unique_ptr<DesktopFrameXImage> DesktopFrameXImage::Create(X11Display& x, Drawable drawable, const DesktopRect& area) {
    if (!x.alive() || area.is_empty()) return nullptr;
    // An area reaching outside the drawable, or a window that has gone, raises an X error here.
    X11Display::ErrorTrap trap(x);
    XImage* image = XGetImage(x.display(), drawable, area.left(), area.top(), static_cast<unsigned int>(area.width()),
                              static_cast<unsigned int>(area.height()), AllPlanes, ZPixmap);
    if (trap.error() != 0 || !image) {
        if (image) XDestroyImage(image);
        return nullptr;
    }
    if (image->bits_per_pixel != kBitsPerPixel) {
        VRL_LOGE("XGetImage returned an image with %d bits per pixel. Only 32-bit depth is supported.",
                 image->bits_per_pixel);
        XDestroyImage(image);
        return nullptr;
    }
    return std::unique_ptr<DesktopFrameXImage>(new DesktopFrameXImage(image));
}

// Takes the stride from the image, since the server may pad its rows.
DesktopFrameXImage::DesktopFrameXImage(XImage* image)
    : DesktopFrame(DesktopSize(image->width, image->height), image->bytes_per_line,
                   reinterpret_cast<uint8_t*>(image->data)),
      image_(image) {}

// Frees the pixels together with the image structure; the base class just points at them.
DesktopFrameXImage::~DesktopFrameXImage() { XDestroyImage(image_); }

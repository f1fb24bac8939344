#include "VRLSdwan/platform/linux/XScreen.h"

#include <cstdlib>

#include "VRLSdwan/Utils/VRLMutex.h"

#ifdef VRL_HAVE_XRANDR
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#endif

namespace vrl {
namespace platform {

#ifdef VRL_HAVE_XRANDR
namespace {

// Xlib's default handler ends the process on a protocol error; while we ask
// the server, a failed request only makes the answer "no screen".
int ignoreXError(Display*, XErrorEvent*) { return 0; }

// Serialises the queries: the error handler swapped around them is
// process-wide. Guards no data; mainScreenSize takes it.
vrl::Mutex gXMutex;

std::optional<ScreenSize> crtcSize(Display* dpy, XRRScreenResources* res, RROutput output) {
    XRROutputInfo* info = XRRGetOutputInfo(dpy, res, output);
    if (!info) return std::nullopt;
    std::optional<ScreenSize> size;
    if (info->connection == RR_Connected && info->crtc != 0) {
        if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy, res, info->crtc)) {
            if (crtc->width > 0 && crtc->height > 0)
                size = ScreenSize{static_cast<int>(crtc->width), static_cast<int>(crtc->height)};
            XRRFreeCrtcInfo(crtc);
        }
    }
    XRRFreeOutputInfo(info);
    return size;
}

std::optional<ScreenSize> randrSize(Display* dpy, Window root) {
    int eventBase = 0, errorBase = 0;
    if (!XRRQueryExtension(dpy, &eventBase, &errorBase)) return std::nullopt;
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, root);
    if (!res) return std::nullopt;
    std::optional<ScreenSize> size;
    RROutput primary = XRRGetOutputPrimary(dpy, root);
    if (primary != 0) size = crtcSize(dpy, res, primary);
    for (int i = 0; !size && i < res->noutput; ++i) size = crtcSize(dpy, res, res->outputs[i]);
    XRRFreeScreenResources(res);
    return size;
}

}  // namespace

std::optional<ScreenSize> mainScreenSize() VRL_EXCLUDES(gXMutex) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return std::nullopt;
    vrl::LockGuard lock(gXMutex);
    auto previous = XSetErrorHandler(ignoreXError);
    std::optional<ScreenSize> size;
    if (Display* dpy = XOpenDisplay(nullptr)) {
        size = randrSize(dpy, DefaultRootWindow(dpy));
        if (!size) {
            const int screen = DefaultScreen(dpy);
            const int w = DisplayWidth(dpy, screen);
            const int h = DisplayHeight(dpy, screen);
            if (w > 0 && h > 0) size = ScreenSize{w, h};
        }
        XCloseDisplay(dpy);
    }
    XSetErrorHandler(previous);
    return size;
}

#else

std::optional<ScreenSize> mainScreenSize() { return std::nullopt; }

#endif

}  // namespace platform
}  // namespace vrl

#include "VRLSdwan/platform/linux/XScreen.h"

#include <cstdlib>
#include <mutex>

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

std::mutex& xMutex() {
    static std::mutex m;
    return m;
}

bool crtcSize(Display* dpy, XRRScreenResources* res, RROutput output, int& w, int& h) {
    XRROutputInfo* info = XRRGetOutputInfo(dpy, res, output);
    if (!info) return false;
    bool ok = false;
    if (info->connection == RR_Connected && info->crtc != 0) {
        if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy, res, info->crtc)) {
            if (crtc->width > 0 && crtc->height > 0) {
                w = static_cast<int>(crtc->width);
                h = static_cast<int>(crtc->height);
                ok = true;
            }
            XRRFreeCrtcInfo(crtc);
        }
    }
    XRRFreeOutputInfo(info);
    return ok;
}

bool randrSize(Display* dpy, Window root, int& w, int& h) {
    int eventBase = 0, errorBase = 0;
    if (!XRRQueryExtension(dpy, &eventBase, &errorBase)) return false;
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, root);
    if (!res) return false;
    bool ok = false;
    RROutput primary = XRRGetOutputPrimary(dpy, root);
    if (primary != 0) ok = crtcSize(dpy, res, primary, w, h);
    for (int i = 0; !ok && i < res->noutput; ++i) ok = crtcSize(dpy, res, res->outputs[i], w, h);
    XRRFreeScreenResources(res);
    return ok;
}

}  // namespace

bool mainScreenSize(int& width, int& height) {
    width = height = 0;
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return false;
    std::lock_guard<std::mutex> lock(xMutex());
    auto previous = XSetErrorHandler(ignoreXError);
    bool ok = false;
    if (Display* dpy = XOpenDisplay(nullptr)) {
        Window root = DefaultRootWindow(dpy);
        int w = 0, h = 0;
        ok = randrSize(dpy, root, w, h);
        if (!ok) {
            int screen = DefaultScreen(dpy);
            w = DisplayWidth(dpy, screen);
            h = DisplayHeight(dpy, screen);
            ok = w > 0 && h > 0;
        }
        if (ok) {
            width = w;
            height = h;
        }
        XCloseDisplay(dpy);
    }
    XSetErrorHandler(previous);
    return ok;
}

#else

bool mainScreenSize(int& width, int& height) {
    width = height = 0;
    return false;
}

#endif

}  // namespace platform
}  // namespace vrl

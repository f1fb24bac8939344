#include "VRLSdwan/platform/linux/XScreen.h"

#include <cstdlib>

#include "VRLSdwan/Utils/VRLMutex.h"

#ifdef VRL_HAVE_XRANDR
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include "VRLSdwan/platform/linux/XConnection.h"
#endif

namespace vrl {
namespace platform {

namespace {

struct KnownSize {
    vrl::Mutex mutex;
    std::optional<ScreenSize> size VRL_GUARDED_BY(mutex);
};
KnownSize& known() {
    // Never destroyed: the logger's thread may read it while statics go.
    static auto* k = new KnownSize();
    return *k;
}

// What the query found, for knownScreenSize().
void keep(const std::optional<ScreenSize>& size) {
    KnownSize& k = known();
    vrl::LockGuard lock(k.mutex);
    k.size = size;
}

// Whether a query would find a display to ask: none when $DISPLAY is unset
// or empty, or the build has no X11.
bool hasDisplayToAsk() {
#ifdef VRL_HAVE_XRANDR
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && *display != '\0';
#else
    return false;
#endif
}

}  // namespace

std::optional<ScreenSize> knownScreenSize() {
    // Without a display the answer needs no query, so a log header written
    // before the first one (at registration) has it too; a display named
    // since then has its own query's answer.
    if (!hasDisplayToAsk()) return ScreenSize{};
    KnownSize& k = known();
    vrl::LockGuard lock(k.mutex);
    return k.size;
}

#ifdef VRL_HAVE_XRANDR
namespace {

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
    {
        // RandR's first use on this connection; the queries after it only
        // find what it set up.
        const XConnection::Setup setup(dpy);
        if (!XRRQueryExtension(dpy, &eventBase, &errorBase)) return std::nullopt;
    }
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

// A failed request (the connection's errors are only logged) makes the
// answer "no screen".
std::optional<ScreenSize> mainScreenSize() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        keep(ScreenSize{});
        return std::nullopt;
    }
    const auto connection = XConnection::open("");
    if (!connection) {
        keep(std::nullopt);
        return std::nullopt;
    }
    Display* dpy = connection->display();
    std::optional<ScreenSize> size = randrSize(dpy, DefaultRootWindow(dpy));
    if (!size) {
        const int screen = DefaultScreen(dpy);
        const int w = DisplayWidth(dpy, screen);
        const int h = DisplayHeight(dpy, screen);
        if (w > 0 && h > 0) size = ScreenSize{w, h};
    }
    keep(size.value_or(ScreenSize{}));
    return size;
}

#else

std::optional<ScreenSize> mainScreenSize() {
    keep(ScreenSize{});
    return std::nullopt;
}

#endif

}  // namespace platform
}  // namespace vrl

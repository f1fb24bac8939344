#include "VRLKit/platform/linux/XRandrDisplaySource.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

XRandrDisplaySource::XRandrDisplaySource(std::string displayName) : displayName_(std::move(displayName)) {}

XRandrDisplaySource::~XRandrDisplaySource() { stop(); }

bool XRandrDisplaySource::start(Callback callback) {
    if (watch_.running()) return true;
    lastChange_ = 0;
    display_ = XOpenDisplay(displayName_.empty() ? nullptr : displayName_.c_str());
    if (display_ == nullptr) {
        VRL_LOGI("no display: display changes are not watched");
        return false;
    }
    int errorBase = 0;
    if (!XRRQueryExtension(display_, &eventBase_, &errorBase)) {
        stop();
        return false;
    }
    XRRSelectInput(display_, DefaultRootWindow(display_), RRScreenChangeNotifyMask);
    XFlush(display_);
    // The display connection is used by the watch thread only from here on.
    if (!watch_.start("DisplayChanges", "display change watch", ConnectionNumber(display_),
                      [this, callback = std::move(callback)] { drain(callback); })) {
        stop();
        return false;
    }
    return true;
}

void XRandrDisplaySource::stop() {
    watch_.stop();
    if (display_ != nullptr) XCloseDisplay(display_);
    display_ = nullptr;
}

void XRandrDisplaySource::drain(const Callback& callback) {
    while (XPending(display_) > 0) {
        XEvent ev;
        XNextEvent(display_, &ev);
        if (ev.type != eventBase_ + RRScreenChangeNotify) continue;
        XRRUpdateConfiguration(&ev);
        const auto* sc = reinterpret_cast<const XRRScreenChangeNotifyEvent*>(&ev);
        if (sc->timestamp == lastChange_) continue;
        lastChange_ = sc->timestamp;
        DeviceEvent e;
        e.kind = DeviceEventKind::display;
        e.display = static_cast<uint32_t>(XRRRootToScreen(display_, sc->root));
        e.flags = 0;
        callback(e);
    }
}

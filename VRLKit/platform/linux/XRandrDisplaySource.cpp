#include "VRLKit/platform/linux/XRandrDisplaySource.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <mutex>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

// Xlib's process-wide handler of a lost connection ends the process by
// default before a connection's own exit handler is asked. This one only
// logs, so that the connection's exit handler decides (the screen capture's
// connections install a handler that behaves the same).
int logLostConnection(Display* display) {
    VRL_LOGW("X server connection lost - display: %p", static_cast<void*>(display));
    return 0;
}

}  // namespace

XRandrDisplaySource::XRandrDisplaySource(std::string displayName) : displayName_(std::move(displayName)) {}

XRandrDisplaySource::~XRandrDisplaySource() { stop(); }

bool XRandrDisplaySource::start(Callback callback) {
    if (watch_.running()) return true;
    lastChange_ = 0;
    lost_.store(false);
    display_ = XOpenDisplay(displayName_.empty() ? nullptr : displayName_.c_str());
    if (display_ == nullptr) {
        VRL_LOGI("no display: display changes are not watched");
        return false;
    }
    // Xlib ends the process when a connection is lost, unless the connection
    // has an exit handler that returns. The server may go away before this
    // process-wide source does (a private server of a test, a session that
    // ends): the watch then stops and closing the dead connection is harmless.
    static std::once_flag handlerOnce;
    std::call_once(handlerOnce, [] { XSetIOErrorHandler(&logLostConnection); });
    XSetIOErrorExitHandler(display_, &XRandrDisplaySource::onConnectionLost, this);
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
    // Closing a connection whose server is gone can leave Xlib waiting on
    // its own lock for good: a lost connection is left to the process's end.
    if (display_ != nullptr && !lost_.load()) XCloseDisplay(display_);
    display_ = nullptr;
}

void XRandrDisplaySource::onConnectionLost(Display* /*display*/, void* self) {
    VRL_LOGW("display change watch: the X server connection is lost");
    static_cast<XRandrDisplaySource*>(self)->lost_.store(true);
}

void XRandrDisplaySource::drain(const Callback& callback) {
    while (!lost_.load() && XPending(display_) > 0) {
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

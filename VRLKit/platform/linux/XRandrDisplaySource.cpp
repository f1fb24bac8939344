#include "VRLKit/platform/linux/XRandrDisplaySource.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

XRandrDisplaySource::XRandrDisplaySource(std::string displayName) : displayName_(std::move(displayName)) {}

XRandrDisplaySource::~XRandrDisplaySource() { stop(); }

bool XRandrDisplaySource::start(Callback callback) {
    if (watch_.running()) return true;
    lastChange_ = 0;
    lossTold_ = false;
    // The server may go away before this process-wide source does (a private
    // server of a test, a session that ends): the watch then stops, and the
    // lost connection closes without its server.
    connection_ = vrl::platform::XConnection::open(displayName_);
    if (!connection_) {
        VRL_LOGI("no display: display changes are not watched");
        return false;
    }
    Display* display = connection_->display();
    bool selected = false;
    {
        // RandR's first use on this connection.
        const vrl::platform::XConnection::Setup setup(display);
        int errorBase = 0;
        if (XRRQueryExtension(display, &eventBase_, &errorBase)) {
            XRRSelectInput(display, DefaultRootWindow(display), RRScreenChangeNotifyMask);
            selected = true;
        }
    }
    if (!selected) {
        stop();
        return false;
    }
    XFlush(display);
    // The display connection is used by the watch thread only from here on.
    if (!watch_.start("DisplayChanges", "display change watch", ConnectionNumber(display),
                      [this, callback = std::move(callback)] { drain(callback); })) {
        stop();
        return false;
    }
    return true;
}

void XRandrDisplaySource::stop() {
    watch_.stop();
    connection_.reset();
}

void XRandrDisplaySource::drain(const Callback& callback) {
    Display* display = connection_->display();
    while (!connection_->lost() && XPending(display) > 0) {
        XEvent ev;
        XNextEvent(display, &ev);
        if (ev.type != eventBase_ + RRScreenChangeNotify) continue;
        XRRUpdateConfiguration(&ev);
        const auto* sc = reinterpret_cast<const XRRScreenChangeNotifyEvent*>(&ev);
        if (sc->timestamp == lastChange_) continue;
        lastChange_ = sc->timestamp;
        DeviceEvent e;
        e.kind = DeviceEventKind::display;
        e.display = static_cast<uint32_t>(XRRRootToScreen(display, sc->root));
        e.flags = 0;
        callback(e);
    }
    if (connection_->lost() && !lossTold_) {
        lossTold_ = true;
        VRL_LOGW("display change watch: the X server connection is lost");
    }
}

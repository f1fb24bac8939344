#include "VRLKit/platform/linux/XRandrDisplaySource.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLGuardedRun.h"

XRandrDisplaySource::XRandrDisplaySource(std::string displayName) : displayName_(std::move(displayName)) {}

XRandrDisplaySource::~XRandrDisplaySource() { stop(); }

bool XRandrDisplaySource::start(Callback callback) {
    if (thread_.joinable()) return true;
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
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        stop();
        return false;
    }
    thread_ = VRLThread("DisplayChanges",
                        [this, callback] { vrl::runGuarded("display change watch", [&] { run(callback); }); });
    return true;
}

void XRandrDisplaySource::stop() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
        thread_.join();
    }
    if (wakeFd_ >= 0) ::close(wakeFd_);
    wakeFd_ = -1;
    if (display_ != nullptr) XCloseDisplay(display_);
    display_ = nullptr;
}

void XRandrDisplaySource::run(Callback callback) {
    // The display connection is used by this thread only from here on.
    Time last = 0;
    pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    for (;;) {
        while (XPending(display_) > 0) {
            XEvent ev;
            XNextEvent(display_, &ev);
            if (ev.type != eventBase_ + RRScreenChangeNotify) continue;
            XRRUpdateConfiguration(&ev);
            const auto* sc = reinterpret_cast<const XRRScreenChangeNotifyEvent*>(&ev);
            if (sc->timestamp == last) continue;
            last = sc->timestamp;
            DeviceEvent e;
            e.kind = DeviceEventKind::display;
            e.display = static_cast<uint32_t>(XRRRootToScreen(display_, sc->root));
            e.flags = 0;
            callback(e);
        }
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0) return;
        if (fds[0].revents & (POLLERR | POLLHUP)) return;
    }
}

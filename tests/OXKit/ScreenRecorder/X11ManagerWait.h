#pragma once
// Under a private Xvfb: waits until a window manager started by a test
// serves requests. Kept apart from X11TestSupport.h, which suites include
// that must not see Xlib's macros.

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <memory>

#include "tests/support/TestWait.h"

namespace vrltest {

// Whether the window manager handles requests: it answers one for the frame
// extents of a window of ours. A manager announces itself on the root before
// it has finished starting, and one still starting can read a request (a map
// request too) and leave it unhandled until some later event reaches it;
// windows mapped then stay unmapped. So the request is repeated until the
// answer comes: once it has, the manager serves its events as they come.
inline bool ManagerAnswers(std::chrono::milliseconds timeout) {
    // The frame extents: left, right, top and bottom.
    constexpr long kFrameExtentsValues = 4;
    // How often the request is repeated while the manager has not answered.
    constexpr std::chrono::milliseconds kRequestRepeat{100};
    std::unique_ptr<Display, int (*)(Display*)> d(XOpenDisplay(nullptr), XCloseDisplay);
    if (!d) return false;
    const Window root = DefaultRootWindow(d.get());
    const Window probe = XCreateSimpleWindow(d.get(), root, 0, 0, 1, 1, 0, 0, 0);
    const Atom request = XInternAtom(d.get(), "_NET_REQUEST_FRAME_EXTENTS", False);
    const Atom extents = XInternAtom(d.get(), "_NET_FRAME_EXTENTS", False);
    std::chrono::steady_clock::time_point sent;
    const bool answered = vrl::test::waitUntil(
        [&] {
            const auto now = std::chrono::steady_clock::now();
            if (now - sent >= kRequestRepeat) {
                XEvent e{};
                e.xclient.type = ClientMessage;
                e.xclient.window = probe;
                e.xclient.message_type = request;
                e.xclient.format = 32;
                XSendEvent(d.get(), root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
                sent = now;
            }
            Atom type = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            const bool set = XGetWindowProperty(d.get(), probe, extents, 0, kFrameExtentsValues, False, XA_CARDINAL,
                                                &type, &format, &count, &after, &data) == Success &&
                             type == XA_CARDINAL && count == static_cast<unsigned long>(kFrameExtentsValues);
            if (data) XFree(data);
            return set;
        },
        timeout);
    XDestroyWindow(d.get(), probe);
    return answered;
}

}  // namespace vrltest

// The capture tests' own X client. It reads one command per line on its
// standard input and answers one line on its standard output:
//   window <x> <y> <w> <h> <rrggbb> <title>   -> "ok <xid>" (mapped, filled)
//   cursorwindow <x> <y> <w> <h> <hotx> <hoty> -> "ok <xid>" (16x16 cursor)
//   move <xid> <x> <y>                         -> "ok"
//   raise <xid>                                -> "ok"
//   fill <xid> <rrggbb>                        -> "ok"
//   rect <xid> <x> <y> <w> <h> <rrggbb>        -> "ok" (drawn into the window)
//   cells <xid> <x> <y> <side> <count> <value> -> "ok" (a row of `count` square
//                                                 cells drawn into the window in one
//                                                 go: `value`'s bits from the most
//                                                 significant, white 1, black 0)
//   destroy <xid>                              -> "ok"
//   sync                                       -> "ok"
// Positions are requested with USPosition so a window manager keeps them.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A value's bits in one row of cells: as many as it has.
constexpr int kMaxCells = 64;

unsigned long Pixel(const std::string& hex) { return std::stoul(hex, nullptr, 16); }

void Paint(Display* d, Window w, unsigned long colour, int x, int y, unsigned int width, unsigned int height) {
    GC gc = XCreateGC(d, w, 0, nullptr);
    XSetForeground(d, gc, colour);
    XFillRectangle(d, w, gc, x, y, width, height);
    XFreeGC(d, gc);
}

}  // namespace

int main() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::printf("error no display\n");
        return 1;
    }
    std::map<Window, unsigned long> fills;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "window" || cmd == "cursorwindow") {
            int x = 0, y = 0, hx = 0, hy = 0;
            unsigned int w = 0, h = 0;
            std::string colour = "000000", title;
            in >> x >> y >> w >> h;
            if (cmd == "window")
                in >> colour;
            else
                in >> hx >> hy;
            std::getline(in >> std::ws, title);
            XSetWindowAttributes attrs{};
            attrs.background_pixel = Pixel(colour);
            Window win = XCreateWindow(d, DefaultRootWindow(d), x, y, w, h, 0, CopyFromParent, InputOutput,
                                       CopyFromParent, CWBackPixel, &attrs);
            XSizeHints hints{};
            hints.flags = USPosition | USSize;
            hints.x = x;
            hints.y = y;
            hints.width = static_cast<int>(w);
            hints.height = static_cast<int>(h);
            XSetWMNormalHints(d, win, &hints);
            if (!title.empty()) {
                XStoreName(d, win, title.c_str());
                XChangeProperty(d, win, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False),
                                8, PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                                static_cast<int>(title.size()));
            }
            if (cmd == "cursorwindow") {
                // A filled 16x16 square cursor with its hotspot where asked.
                static const char bits[32] = {'\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff',
                                              '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff',
                                              '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff',
                                              '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff'};
                Pixmap shape = XCreateBitmapFromData(d, win, bits, 16, 16);
                XColor fg{}, bg{};
                fg.red = 0xffff;
                fg.flags = bg.flags = DoRed | DoGreen | DoBlue;
                Cursor c = XCreatePixmapCursor(d, shape, shape, &fg, &bg, static_cast<unsigned int>(hx),
                                               static_cast<unsigned int>(hy));
                XDefineCursor(d, win, c);
                XFreePixmap(d, shape);
            }
            XSelectInput(d, win, ExposureMask);
            XMapRaised(d, win);
            XSync(d, False);
            // Wait until the window is viewable so callers can rely on it.
            for (int i = 0; i < 500; ++i) {
                XWindowAttributes a{};
                XGetWindowAttributes(d, win, &a);
                if (a.map_state == IsViewable) break;
                XSync(d, False);
            }
            fills[win] = Pixel(colour);
            std::printf("ok %lu\n", static_cast<unsigned long>(win));
        } else if (cmd == "move") {
            unsigned long w = 0;
            int x = 0, y = 0;
            in >> w >> x >> y;
            XMoveWindow(d, w, x, y);
            XSync(d, False);
            std::printf("ok\n");
        } else if (cmd == "raise") {
            unsigned long w = 0;
            in >> w;
            XRaiseWindow(d, w);
            XSync(d, False);
            std::printf("ok\n");
        } else if (cmd == "fill") {
            unsigned long w = 0;
            std::string colour;
            in >> w >> colour;
            XSetWindowBackground(d, w, Pixel(colour));
            XClearWindow(d, w);
            XSync(d, False);
            std::printf("ok\n");
        } else if (cmd == "rect") {
            unsigned long w = 0;
            int x = 0, y = 0;
            unsigned int rw = 0, rh = 0;
            std::string colour;
            in >> w >> x >> y >> rw >> rh >> colour;
            Paint(d, w, Pixel(colour), x, y, rw, rh);
            XSync(d, False);
            std::printf("ok\n");
        } else if (cmd == "cells") {
            unsigned long w = 0;
            int x = 0, y = 0, count = 0;
            unsigned int side = 0;
            unsigned long long value = 0;
            in >> w >> x >> y >> side >> count >> value;
            count = std::max(0, std::min(count, kMaxCells));
            // Both colours' rectangles go out in one request each, so a
            // picture of the screen rarely holds a half-drawn row.
            std::vector<XRectangle> ones, zeros;
            for (int i = 0; i < count; ++i) {
                const XRectangle r{static_cast<short>(x + i * static_cast<int>(side)), static_cast<short>(y),
                                   static_cast<unsigned short>(side), static_cast<unsigned short>(side)};
                ((value >> (count - 1 - i)) & 1U ? ones : zeros).push_back(r);
            }
            GC gc = XCreateGC(d, w, 0, nullptr);
            XSetForeground(d, gc, Pixel("ffffff"));
            XFillRectangles(d, w, gc, ones.data(), static_cast<int>(ones.size()));
            XSetForeground(d, gc, Pixel("000000"));
            XFillRectangles(d, w, gc, zeros.data(), static_cast<int>(zeros.size()));
            XFreeGC(d, gc);
            XSync(d, False);
            std::printf("ok\n");
        } else if (cmd == "destroy") {
            unsigned long w = 0;
            in >> w;
            XDestroyWindow(d, w);
            XSync(d, False);
            std::printf("ok\n");
        } else if (cmd == "sync") {
            XSync(d, False);
            std::printf("ok\n");
        } else {
            std::printf("error unknown command\n");
        }
        std::fflush(stdout);
        // Expose events are not needed: backgrounds are drawn by the server.
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
        }
    }
    XCloseDisplay(d);
    return 0;
}

/*
 * Answers questions about windows and monitors by reading the X server's tree, attributes and
 * window manager properties. QueryWindow builds on FrameOf, TitleOf and PidOf, while ClientWindows
 * supplies the ids to ask about. Windows can vanish between two requests, so the window queries
 * run under an ErrorTrap and report failure as None, 0, false or an empty value. Window bounds and
 * screen positions are turned from root coordinates into ones relative to the primary monitor.
 */
#include "OXKit/ScreenRecorder/platform/linux/X11WindowQueries.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

namespace x11 {

namespace {
// Property reads ask for at most this many 32-bit units.
constexpr long kMaxPropertyLongs = 1 << 16;

// An absent property, one of another type and a failed read all give an empty list, which
// ClientWindows takes as the sign to try its next source.
std::vector<Window> WindowListProperty(X11Display& x, const char* name) {
    std::vector<Window> out;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    X11Display::ErrorTrap trap(x);
    if (XGetWindowProperty(x.display(), x.root(), x.atom(name), 0, kMaxPropertyLongs, False, XA_WINDOW, &type,
                           &format, &count, &after, &data) == Success &&
        data && type == XA_WINDOW && format == 32) {
        // Xlib stores each 32-bit item in a long, 8 bytes on 64-bit Linux, so stepping through the
        // data by 4 bytes would split the ids.
        const auto* ids = reinterpret_cast<const unsigned long*>(data);
        out.assign(ids, ids + count);
    }
    // Xlib can return a buffer even when the type didn't match, so it is freed whatever the checks
    // above said.
    if (data) XFree(data);
    return out;
}
}  // namespace

// Climbs from the window to the ancestor directly below the root. For a client inside a wrapper
// inside a frame it goes client, wrapper, frame and returns the frame; a window with no frame
// returns itself.
Window FrameOf(X11Display& x, Window window) {
    if (!x.alive() || window == None) return None;
    X11Display::ErrorTrap trap(x);
    Window current = window;
    for (;;) {
        Window root = None, parent = None;
        Window* children = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(x.display(), current, &root, &parent, &children, &n)) return None;
        if (children) XFree(children);
        // The root has no parent either, so asking about the root itself ends here and gives None.
        if (parent == None || parent == root) return current == root ? None : current;
        current = parent;
    }
}

Window OwnClientOf(X11Display& x, Window top, int pid) {
    // PidOf gives 0 for a window without a pid, so a `pid` of 0 would match such windows if it
    // were let through.
    if (!x.alive() || top == None || pid <= 0) return None;
    if (PidOf(x, top) == pid) return top;
    X11Display::ErrorTrap trap(x);
    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned int n = 0;
    Window found = None;
    // Looks one level down and no further, and takes the first child that matches.
    if (XQueryTree(x.display(), top, &root, &parent, &children, &n) && children) {
        for (unsigned int i = 0; i < n && found == None; ++i)
            if (PidOf(x, children[i]) == pid) found = children[i];
    }
    if (children) XFree(children);
    return found;
}

Window ActiveWindow(X11Display& x) {
    if (!x.alive()) return None;
    X11Display::ErrorTrap trap(x);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Window active = None;
    // One item is enough. The property may itself hold None when no window has the focus, so
    // callers can't tell that from a failed read.
    if (XGetWindowProperty(x.display(), x.root(), x.atom("_NET_ACTIVE_WINDOW"), 0, 1, False, XA_WINDOW, &type,
                           &format, &count, &after, &data) == Success &&
        trap.error() == 0 && data && type == XA_WINDOW && format == 32 && count == 1) {
        // 32-bit properties come back as longs.
        active = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data) XFree(data);
    return active;
}

std::string ClassOf(X11Display& x, Window window) {
    X11Display::ErrorTrap trap(x);
    XClassHint hint{};
    std::string name;
    // WM_CLASS holds two strings; the class is used here, not the instance name. Xlib allocates
    // both, so both are freed below.
    if (XGetClassHint(x.display(), window, &hint) && trap.error() == 0 && hint.res_class) name = hint.res_class;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return name;
}

std::string TitleOf(X11Display& x, Window window) {
    std::string title;
    if (!x.alive()) return title;
    X11Display::ErrorTrap trap(x);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Asks for the UTF-8 title first. The limit of 65536 units of 4 bytes cuts a title off after
    // 262144 bytes.
    if (XGetWindowProperty(x.display(), window, x.atom("_NET_WM_NAME"), 0, kMaxPropertyLongs, False,
                           x.atom("UTF8_STRING"), &type, &format, &count, &after, &data) == Success &&
        data && format == 8) {
        title.assign(reinterpret_cast<const char*>(data), count);
    }
    if (data) XFree(data);
    if (!title.empty()) return title;
    char* name = nullptr;
    // An absent or empty _NET_WM_NAME falls back to the older WM_NAME.
    if (XFetchName(x.display(), window, &name) && name) title = name;
    if (name) XFree(name);
    return title;
}

// Returns 0 when the window carries no usable _NET_WM_PID. The client sets that property itself,
// so it may be absent.
int PidOf(X11Display& x, Window window) {
    X11Display::ErrorTrap trap(x);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    int pid = 0;
    const Atom prop = XInternAtom(x.display(), "_NET_WM_PID", False);
    if (XGetWindowProperty(x.display(), window, prop, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) == Success &&
        trap.error() == 0 && data && type == XA_CARDINAL && format == 32 && count == 1) {
        // 32-bit properties come back as longs.
        pid = static_cast<int>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data) XFree(data);
    return pid;
}

// `out` is written after the last check that can fail, so a false return leaves it unchanged.
bool QueryWindow(X11Display& x, Window window, PlatformWindow* out) {
    if (!x.alive() || window == None) return false;
    X11Display::ErrorTrap trap(x);
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(x.display(), window, &attrs) || trap.error() != 0) return false;
    const Window frame = FrameOf(x, window);
    if (frame == None) return false;
    XWindowAttributes frame_attrs{};
    if (!XGetWindowAttributes(x.display(), frame, &frame_attrs) || trap.error() != 0) return false;
    const DesktopRect primary = x.PrimaryMonitor();
    // A window counts as on screen when both it and its frame are viewable, which in X means
    // mapped with all ancestors mapped.
    out->on_screen = attrs.map_state == IsViewable && frame_attrs.map_state == IsViewable;
    out->title = TitleOf(x, window);
    out->pid = PidOf(x, window);
    // X gives the position of the border's outer corner but a size without the border, so the
    // border is added twice. A frame of 800x600 with border 1 at (2020, 50), with the primary at
    // (1920, 0), gives 802x602 at (100, 50).
    const int border = frame_attrs.border_width;
    out->bounds = DesktopRect::MakeXYWH(frame_attrs.x - primary.left(), frame_attrs.y - primary.top(),
                                        frame_attrs.width + 2 * border, frame_attrs.height + 2 * border);
    return true;
}

// Tries the stacking list, then the plain client list, then the root's children. The first and
// last run from bottom to top; the plain list is in mapping order, so its order says nothing about
// which window is in front.
std::vector<Window> ClientWindows(X11Display& x) {
    if (!x.alive()) return {};
    std::vector<Window> list = WindowListProperty(x, "_NET_CLIENT_LIST_STACKING");
    if (list.empty()) list = WindowListProperty(x, "_NET_CLIENT_LIST");
    if (!list.empty()) return list;
    X11Display::ErrorTrap trap(x);
    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(x.display(), x.root(), &root, &parent, &children, &n) && children) {
        for (unsigned int i = 0; i < n; ++i) {
            XWindowAttributes attrs{};
            // Keeps what a window manager would manage: override-redirect windows such as menus
            // and tooltips are dropped, as are input-only ones. A window destroyed since the tree
            // was read fails the call and is skipped.
            if (XGetWindowAttributes(x.display(), children[i], &attrs) && attrs.map_state == IsViewable &&
                !attrs.override_redirect && attrs.c_class == InputOutput)
                list.push_back(children[i]);
        }
    }
    if (children) XFree(children);
    return list;
}

// Fills `screens` with the primary first. On failure the list is left empty and `primary_id`
// unchanged; `primary_id` may be null.
bool QueryScreens(X11Display& x, std::vector<PlatformScreen>* screens, int64_t* primary_id) {
    screens->clear();
    if (!x.alive()) return false;
    XWindowAttributes root_attrs{};
    {
        X11Display::ErrorTrap trap(x);
        if (!XGetWindowAttributes(x.display(), x.root(), &root_attrs)) return false;
    }
    struct Monitor {
        int64_t id;
        DesktopRect rect;
        bool primary;
    };
    std::vector<Monitor> monitors;
    if (x.has_randr()) {
        int count = 0;
        XRRMonitorInfo* info = XRRGetMonitors(x.display(), x.root(), True, &count);
        for (int i = 0; info && i < count; ++i) {
            // The first output's id identifies the monitor; one without outputs is known by its
            // name atom instead.
            const int64_t id = info[i].noutput > 0 ? static_cast<int64_t>(info[i].outputs[0])
                                                   : static_cast<int64_t>(info[i].name);
            monitors.push_back(
                {id, DesktopRect::MakeXYWH(info[i].x, info[i].y, info[i].width, info[i].height), info[i].primary != 0});
        }
        if (info) XRRFreeMonitors(info);
    }
    if (monitors.empty())
        monitors.push_back({static_cast<int64_t>(x.root()), DesktopRect::MakeWH(root_attrs.width, root_attrs.height), true});
    // Stays 0 when no monitor is flagged, so the first one listed acts as primary.
    size_t primary = 0;
    for (size_t i = 0; i < monitors.size(); ++i)
        if (monitors[i].primary) {
            primary = i;
            break;
        }
    // A swap, not a rotation: A, B, C with C primary becomes C, B, A.
    std::swap(monitors[0], monitors[primary]);
    const DesktopRect p = monitors[0].rect;
    for (const auto& m : monitors) {
        PlatformScreen s;
        s.id = m.id;
        s.x = m.rect.left() - p.left();
        // With a 1920x1080 primary at (0, 0) and a 1280x1024 monitor at (1920, 0), the second gets
        // x = 1920 and y = 1080 - (0 + 1024) = 56. The primary itself comes out at (0, 0).
        const int top = m.rect.top() - p.top();
        // The configuration expects y upward from the primary's bottom.
        s.y = p.height() - (top + m.rect.height());
        s.width = m.rect.width();
        s.height = m.rect.height();
        // The visible area is the full monitor; space taken by panels is not subtracted.
        s.visible_x = s.x;
        s.visible_y = s.y;
        s.visible_width = s.width;
        s.visible_height = s.height;
        s.scale = 1.0f;
        screens->push_back(s);
    }
    if (primary_id) *primary_id = monitors[0].id;
    return true;
}

}  // namespace x11

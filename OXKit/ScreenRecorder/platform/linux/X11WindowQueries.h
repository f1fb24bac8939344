#pragma once
// Questions about top-level windows on one X connection. Ids are client
// windows (the ones the application made); under a reparenting window
// manager their frame, the child of the root that holds them, gives the
// bounds and is what gets captured.

#include <X11/Xlib.h>

#include <string>
#include <vector>

#include "OXKit/ScreenRecorder/platform/linux/X11Display.h"
#include "OXKit/ScreenRecorder/screen/DesktopPlatform.h"

namespace x11 {

// False when the window does not exist (any more).
bool QueryWindow(X11Display& x, Window window, PlatformWindow* out);
// The child of the root that holds `window` (itself when it is one); 0 when
// the window does not exist.
Window FrameOf(X11Display& x, Window window);
// The owner process from _NET_WM_PID; 0 when the window does not set it.
int PidOf(X11Display& x, Window window);
// The client window of process `pid` that the child of the root `top` is
// or holds (one level down, as a reparenting window manager frames it);
// 0 when it belongs to another process.
Window OwnClientOf(X11Display& x, Window top, int pid);
// The window that has the keyboard focus, from the root's
// _NET_ACTIVE_WINDOW; 0 when no window manager or test has set it.
Window ActiveWindow(X11Display& x);
// The application part (class) of WM_CLASS; empty when not set.
std::string ClassOf(X11Display& x, Window window);
// The window's title: _NET_WM_NAME, else WM_NAME.
std::string TitleOf(X11Display& x, Window window);
// Client windows in stacking order (bottom first): the window manager's
// list, else the viewable children of the root.
std::vector<Window> ClientWindows(X11Display& x);
// Screens, primary first, in the configuration's coordinates.
bool QueryScreens(X11Display& x, std::vector<PlatformScreen>* screens, int64_t* primary_id);

}  // namespace x11

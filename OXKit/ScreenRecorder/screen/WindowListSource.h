#pragma once
// What the window list utilities ask the window system: the on-screen
// windows front to back, one window by id, and the applications. The X11
// source answers by default; tests install a scripted one.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "OXKit/ScreenRecorder/screen/DesktopGeometry.h"

// One window as the window system describes it. A field the system does
// not give is marked missing, so readers can tell absent from empty.
struct WindowDescription {
    uint32_t id = 0;
    bool has_layer = true;
    int layer = 0;  // 0 for ordinary windows, above 0 for panels and docks
    bool on_screen = false;
    bool has_bounds = false;
    DesktopRect bounds;  // points, origin at the primary screen's top left
    bool has_name = false;
    std::string name;
    std::string owner_name;  // the application's name
    int owner_pid = 0;       // 0 when unknown
};

class WindowListSource {
public:
    struct App {
        int pid = 0;
        std::string identifier;
    };
    virtual ~WindowListSource() = default;
    // The windows front to back; false when the system gives no list.
    virtual bool List(std::vector<WindowDescription>* windows) = 0;
    // False when the id names no window (any more).
    virtual bool Describe(uint32_t id, WindowDescription* window) = 0;
    // False when nothing is in front; `app` is filled as far as known.
    virtual bool Frontmost(App* app) = 0;
    // Applications in the system's order; false when none are listed.
    virtual bool Running(std::vector<App>* apps) = 0;

    // The installed source, else the X11 one (made on first use; null
    // without an X server).
    static std::shared_ptr<WindowListSource> Get();
    // Installs `source` (null: back to the X11 one on next use).
    static void Set(std::shared_ptr<WindowListSource> source);
};

// The X11 source; defined by the Linux layer. Null without an X server.
std::shared_ptr<WindowListSource> CreateX11WindowListSource();

#pragma once
// A scripted window list: windows front to back, applications, and what is
// in front. Installed for a test's lifetime by ScopedWindowList.

#include <memory>
#include <vector>

#include "OXKit/ScreenRecorder/screen/WindowListSource.h"

namespace vrltest {

class FakeWindowListSource : public WindowListSource {
public:
    std::vector<WindowDescription> windows;  // front to back
    bool list_available = true;
    bool has_front = false;
    App front;
    std::vector<App> running;

    bool List(std::vector<WindowDescription>* out) override {
        *out = windows;
        return list_available;
    }
    bool Describe(uint32_t id, WindowDescription* out) override {
        for (const auto& w : windows)
            if (w.id == id) {
                *out = w;
                return true;
            }
        return false;
    }
    bool Frontmost(App* app) override {
        if (!has_front) return false;
        *app = front;
        return true;
    }
    bool Running(std::vector<App>* apps) override {
        *apps = running;
        return !running.empty();
    }

    // An ordinary window; an empty title means the window has no name.
    static WindowDescription Window(uint32_t id, int pid, const std::string& title, const std::string& owner,
                                    DesktopRect bounds = DesktopRect::MakeXYWH(10, 10, 100, 100), bool on_screen = true) {
        WindowDescription w;
        w.id = id;
        w.owner_pid = pid;
        w.has_name = !title.empty();
        w.name = title;
        w.owner_name = owner;
        w.has_bounds = true;
        w.bounds = bounds;
        w.on_screen = on_screen;
        return w;
    }
};

class ScopedWindowList {
public:
    ScopedWindowList() : source(std::make_shared<FakeWindowListSource>()) { WindowListSource::Set(source); }
    ~ScopedWindowList() { WindowListSource::Set(nullptr); }
    std::shared_ptr<FakeWindowListSource> source;
};

}  // namespace vrltest

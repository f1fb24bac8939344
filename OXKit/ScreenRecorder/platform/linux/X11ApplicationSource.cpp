// Applications as the X server shows them: a client window's _NET_WM_PID
// names its process and the class part of WM_CLASS its application; the
// window manager's _NET_ACTIVE_WINDOW is the application in front.
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <set>

#include "OXKit/ScreenRecorder/platform/linux/X11Display.h"
#include "OXKit/ScreenRecorder/platform/linux/X11WindowQueries.h"
#include "OXKit/ScreenRecorder/screen/ApplicationClassifier.h"

namespace {

Window ActiveWindow(X11Display& x) {
    X11Display::ErrorTrap trap(x);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Window active = None;
    const Atom prop = XInternAtom(x.display(), "_NET_ACTIVE_WINDOW", False);
    if (XGetWindowProperty(x.display(), x.root(), prop, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                           &data) == Success &&
        trap.error() == 0 && data && type == XA_WINDOW && format == 32 && count == 1)
        active = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    return active;
}

class X11ApplicationSource : public ApplicationSource {
public:
    explicit X11ApplicationSource(std::unique_ptr<X11Display> x) : x_(std::move(x)) {}

    bool RunningApplications(std::vector<App>* apps) override {
        apps->clear();
        std::set<int> seen;
        for (Window w : x11::ClientWindows(*x_)) {
            App app{x11::PidOf(*x_, w), x11::ClassOf(*x_, w)};
            if (app.pid == 0 || app.identifier.empty() || !seen.insert(app.pid).second) continue;
            apps->push_back(app);
        }
        return !apps->empty();
    }
    int FrontmostPid() override {
        const Window w = ActiveWindow(*x_);
        return w == None ? 0 : x11::PidOf(*x_, w);
    }
    bool FrontmostApp(App* app) override {
        const Window w = ActiveWindow(*x_);
        if (w == None) return false;
        *app = App{x11::PidOf(*x_, w), x11::ClassOf(*x_, w)};
        return app->pid > 0;
    }
    int TopmostWindowPid() override {
        const auto list = x11::ClientWindows(*x_);  // bottom first
        return list.empty() ? 0 : x11::PidOf(*x_, list.back());
    }
    int SelfPid() override { return static_cast<int>(getpid()); }

private:
    std::unique_ptr<X11Display> x_;
};

}  // namespace

std::unique_ptr<ApplicationSource> CreateX11ApplicationSource() {
    auto x = X11Display::Open();
    if (!x) return nullptr;
    return std::make_unique<X11ApplicationSource>(std::move(x));
}

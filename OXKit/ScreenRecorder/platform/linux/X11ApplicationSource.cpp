// Applications as the X server shows them: a client window's _NET_WM_PID
// names its process and the class part of WM_CLASS its application; the
// window manager's _NET_ACTIVE_WINDOW is the application in front.
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <string>

#include "OXKit/ScreenRecorder/platform/linux/X11Display.h"
#include "OXKit/ScreenRecorder/platform/linux/X11WindowQueries.h"
#include "OXKit/ScreenRecorder/screen/ApplicationClassifier.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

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

// Serves the display the process names now: the connection is opened again
// when $DISPLAY names another server, or when its server went away (a
// question that met the loss is asked once more on the new connection).
// Callers serialise their questions.
class X11ApplicationSource : public ApplicationSource {
public:
    X11ApplicationSource(std::unique_ptr<X11Display> x, std::string name) : x_(std::move(x)), name_(std::move(name)) {}

    bool RunningApplications(std::vector<App>* apps) override {
        apps->clear();
        return Ask(false, [&](X11Display& x) {
            apps->clear();
            std::set<int> seen;
            for (Window w : x11::ClientWindows(x)) {
                App app{x11::PidOf(x, w), x11::ClassOf(x, w)};
                if (app.pid == 0 || app.identifier.empty() || !seen.insert(app.pid).second) continue;
                apps->push_back(app);
            }
            return !apps->empty();
        });
    }
    int FrontmostPid() override {
        return Ask(0, [](X11Display& x) {
            const Window w = ActiveWindow(x);
            return w == None ? 0 : x11::PidOf(x, w);
        });
    }
    bool FrontmostApp(App* app) override {
        return Ask(false, [&](X11Display& x) {
            const Window w = ActiveWindow(x);
            if (w == None) return false;
            *app = App{x11::PidOf(x, w), x11::ClassOf(x, w)};
            return app->pid > 0;
        });
    }
    int TopmostWindowPid() override {
        return Ask(0, [](X11Display& x) {
            const auto list = x11::ClientWindows(x);  // bottom first
            return list.empty() ? 0 : x11::PidOf(x, list.back());
        });
    }
    int SelfPid() override { return static_cast<int>(getpid()); }

private:
    template <typename Result, typename Question>
    Result Ask(Result none, Question question) {
        // Asked on the application's thread.
        const vrl::SigpipeHold hold;
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            X11Display* x = Connection();
            if (!x) return none;
            Result answer = question(*x);
            if (x->alive()) return answer;
        }
        return none;
    }

    // Null while the named display cannot be reached; a failed open is not
    // tried again within kReopenIntervalMs, so a capture running at its frame
    // rate does not dial a missing server on every frame.
    X11Display* Connection() {
        const char* named = XDisplayName(nullptr);
        const std::string name = named ? named : "";
        if (x_ && x_->alive() && name == name_) return x_.get();
        const int64_t now = vrl::KitClock::steadyMs();
        if (!x_ && name == name_ && failed_at_ms_ >= 0 && now - failed_at_ms_ < kReopenIntervalMs) return nullptr;
        if (x_)
            VRL_LOGI("application source reconnects - from: %s, to: %s, reason: %s", name_.c_str(), name.c_str(),
                     x_->alive() ? "display changed" : "server lost");
        x_.reset();
        name_ = name;
        x_ = X11Display::Open();
        failed_at_ms_ = x_ ? -1 : now;
        return x_.get();
    }

    static constexpr int kAttempts = 2;
    static constexpr int64_t kReopenIntervalMs = 1000;

    std::unique_ptr<X11Display> x_;
    std::string name_;
    int64_t failed_at_ms_ = -1;
};

}  // namespace

std::unique_ptr<ApplicationSource> CreateX11ApplicationSource() {
    const char* named = XDisplayName(nullptr);
    auto x = X11Display::Open();
    if (!x) return nullptr;
    return std::make_unique<X11ApplicationSource>(std::move(x), named ? named : "");
}

// Windows as the X server shows them: the window manager's client list (or
// the root's viewable children) front to back, bounds from the frame, the
// application's name from WM_CLASS and its process from _NET_WM_PID. The
// layer follows the EWMH hints: docks and panels, and windows kept above,
// are not on the ordinary layer 0; the desktop is below it.
#include <X11/Xatom.h>

#include <algorithm>
#include <memory>

#include "OXKit/ScreenRecorder/platform/linux/X11Display.h"
#include "OXKit/ScreenRecorder/platform/linux/X11WindowQueries.h"
#include "OXKit/ScreenRecorder/screen/ApplicationClassifier.h"
#include "OXKit/ScreenRecorder/screen/WindowListSource.h"
#include "VRLSdwan/Utils/VRLMutex.h"

namespace {

constexpr int kLayerDesktop = -1000;
constexpr int kLayerNormal = 0;
constexpr int kLayerAbove = 3;
constexpr int kLayerPanel = 20;
// Atom lists read at most this many entries.
constexpr long kMaxAtoms = 64;

std::vector<Atom> AtomList(X11Display& x, Window w, const char* name) {
    std::vector<Atom> out;
    X11Display::ErrorTrap trap(x);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x.display(), w, x.atom(name), 0, kMaxAtoms, False, XA_ATOM, &type, &format, &count,
                           &after, &data) == Success &&
        trap.error() == 0 && data && type == XA_ATOM && format == 32) {
        const auto* atoms = reinterpret_cast<const unsigned long*>(data);
        out.assign(atoms, atoms + count);
    }
    if (data) XFree(data);
    return out;
}

bool Has(const std::vector<Atom>& list, Atom a) { return std::find(list.begin(), list.end(), a) != list.end(); }

class X11WindowListSource : public WindowListSource {
public:
    X11WindowListSource(std::unique_ptr<X11Display> x, std::unique_ptr<ApplicationSource> apps)
        : x_(std::move(x)), apps_(std::move(apps)) {}

    bool List(std::vector<WindowDescription>* windows) override {
        vrl::LockGuard lock(mutex_);
        const vrl::SigpipeHold hold;  // asked on the application's thread
        if (!x_->alive()) return false;
        std::vector<Window> clients = x11::ClientWindows(*x_);  // bottom first
        windows->clear();
        for (auto it = clients.rbegin(); it != clients.rend(); ++it) {
            WindowDescription w;
            if (DescribeLocked(static_cast<uint32_t>(*it), &w)) windows->push_back(std::move(w));
        }
        return true;
    }
    bool Describe(uint32_t id, WindowDescription* window) override {
        vrl::LockGuard lock(mutex_);
        const vrl::SigpipeHold hold;  // asked on the application's thread
        return DescribeLocked(id, window);
    }
    bool Frontmost(App* app) override {
        vrl::LockGuard lock(mutex_);
        const vrl::SigpipeHold hold;  // asked on the application's thread
        ApplicationSource::App a;
        if (!apps_ || !apps_->FrontmostApp(&a)) return false;
        *app = App{a.pid, a.identifier};
        return true;
    }
    bool Running(std::vector<App>* apps) override {
        vrl::LockGuard lock(mutex_);
        const vrl::SigpipeHold hold;  // asked on the application's thread
        std::vector<ApplicationSource::App> list;
        if (!apps_ || !apps_->RunningApplications(&list)) return false;
        for (const auto& a : list) apps->push_back(App{a.pid, a.identifier});
        return !apps->empty();
    }

private:
    bool DescribeLocked(uint32_t id, WindowDescription* out) VRL_REQUIRES(mutex_) {
        PlatformWindow pw;
        if (id == 0 || !x11::QueryWindow(*x_, static_cast<Window>(id), &pw)) return false;
        out->id = id;
        out->on_screen = pw.on_screen;
        out->has_bounds = true;
        out->bounds = pw.bounds;
        out->has_name = !pw.title.empty();
        out->name = pw.title;
        out->owner_name = x11::ClassOf(*x_, static_cast<Window>(id));
        out->owner_pid = pw.pid;
        out->has_layer = true;
        out->layer = LayerOf(static_cast<Window>(id));
        return true;
    }
    int LayerOf(Window w) VRL_REQUIRES(mutex_) {
        const auto types = AtomList(*x_, w, "_NET_WM_WINDOW_TYPE");
        if (Has(types, x_->atom("_NET_WM_WINDOW_TYPE_DESKTOP"))) return kLayerDesktop;
        if (Has(types, x_->atom("_NET_WM_WINDOW_TYPE_DOCK"))) return kLayerPanel;
        if (Has(AtomList(*x_, w, "_NET_WM_STATE"), x_->atom("_NET_WM_STATE_ABOVE"))) return kLayerAbove;
        return kLayerNormal;
    }

    vrl::Mutex mutex_;
    std::unique_ptr<X11Display> x_ VRL_PT_GUARDED_BY(mutex_);
    std::unique_ptr<ApplicationSource> apps_ VRL_PT_GUARDED_BY(mutex_);
};

}  // namespace

std::shared_ptr<WindowListSource> CreateX11WindowListSource() {
    auto x = X11Display::Open();
    if (!x) return nullptr;
    return std::make_shared<X11WindowListSource>(std::move(x), CreateX11ApplicationSource());
}

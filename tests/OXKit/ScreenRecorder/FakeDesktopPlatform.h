/*
 * Answers the kit's questions about screens, windows and the pointer from plain fields that a test
 * fills in, and serves captures from a shared script. The platform hands each capturer it creates
 * a reference to its script and a raw pointer to itself, so queued results go to whichever
 * capturer asks next. Platform state and script state have separate mutexes, and a capture takes
 * them one after the other, never nested. The platform has to outlive its capturers and cursor
 * sources, which is why the scope guard empties the registry while it still holds the platform.
 */
#pragma once
// A scripted window system for capture tests: screens (several, any scale,
// any arrangement), windows that come and go, a pointer and cursor image,
// and capturers that answer with scripted results and frames. Installed for
// a test's lifetime by ScopedFakePlatform, which also refreshes the cached
// desktop configuration and empties the capturer registry.

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "OXKit/ScreenRecorder/platform/linux/MouseCursorMonitorLinux.h"
#include "OXKit/ScreenRecorder/screen/DesktopCapturer.h"
#include "OXKit/ScreenRecorder/screen/DesktopConfigurationMonitor.h"
#include "OXKit/ScreenRecorder/screen/DesktopPlatform.h"
#include "OXKit/ScreenRecorder/screen/ScreenCaptureManager.h"
#include "OXKit/ScreenRecorder/screen/ScreenSource.h"

namespace vrltest {

class FakeDesktopPlatform;

// What the fake capturers answer, shared by all of them.
struct FakeCaptureScript {
    // Guards results, frame_size and colour, which a capture reads together. The counters are
    // atomic and need no lock; refuse_select and before_answer are read without it, so set them
    // while no other thread uses the script.
    std::mutex mutex;
    // Each capture pops one result; when empty, SUCCESS with a new frame.
    std::deque<DesktopCapturer::Result> results;
    DesktopSize frame_size{64, 48};
    uint32_t colour = 0xff336699u;
    // Counts attempts, not pictures: it goes up before the result is chosen, so failures and
    // NO_CHANGE count too.
    std::atomic<int> captures{0};
    std::atomic<int> created{0};
    std::atomic<int> destroyed{0};
    bool refuse_select = false;
    // Runs in each capture just before it answers (a slow grab advances the
    // kit clock here). Set before capturing starts.
    std::function<void()> before_answer;
};

class FakeCapturer : public DesktopCapturer {
public:
    FakeCapturer(std::shared_ptr<FakeCaptureScript> script, FakeDesktopPlatform* platform, bool window)
        : script_(std::move(script)), platform_(platform), window_(window) {
        // Needs a non-null script. The count lets a test see whether sessions shared one capturer
        // or made their own.
        ++script_->created;
    }
    ~FakeCapturer() override { ++script_->destroyed; }
    void Start(Callback* callback) override { callback_ = callback; }
    bool SelectSource(long id) override;
    void CaptureFrame(std::shared_ptr<ScreenSource>&) override;

private:
    std::shared_ptr<FakeCaptureScript> script_;
    // Not owned. It is used to look up windows, so it must stay valid as long as the capturer is
    // in use.
    FakeDesktopPlatform* platform_;
    bool window_;
    Callback* callback_ = nullptr;
    // Last source accepted by SelectSource. A refused selection leaves it as it was.
    long id_ = 0;
};

class FakeCursorSource : public CursorSource {
public:
    explicit FakeCursorSource(FakeDesktopPlatform* p) : platform_(p) {}
    bool GetPointer(double* x, double* y) override;
    bool GetImage(Image* image) override;

private:
    FakeDesktopPlatform* platform_;
};

class FakeDesktopPlatform : public DesktopPlatform {
public:
    std::mutex mutex;
    std::vector<PlatformScreen> screens;
    // When false, GetScreens reports failure but still copies the list to the caller.
    bool screens_available = true;
    int64_t main_id = 1;
    int64_t builtin_id = -100;  // no built-in display by default
    std::map<long, PlatformWindow> windows;
    double pointer_x = 0, pointer_y = 0;
    CursorSource::Image cursor;
    // Each capturer copies this pointer when it is created, so putting another script here later
    // affects new capturers but not existing ones.
    std::shared_ptr<FakeCaptureScript> script = std::make_shared<FakeCaptureScript>();

    // A screen of w x h points at (x, y) in top-left coordinates relative
    // to a primary of height primary_h; converted to the platform's form.
    static PlatformScreen Screen(int64_t id, double x, double y_top, double w, double h, double primary_h,
                                 float scale = 1.0f) {
        PlatformScreen s;
        s.id = id;
        s.x = x;
        // Flips the vertical axis: the platform measures y upwards from the primary's bottom edge
        // to the screen's bottom edge. A 1024 high screen aligned to the top of a 1080 high
        // primary gets 1080 - (0 + 1024) = 56.
        s.y = primary_h - (y_top + h);
        s.width = w;
        s.height = h;
        // The visible area equals the whole screen, as if no panel or menu bar took space. A test
        // that needs one must change these fields afterwards.
        s.visible_x = s.x;
        s.visible_y = s.y;
        s.visible_width = w;
        s.visible_height = h;
        s.scale = scale;
        return s;
    }

    bool GetScreens(std::vector<PlatformScreen>* out) override {
        std::lock_guard<std::mutex> l(mutex);
        *out = screens;
        return screens_available;
    }
    int64_t MainDisplayId() override {
        std::lock_guard<std::mutex> l(mutex);
        return main_id;
    }
    bool IsBuiltinDisplay(int64_t id) override {
        std::lock_guard<std::mutex> l(mutex);
        return id == builtin_id;
    }
    bool GetWindow(long id, PlatformWindow* w) override {
        std::lock_guard<std::mutex> l(mutex);
        auto it = windows.find(id);
        if (it == windows.end()) return false;
        *w = it->second;
        return true;
    }
    // Titles must match exactly. Ids come back in ascending order because the map is sorted by id,
    // and no match gives an empty list.
    std::vector<long> FindWindows(const std::string& title) override {
        std::lock_guard<std::mutex> l(mutex);
        std::vector<long> ids;
        for (const auto& e : windows)
            if (e.second.title == title) ids.push_back(e.first);
        return ids;
    }
    bool GetPointer(double* x, double* y) override {
        std::lock_guard<std::mutex> l(mutex);
        *x = pointer_x;
        *y = pointer_y;
        return true;
    }
    std::unique_ptr<DesktopCapturer> CreateScreenCapturer() override {
        return std::make_unique<FakeCapturer>(script, this, false);
    }
    std::unique_ptr<DesktopCapturer> CreateWindowCapturer() override {
        return std::make_unique<FakeCapturer>(script, this, true);
    }
    std::unique_ptr<MouseCursorMonitor> CreateCursorMonitor(uint32_t window, int64_t screen) override {
        // The monitor is the real Linux one; only its source of pointer and image is fake, so the
        // monitor's own logic runs in the test.
        return std::make_unique<MouseCursorMonitorLinux>(window, screen, std::make_unique<FakeCursorSource>(this));
    }
};

// A window must exist when it is selected, whereas a screen id is accepted without looking at the
// screens list.
inline bool FakeCapturer::SelectSource(long id) {
    if (script_->refuse_select) return false;
    if (window_) {
        PlatformWindow w;
        if (!platform_->GetWindow(id, &w)) return false;
    }
    id_ = id;
    return true;
}

// Answers through the callback before returning, so Start must have been called with a non-null
// callback. The source argument is ignored; the id comes from SelectSource.
inline void FakeCapturer::CaptureFrame(std::shared_ptr<ScreenSource>&) {
    ++script_->captures;
    Result result = Result::SUCCESS;
    DesktopSize size;
    uint32_t colour = 0;
    {
        // Copies what it needs and releases the lock before any callback runs, so before_answer or
        // the receiver may lock the script without deadlock.
        std::lock_guard<std::mutex> l(script_->mutex);
        if (!script_->results.empty()) {
            result = script_->results.front();
            script_->results.pop_front();
        }
        size = script_->frame_size;
        colour = script_->colour;
    }
    if (window_) {
        PlatformWindow w;
        // A vanished window overrides the scripted result, which has already been taken from the
        // queue by then.
        if (!platform_->GetWindow(id_, &w)) result = Result::ERROR_PERMANENT;
    }
    if (result != Result::SUCCESS) {
        if (script_->before_answer) script_->before_answer();
        callback_->OnCaptureResult(result, nullptr);
        return;
    }
    auto frame = std::make_unique<BasicDesktopFrame>(size);
    auto* px = reinterpret_cast<uint32_t*>(frame->data());
    // Treats the rows as one run without padding; the default 64 x 48 frame takes 3072 writes.
    for (int i = 0; i < size.width() * size.height(); ++i) px[i] = colour;
    frame->set_dpi(DesktopVector(96, 96));
    if (script_->before_answer) script_->before_answer();
    callback_->OnCaptureResult(Result::SUCCESS, std::move(frame));
}

inline bool FakeCursorSource::GetPointer(double* x, double* y) { return platform_->GetPointer(x, y); }

inline bool FakeCursorSource::GetImage(Image* image) {
    // Locks the platform directly because the cursor image has no accessor. An image without
    // pixels means there is no cursor to report.
    std::lock_guard<std::mutex> l(platform_->mutex);
    if (platform_->cursor.pixels.empty()) return false;
    *image = platform_->cursor;
    return true;
}

class ScopedFakePlatform {
public:
    explicit ScopedFakePlatform(std::shared_ptr<FakeDesktopPlatform> p) : platform_(std::move(p)) {
        // The order matters: capturers of an earlier platform go first, then the new platform is
        // set, and the flush comes last so that the configuration is read from it.
        ScreenCaptureManager::ResetForTesting();
        DesktopPlatform::Set(platform_);
        DesktopConfigurationMonitor::Flush();
    }
    ~ScopedFakePlatform() {
        // Capturers in the registry point at the platform, so they are dropped here while
        // platform_ still keeps it alive; members are destroyed after this body has run.
        ScreenCaptureManager::ResetForTesting();
        DesktopPlatform::Set(nullptr);
        DesktopConfigurationMonitor::Flush();
    }
    // After changing screens: what a display-change notice does.
    void Reconfigure() { DesktopConfigurationMonitor::Flush(); }
    ScopedFakePlatform(const ScopedFakePlatform&) = delete;
    ScopedFakePlatform& operator=(const ScopedFakePlatform&) = delete;

private:
    std::shared_ptr<FakeDesktopPlatform> platform_;
};

// One 1920x1080 primary screen (id 1).
inline std::shared_ptr<FakeDesktopPlatform> OneScreen() {
    auto p = std::make_shared<FakeDesktopPlatform>();
    p->screens.push_back(FakeDesktopPlatform::Screen(1, 0, 0, 1920, 1080, 1080));
    p->main_id = 1;
    return p;
}

}  // namespace vrltest

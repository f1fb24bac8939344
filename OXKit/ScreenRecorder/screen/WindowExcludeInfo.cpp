/*
 * Keeps the process-wide record of windows to leave out of a capture. Explicitly excluded windows
 * and additionally found ones live in separate lists, next to lists of process ids and alpha
 * windows and the full-screen state. One mutex guards them all, and queries to the window system
 * are made without holding it. Readers therefore get copies, which may be out of date by the time
 * they are used.
 */
#include "OXKit/ScreenRecorder/screen/WindowExcludeInfo.h"

#include <unistd.h>

#include <algorithm>

#include "OXKit/ScreenRecorder/screen/DesktopPlatform.h"
#include "OXKit/ScreenRecorder/screen/WindowListUtils.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

template <typename T>
bool Contains(const std::vector<T>& v, T x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

template <typename T>
bool EraseFirst(std::vector<T>& v, T x) {
    auto it = std::find(v.begin(), v.end(), x);
    if (it == v.end()) return false;
    v.erase(it);
    return true;
}

// Asked outside the record's lock: the window system may be slow.
bool QueryWindow(long window, PlatformWindow* out) {
    // With no platform or an id of 0 or less, GetWindow is not called and out keeps the values it
    // came with.
    auto platform = DesktopPlatform::Get();
    return platform && window > 0 && platform->GetWindow(window, out);
}

}  // namespace

// Initialisation of a local static is thread-safe, so simultaneous first calls still share one
// object.
WindowExcludeInfo* WindowExcludeInfo::Instance() {
    static WindowExcludeInfo* instance = new WindowExcludeInfo();  // lives until the process ends
    return instance;
}

// A window that cannot be queried is only warned about and is listed all the same. Adding one
// twice leaves a single entry and still returns true.
bool WindowExcludeInfo::AddExcludeWindow(long window, bool alpha) {
    PlatformWindow info;
    if (!QueryWindow(window, &info)) VRL_LOGW("invalid window - window: %ld", window);
    const int pid = info.pid;
    VRL_LOGI("this: %p, window: %ld, pid: %d, alpha: %d", static_cast<void*>(this), window, pid, alpha ? 1 : 0);
    vrl::LockGuard lock(mutex_);
    if (!Contains(exclude_windows_, window)) exclude_windows_.push_back(window);
    if (!Contains(exclude_pids_, pid)) exclude_pids_.push_back(pid);
    return true;
}

bool WindowExcludeInfo::RemoveExcludeWindow(long window) {
    VRL_LOGI("this: %p, window: %p", static_cast<void*>(this), reinterpret_cast<void*>(window));
    vrl::LockGuard lock(mutex_);
    // A window can be in more than one list, since AddExcludeWindow checks only its own. Separate
    // variables make all three removals run; joining the calls with || would stop at the first
    // hit.
    const bool a = EraseFirst(exclude_windows_, window);
    const bool b = EraseFirst(additional_windows_, window);
    const bool c = EraseFirst(alpha_windows_, window);
    return a || b || c;
}

// Empties all four lists under one lock, so no reader sees them half cleared. The full-screen
// state is not touched.
bool WindowExcludeInfo::ClearExcludeWindows() {
    VRL_LOGI("this: %p", static_cast<void*>(this));
    vrl::LockGuard lock(mutex_);
    exclude_windows_.clear();
    additional_windows_.clear();
    exclude_pids_.clear();
    alpha_windows_.clear();
    return true;
}

void WindowExcludeInfo::BeginFullScreenExclude(long window) {
    VRL_LOGI("this: %p, window: %p", static_cast<void*>(this), reinterpret_cast<void*>(window));
    vrl::LockGuard lock(mutex_);
    // The window is stored before the flag, so code that sees the flag set and then takes the lock
    // finds the window already recorded.
    full_screen_window_ = window;
    full_screen_exclude_.store(true);
}

// Ends whichever full-screen exclusion is active; the argument is only logged.
void WindowExcludeInfo::EndFullScreenExclude(long window) {
    VRL_LOGI("this: %p, window: %p", static_cast<void*>(this), reinterpret_cast<void*>(window));
    vrl::LockGuard lock(mutex_);
    full_screen_window_ = 0;
    full_screen_exclude_.store(false);
}

long WindowExcludeInfo::FullScreenWindowForTesting() const {
    vrl::LockGuard lock(mutex_);
    return full_screen_window_;
}

// The caller must already hold mutex_, so that the lookup and a following insertion form one step.
bool WindowExcludeInfo::IsListedLocked(long window) const {
    return Contains(exclude_windows_, window) || Contains(additional_windows_, window);
}

bool WindowExcludeInfo::HasExcludeWindows() const {
    vrl::LockGuard lock(mutex_);
    return !exclude_windows_.empty() || !additional_windows_.empty();
}

std::vector<long> WindowExcludeInfo::GetExcludeWindows() const {
    vrl::LockGuard lock(mutex_);
    return exclude_windows_;
}

std::vector<long> WindowExcludeInfo::GetAddtionExcludeWindows() const {
    vrl::LockGuard lock(mutex_);
    return additional_windows_;
}

std::vector<int> WindowExcludeInfo::GetExcludePIDs() const {
    vrl::LockGuard lock(mutex_);
    return exclude_pids_;
}

bool WindowExcludeInfo::IsNeedProcessAlpha(long window) const {
    vrl::LockGuard lock(mutex_);
    return Contains(alpha_windows_, window);
}

// False means the window was already in one of the two lists, not that an error occurred.
bool WindowExcludeInfo::AddAddtionalExcludeWindow(long window) {
    vrl::LockGuard lock(mutex_);
    if (IsListedLocked(window)) return false;
    additional_windows_.push_back(window);
    return true;
}

// Adds the active window when it belongs to this process and is not listed yet. The id is returned
// only when newly added; 0 covers no active window, another process's window and one already
// known.
uint32_t WindowExcludeInfo::FilterForegroundWindow() {
    // Asked without the lock: the window system may be slow to answer.
    auto platform = DesktopPlatform::Get();
    const long active = platform ? platform->GetActiveWindow() : 0;
    // Also covers a missing platform, which yields 0 above, so the pointer can be used below.
    if (active == 0) return 0;
    PlatformWindow w;
    if (!platform->GetWindow(active, &w) || w.pid != static_cast<int>(getpid())) return 0;
    {
        // Check and insertion share one lock, so two threads cannot both add the same window.
        vrl::LockGuard lock(mutex_);
        if (IsListedLocked(active)) return 0;
        additional_windows_.push_back(active);
    }
    VRL_LOGI("add extra window - this: %p, window: %p", static_cast<void*>(this), reinterpret_cast<void*>(active));
    return static_cast<uint32_t>(active);
}

// Unlike the overload that returns a vector, this one joins both lists and keeps only windows now
// on screen. With 10 and 11 excluded, 12 additional and 11 hidden, out becomes 10, 12.
void WindowExcludeInfo::GetExcludeWindows(std::vector<long>& out) const {
    out.clear();
    std::vector<long> listed;
    {
        // The lists are copied so that the slow per-window queries below run without the lock.
        vrl::LockGuard lock(mutex_);
        listed = exclude_windows_;
        listed.insert(listed.end(), additional_windows_.begin(), additional_windows_.end());
    }
    for (long window : listed)
        if (CheckExcludeWindow(window)) out.push_back(window);
}

bool WindowExcludeInfo::CheckExcludeWindow(long window) const {
    PlatformWindow info;
    return QueryWindow(window, &info) && info.on_screen;
}

// Builds the region from the explicitly excluded windows only, as it uses the overload without
// arguments. Windows with empty bounds add nothing, and false means the region is empty.
bool WindowExcludeInfo::GetExcludeWindowsRegion(float scale, DesktopRegion& region) const {
    region.Clear();
    for (long window : GetExcludeWindows()) {
        const DesktopRect bounds = GetExcludedWindowPixelBounds(static_cast<uint32_t>(window), scale);
        if (!bounds.is_empty()) region.AddRect(bounds);
    }
    return !region.is_empty();
}

/*
 * Holds what excluders share whatever the platform: creation, replacing the excluded list, the
 * cursor and recent-event checks, and statistics. The pass itself, Grab, is left to a subclass,
 * which shares the protected lists and counters with the code below. AddGrabStat gathers figures
 * per window while the session runs, and the destructor writes them to the log together with the
 * counters.
 */
#include "OXKit/ScreenRecorder/screen/WindowExcluder.h"

#include <algorithm>

#include "OXKit/ScreenRecorder/screen/MouseMonitor.h"
#include "OXKit/ScreenRecorder/screen/WindowListUtils.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLLogText.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

// Half the side of the square around the cursor that counts as "on" a window.
constexpr int32_t kCursorReach = 32;

}  // namespace

// Feeds only the log lines of the constructor and destructor; no lifetime depends on it.
std::atomic<int32_t> WindowExcluderBase::ref_count_{0};

std::shared_ptr<WindowExcluderBase> WindowExcluderBase::Create(bool enable) {
    if (!enable) return nullptr;
    return CreateX11WindowExcluder();
}

WindowExcluderBase::WindowExcluderBase() {
    VRL_LOGI("this: %p, ref_count: %d", static_cast<void*>(this), ++ref_count_);
}

WindowExcluderBase::~WindowExcluderBase() {
    // frame_count_ starts at 1, not 0, so the average below has a divisor even when no frame was
    // counted.
    const uint64_t total = full_duration_ + partial_duration_;
    VRL_LOGI("[StatInfo] - this: %p, mode: %d, full: %d, partial: %d,  total frame: %lld, full duration: %lld, "
             "partial duration: %lld, total duration: %lld, average duration: %lld",
             static_cast<void*>(this), 0, static_cast<int>(full_count_), static_cast<int>(partial_count_),
             static_cast<long long>(frame_count_), static_cast<long long>(full_duration_),
             static_cast<long long>(partial_duration_), static_cast<long long>(total),
             static_cast<long long>(total / frame_count_));
    VRL_LOGI("[StatInfo] - this: %p, max exclude duration: %lld, count: (%d, %d, %d, %d, %d)",
             static_cast<void*>(this), static_cast<long long>(max_duration_), static_cast<int>(reason_counts_[0]),
             static_cast<int>(reason_counts_[1]), static_cast<int>(reason_counts_[2]),
             static_cast<int>(reason_counts_[3]), static_cast<int>(reason_counts_[4]));
    std::string windows;
    // AddGrabStat fills the duration and count maps together, so a window found here has its count
    // too. Averages drop the fraction: patches of 12 and 5 ms give 17 / 2 = 8.
    for (const auto& entry : window_grab_durations_) {
        const long window = entry.first;
        const uint64_t count = window_grab_counts_[window];
        windows += "( window: " + std::to_string(window) + ", pid: " + std::to_string(window_pids_[window]) +
                   ", title: " + VRLLogText::escape(window_titles_[window]) +
                   ", owner: " + VRLLogText::escape(window_owners_[window]) +
                   ", duration: " + std::to_string(entry.second) +
                   ", average duration: " + std::to_string(count > 0 ? entry.second / count : 0) + "), ";
    }
    VRL_LOGI("[StatInfo] - this: %p, %s", static_cast<void*>(this), windows.c_str());
    VRL_LOGI("this: %p, ref_count: %d", static_cast<void*>(this), --ref_count_);
}

// With the cursor at (100, 100) the square runs from 68 to 132 on both axes, so a window whose
// left edge is at 120 counts although the cursor is outside it. A miss leaves the time of the last
// hit as it was.
bool WindowExcluderBase::IsCursorOnExcludeWindows(const DesktopVector& cursor) {
    const DesktopRect square = DesktopRect::MakeXYWH(cursor.x() - kCursorReach, cursor.y() - kCursorReach,
                                                     2 * kCursorReach, 2 * kCursorReach);
    for (long window : exclude_windows_now_) {
        DesktopRect bounds = GetWindowBounds(static_cast<uint32_t>(window));
        bounds.IntersectWith(square);
        if (bounds.is_empty()) continue;
        cursor_on_exclude_time_ = static_cast<uint64_t>(vrl::KitClock::wallMs());
        return true;
    }
    return false;
}

// Title, pid and path are looked up only on a window's first patch, which spares later frames the
// queries; a title that changes afterwards is not picked up.
void WindowExcluderBase::AddGrabStat(long window, uint64_t duration_ms) {
    auto known = window_grab_durations_.find(window);
    if (known != window_grab_durations_.end()) {
        known->second += duration_ms;
        ++window_grab_counts_[window];
        return;
    }
    window_grab_durations_[window] = duration_ms;
    window_grab_counts_[window] = 1;
    const uint32_t id = static_cast<uint32_t>(window);
    const int pid = GetWindowOwnerPid(id);
    window_titles_[window] = GetWindowTitle(id);
    window_pids_[window] = pid;
    window_owners_[window] = GetProcessPath(pid);
}

// Stops at the first window that cannot be added. Those before it stay listed, and the old list is
// gone either way.
bool WindowExcluderBase::SetExcludeWindows(const std::vector<long>& windows, const std::vector<bool>& alpha) {
    ClearExcludeWindows();
    bool ok = true;
    for (size_t i = 0; i < windows.size() && ok; ++i) {
        // A shorter flag list must not be read past its end.
        ok = AddExcludeWindow(windows[i], i < alpha.size() && alpha[i]);
    }
    return ok;
}

// An event at 1000 is recent up to 1160 and no longer at 1161. Zero from both monitors counts as
// no event.
bool WindowExcluderBase::HasRecentOwnWindowEvent(int64_t now_ms) {
    const uint64_t t = std::max(MouseMonitor::Get()->GetEventTimestamp(), WindowsMonitor::Get()->GetEventTimestamp());
    if (t == 0) return false;
    const int64_t event_ms = static_cast<int64_t>(t);
    return now_ms <= event_ms || now_ms - event_ms <= kRecentOwnEventMs;
}

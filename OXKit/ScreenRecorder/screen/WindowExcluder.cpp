#include "OXKit/ScreenRecorder/screen/WindowExcluder.h"

#include <algorithm>

#include "OXKit/ScreenRecorder/screen/MouseMonitor.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

std::atomic<int32_t> WindowExcluderBase::ref_count_{0};

std::shared_ptr<WindowExcluderBase> WindowExcluderBase::Create(bool enable) {
    if (!enable) return nullptr;
    return CreateX11WindowExcluder();
}

WindowExcluderBase::WindowExcluderBase() {
    VRL_LOGI("this: %p, ref_count: %d", static_cast<void*>(this), ++ref_count_);
}

WindowExcluderBase::~WindowExcluderBase() {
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
    VRL_LOGI("this: %p, ref_count: %d", static_cast<void*>(this), --ref_count_);
}

bool WindowExcluderBase::SetExcludeWindows(const std::vector<long>& windows, const std::vector<bool>& alpha) {
    ClearExcludeWindows();
    bool ok = true;
    for (size_t i = 0; i < windows.size() && ok; ++i) {
        // A shorter flag list must not be read past its end.
        ok = AddExcludeWindow(windows[i], i < alpha.size() && alpha[i]);
    }
    return ok;
}

bool WindowExcluderBase::HasRecentOwnWindowEvent(int64_t now_ms) {
    const uint64_t t = std::max(MouseMonitor::Get()->GetEventTimestamp(), WindowsMonitor::Get()->GetEventTimestamp());
    if (t == 0) return false;
    const int64_t event_ms = static_cast<int64_t>(t);
    return now_ms <= event_ms || now_ms - event_ms <= kRecentOwnEventMs;
}

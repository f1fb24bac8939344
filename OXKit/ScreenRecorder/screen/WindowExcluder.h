#pragma once
// A capture session's window excluder: once per frame it works out what
// the screen would show without the excluded windows and returns that as
// patches for the video processor. The lists themselves live in the
// process-wide WindowExcludeInfo.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "OXKit/ScreenRecorder/screen/DesktopGeometry.h"
#include "OXKit/ScreenRecorder/screen/ScreenSource.h"
#include "OXKit/ScreenRecorder/screen/WindowExcludeInfo.h"
#include "OXKit/ScreenRecorder/screen/WindowMergeInfo.h"
#include "OXKit/ScreenRecorder/screen/WindowsMonitor.h"

class WindowExcluderBase : public WindowsMonitor::Observer {
public:
    enum Type { kTypeNull = 1, kTypeX11 = 4 };
    // The platform excluder when `enable`, else none (exclusion off).
    static std::shared_ptr<WindowExcluderBase> Create(bool enable);
    static WindowExcludeInfo* GetWindowExcludeInfo() { return WindowExcludeInfo::Instance(); }

    ~WindowExcluderBase() override;
    // Exclusion reads the monitors' timestamps instead.
    void OnEvent(int, long) override {}
    virtual int GetType() const = 0;
    virtual bool IsNeedMergeExtra() { return GetWindowExcludeInfo()->HasExcludeWindows(); }
    // Replaces the list; a window without a flag counts as not alpha.
    virtual bool SetExcludeWindows(const std::vector<long>& windows, const std::vector<bool>& alpha);
    virtual bool AddExcludeWindow(long window, bool alpha) {
        return GetWindowExcludeInfo()->AddExcludeWindow(window, alpha);
    }
    virtual bool RemoveExcludeWindow(long window) { return GetWindowExcludeInfo()->RemoveExcludeWindow(window); }
    virtual bool ClearExcludeWindows() { return GetWindowExcludeInfo()->ClearExcludeWindows(); }
    virtual void BeginFullScreenExclude(long window) { GetWindowExcludeInfo()->BeginFullScreenExclude(window); }
    virtual void EndFullScreenExclude(long window) { GetWindowExcludeInfo()->EndFullScreenExclude(window); }
    // One exclusion pass over the source's display; `cursor` in points.
    virtual bool Grab(const std::shared_ptr<ScreenSource>& source, const DesktopVector& cursor,
                      WindowMergeInfo& info) = 0;

    uint32_t full_count() const { return full_count_; }
    uint32_t partial_count() const { return partial_count_; }

    // Whether the cursor (points) lies within the 64x64 square around it of
    // a window the current pass excludes; records when it last did.
    bool IsCursorOnExcludeWindows(const DesktopVector& cursor);
    uint64_t cursor_on_exclude_time() const { return cursor_on_exclude_time_; }
    // Counts one patch attempt of `window` taking `duration_ms`; the first
    // one also records the window's title, owner pid and owner path, which
    // the destructor's statistics line names.
    void AddGrabStat(long window, uint64_t duration_ms);

    // Reason 1: one of the application's own windows was touched, moved or
    // changed within this long (or the event is dated ahead).
    static constexpr int64_t kRecentOwnEventMs = 160;
    // Whether the later of the two monitors' events is that recent at `now_ms`.
    static bool HasRecentOwnWindowEvent(int64_t now_ms);

protected:
    WindowExcluderBase();

    std::vector<long> last_exclude_windows_;
    std::vector<long> exclude_windows_now_;
    uint32_t full_count_ = 0;
    uint32_t partial_count_ = 0;
    uint64_t frame_count_ = 1;
    uint64_t full_duration_ = 0;
    uint64_t partial_duration_ = 0;
    uint64_t max_duration_ = 0;
    uint32_t reason_counts_[5] = {0, 0, 0, 0, 0};
    uint64_t cursor_on_exclude_time_ = 0;
    // Per-window patch statistics; only the owning session's capture thread
    // and the destructor touch them.
    std::unordered_map<long, uint64_t> window_grab_counts_;
    std::unordered_map<long, uint64_t> window_grab_durations_;
    std::map<long, int> window_pids_;
    std::map<long, std::string> window_titles_;
    std::map<long, std::string> window_owners_;

private:
    static std::atomic<int32_t> ref_count_;
};

// The X11 excluder; defined by the Linux layer. Null without an X server.
std::shared_ptr<WindowExcluderBase> CreateX11WindowExcluder();

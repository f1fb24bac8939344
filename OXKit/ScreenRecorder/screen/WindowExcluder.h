#pragma once
// A capture session's window excluder: once per frame it works out what
// the screen would show without the excluded windows and returns that as
// patches for the video processor. The lists themselves live in the
// process-wide WindowExcludeInfo.

#include <atomic>
#include <cstdint>
#include <memory>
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

private:
    static std::atomic<int32_t> ref_count_;
};

// The X11 excluder; defined by the Linux layer. Null without an X server.
std::shared_ptr<WindowExcluderBase> CreateX11WindowExcluder();

#pragma once
// Keeps the region of the screen that changed since the last captured frame.
// The change notices may come from another thread than the capture, so the
// region has its own lock; the grid size and the most recent size belong to
// the capture thread alone.

#include <atomic>

#include "OXKit/ScreenRecorder/screen/DesktopRegion.h"
#include "VRLSdwan/Utils/VRLMutex.h"

class ScreenCapturerHelper {
public:
    ScreenCapturerHelper() = default;
    ScreenCapturerHelper(const ScreenCapturerHelper&) = delete;
    ScreenCapturerHelper& operator=(const ScreenCapturerHelper&) = delete;

    void InvalidateRegion(const DesktopRegion& region);
    void InvalidateScreen(const DesktopSize& size);
    void ClearInvalidRegion();
    // Hands the accumulated region over and leaves none behind.
    void TakeInvalidRegion(DesktopRegion* out);
    void SetLogGridSize(int log_grid_size) { log_grid_size_ = log_grid_size; }
    const DesktopSize& size_most_recent() const { return size_most_recent_; }
    void set_size_most_recent(const DesktopSize& size) { size_most_recent_ = size; }

    // Every rectangle snapped outward to multiples of 2^log_grid_size.
    static void ExpandToGrid(const DesktopRegion& region, int log_grid_size, DesktopRegion* out);

private:
    vrl::Mutex mutex_;
    DesktopRegion invalid_region_ VRL_GUARDED_BY(mutex_);
    DesktopSize size_most_recent_;
    int log_grid_size_ = 0;
};

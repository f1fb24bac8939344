/*
 * Change notices are merged into one region under the lock, and the capture takes the whole of it
 * in a single swap. Grid snapping then works on the taken copy, outside the lock. When a grid is
 * set, the most recent size must be set before TakeInvalidRegion, because the result is clipped to
 * it.
 */
#include "OXKit/ScreenRecorder/screen/ScreenCapturerHelper.h"

#include "VRLSdwan/Utils/OXAssert.h"

void ScreenCapturerHelper::InvalidateRegion(const DesktopRegion& region) {
    vrl::LockGuard lock(mutex_);
    invalid_region_.AddRegion(region);
}

void ScreenCapturerHelper::InvalidateScreen(const DesktopSize& size) {
    vrl::LockGuard lock(mutex_);
    invalid_region_.AddRect(DesktopRect::MakeSize(size));
}

void ScreenCapturerHelper::ClearInvalidRegion() {
    vrl::LockGuard lock(mutex_);
    invalid_region_.Clear();
}

void ScreenCapturerHelper::TakeInvalidRegion(DesktopRegion* out) {
    // The swap below puts the old content of `out` into invalid_region_, so anything left in it
    // would count as changed next time.
    out->Clear();
    {
        vrl::LockGuard lock(mutex_);
        out->Swap(&invalid_region_);
    }
    if (log_grid_size_ > 0) {
        DesktopRegion expanded;
        ExpandToGrid(*out, log_grid_size_, &expanded);
        out->Swap(&expanded);
        // Snapping can pass the screen edge: with a grid of 16, a bottom of 1080 becomes 1088 and
        // is cut back here.
        out->IntersectWith(DesktopRect::MakeSize(size_most_recent_));
    }
}

void ScreenCapturerHelper::ExpandToGrid(const DesktopRegion& region, int log_grid_size, DesktopRegion* out) {
    OX_ASSERT(log_grid_size >= 1);
    out->Clear();
    // Where the assertion does not stop the program, the region is passed on unsnapped, and a
    // negative shift count is never reached.
    if (log_grid_size < 1) {
        out->AddRegion(region);
        return;
    }
    const int32_t grid = 1 << log_grid_size;
    // A negated power of two has its low bits clear, so the AND rounds down. For 16, left 5
    // becomes 0 and -3 becomes -16; right 17 becomes 32, while 32 stays 32.
    const int32_t mask = -grid;
    for (DesktopRegion::Iterator it(region); !it.IsAtEnd(); it.Advance()) {
        const DesktopRect& r = it.rect();
        out->AddRect(DesktopRect::MakeLTRB(r.left() & mask, r.top() & mask, (r.right() + grid - 1) & mask,
                                           (r.bottom() + grid - 1) & mask));
    }
}

#pragma once
// Whether another application may be dragging a window right now, judged
// from the cursor the capture passes see: a cursor that moved since the
// last look counts when the left button is down; a cursor that stayed put
// counts for a short while after it last moved. The window system tells no
// process when another's window moves, so exclusion recomposes fully then.

#include <cstdint>
#include <limits>

#include "OXKit/ScreenRecorder/screen/DesktopGeometry.h"

class CursorMotionTracker {
public:
    // A still cursor counts as moving this long after it last moved.
    static constexpr int64_t kRecentMoveMs = 200;

    // One look at the cursor at `now_ms`. The remembered cursor changes
    // only here.
    bool MaybeMoving(const DesktopVector& cursor, int64_t now_ms, bool left_button_down) {
        if (looked_ && cursor.equals(last_cursor_)) return moved_at_ms_ != kNever && now_ms - moved_at_ms_ <= kRecentMoveMs;
        // The first look sees where the cursor is, not that it moved.
        if (looked_) moved_at_ms_ = now_ms;
        looked_ = true;
        last_cursor_ = cursor;
        return left_button_down;
    }
    const DesktopVector& last_cursor() const { return last_cursor_; }

private:
    static constexpr int64_t kNever = std::numeric_limits<int64_t>::min();
    bool looked_ = false;
    DesktopVector last_cursor_{0, 0};
    int64_t moved_at_ms_ = kNever;
};

#pragma once
// A view of another frame with the cursor painted into its pixels. It saves
// exactly the pixels under the cursor so that they can be restored; its
// destruction always leaves the underlying pixels without the cursor.

#include <memory>

#include "OXKit/ScreenRecorder/screen/DesktopFrame.h"
#include "OXKit/ScreenRecorder/screen/MouseCursor.h"

class DesktopFrameWithCursor : public DesktopFrame {
public:
    // Adopts `frame` and paints `cursor` with its hotspot at `position`
    // (frame pixels). The updated region gets the old and new cursor
    // rectangles when they differ, the new one alone when `cursor_changed`.
    DesktopFrameWithCursor(std::unique_ptr<DesktopFrame> frame, const MouseCursor& cursor,
                           const DesktopVector& position, const DesktopRect& previous_cursor_rect,
                           bool cursor_changed);
    explicit DesktopFrameWithCursor(std::unique_ptr<DesktopFrame> frame);
    ~DesktopFrameWithCursor() override;

    void DrawCursor();
    void Restore();
    const DesktopRect& cursor_rectForTesting() const { return cursor_rect_; }
    bool drawn() const { return drawn_; }

private:
    std::unique_ptr<DesktopFrame> original_frame_;
    DesktopVector restore_position_;
    std::unique_ptr<BasicDesktopFrame> restore_frame_;
    std::unique_ptr<BasicDesktopFrame> cursor_frame_;
    DesktopRect cursor_rect_;
    bool drawn_ = false;
};

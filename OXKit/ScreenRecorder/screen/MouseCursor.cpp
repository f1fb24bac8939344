/*
 * Builds cursors that own their image and duplicates them; the caller of CopyOf owns the returned
 * pointer.
 */
#include "OXKit/ScreenRecorder/screen/MouseCursor.h"

#include "VRLSdwan/Utils/OXAssert.h"

MouseCursor::MouseCursor(DesktopFrame* image, const DesktopVector& hotspot) : image_(image), hotspot_(hotspot) {
    if (!image_) return;
    // The upper bounds are inclusive: a hotspot one past the last column passes.
    OX_ASSERT(0 <= hotspot_.x() && hotspot_.x() <= image_->size().width());
    OX_ASSERT(0 <= hotspot_.y() && hotspot_.y() <= image_->size().height());
}

MouseCursor* MouseCursor::CopyOf(const MouseCursor& cursor) {
    if (!cursor.image()) return new MouseCursor();
    return new MouseCursor(BasicDesktopFrame::CopyOf(*cursor.image()).release(), cursor.hotspot());
}

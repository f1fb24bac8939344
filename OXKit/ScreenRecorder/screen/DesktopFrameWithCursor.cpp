/*
 * Paints a cursor straight into the pixels of an adopted frame and can take it out and put it
 * back. The constructor clips the cursor to the frame, records the changed areas, saves the
 * background, blends, then saves the blended result. Restore and DrawCursor afterwards just paste
 * one of those two saved patches at the same position, and drawn_ tells which one is showing.
 */
#include "OXKit/ScreenRecorder/screen/DesktopFrameWithCursor.h"

#include "OXKit/ScreenRecorder/screen/ImageUtils.h"

// The base is initialised before original_frame_ takes the pointer, so `frame` is still valid when
// its size, stride and data are read. Without a cursor there are no saved patches, and Restore
// does nothing.
DesktopFrameWithCursor::DesktopFrameWithCursor(std::unique_ptr<DesktopFrame> frame)
    : DesktopFrame(frame->size(), frame->stride(), frame->data()), original_frame_(std::move(frame)) {
    MoveFrameInfoFrom(original_frame_.get());
}

DesktopFrameWithCursor::DesktopFrameWithCursor(std::unique_ptr<DesktopFrame> frame, const MouseCursor& cursor,
                                               const DesktopVector& position, const DesktopRect& previous_cursor_rect,
                                               bool cursor_changed)
    : DesktopFrame(frame->size(), frame->stride(), frame->data()), original_frame_(std::move(frame)) {
    MoveFrameInfoFrom(original_frame_.get());
    const DesktopFrame* image = cursor.image();
    if (image) {
        cursor_rect_ = DesktopRect::MakeSize(image->size());
        cursor_rect_.Translate(position.subtract(cursor.hotspot()));
    }
    // Clipping loses how far the cursor hangs over the top or left edge, so the corner is kept.
    // Hotspot (10,10) at position (5,5) gives (-5,-5); after clipping to (0,0), blending starts at
    // (5,5) in the cursor image.
    const DesktopVector unclipped = cursor_rect_.top_left();
    cursor_rect_.IntersectWith(DesktopRect::MakeSize(size()));

    // Done before the early return below, so a cursor that vanished or left the frame still marks
    // its old place as changed.
    if (!previous_cursor_rect.equals(cursor_rect_)) {
        mutable_updated_region()->AddRect(cursor_rect_);
        mutable_updated_region()->AddRect(previous_cursor_rect);
    } else if (cursor_changed) {
        mutable_updated_region()->AddRect(cursor_rect_);
    }
    if (cursor_rect_.is_empty() || !image) return;

    restore_position_ = cursor_rect_.top_left();
    // Must be saved before AlphaBlend overwrites these pixels.
    restore_frame_ = std::make_unique<BasicDesktopFrame>(cursor_rect_.size());
    restore_frame_->CopyPixelsFrom(*this, restore_position_, DesktopRect::MakeSize(restore_frame_->size()));

    const DesktopVector image_origin = cursor_rect_.top_left().subtract(unclipped);
    const OXVideoSize blend_size{cursor_rect_.width(), cursor_rect_.height()};
    ImageUtils::AlphaBlend(GetFrameDataAtPos(cursor_rect_.top_left()), stride(),
                           image->GetFrameDataAtPos(image_origin), image->stride(), blend_size);
    cursor_frame_ = std::make_unique<BasicDesktopFrame>(cursor_rect_.size());
    cursor_frame_->CopyPixelsFrom(*this, restore_position_, DesktopRect::MakeSize(cursor_frame_->size()));
    drawn_ = true;
}

// The body runs before members are destroyed, so original_frame_ still holds the pixels being
// restored.
DesktopFrameWithCursor::~DesktopFrameWithCursor() { Restore(); }

// Pastes the pixels blended at construction; nothing is blended again, so background changes made
// since then are overwritten.
void DesktopFrameWithCursor::DrawCursor() {
    if (!cursor_frame_) return;
    CopyPixelsFrom(*cursor_frame_, DesktopVector(), DesktopRect::MakeOriginSize(restore_position_, cursor_frame_->size()));
    drawn_ = true;
}

void DesktopFrameWithCursor::Restore() {
    if (!drawn_ || !restore_frame_) return;
    CopyPixelsFrom(*restore_frame_, DesktopVector(), DesktopRect::MakeOriginSize(restore_position_, restore_frame_->size()));
    drawn_ = false;
}

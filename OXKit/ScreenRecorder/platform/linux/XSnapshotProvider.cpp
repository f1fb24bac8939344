/*
 * Refreshes one cached shared-memory frame per display and hands out shares of it, holding the
 * mutex through the whole grab. If shared memory cannot be had, the call returns a plain image of
 * the whole area that is not cached, so the next call tries shared memory again.
 */
#include "OXKit/ScreenRecorder/platform/linux/XSnapshotProvider.h"

#include "OXKit/ScreenRecorder/platform/linux/DesktopFrameXShm.h"

std::unique_ptr<SharedDesktopFrame> XSnapshotProvider::TakeLatestFrameForDisplay(int64_t display_id,
                                                                                 const DesktopRect& root_area,
                                                                                 int32_t top, int32_t bottom) {
    vrl::LockGuard lock(mutex_);
    auto& stored = frames_[display_id];
    // A stored frame of another size, or one still read by a holder of a
    // share, is not written into.
    if (stored && (stored->size() != root_area.size() || !stored->IsSoleOwner())) stored.reset();
    if (!stored) {
        auto shm = DesktopFrameXShm::Create(x_, root_area.size());
        if (shm) {
            stored = SharedDesktopFrame::Wrap(std::move(shm));
            // A new frame has no earlier rows to keep, so all are read: a request for rows 100 to
            // 200 of a 1080-row display becomes 0 to 1080.
            top = 0;
            bottom = root_area.height();
        }
    }
    if (stored && stored->buffer_type() == DesktopFrame::kBufferXShm) {
        auto* shm = static_cast<DesktopFrameXShm*>(stored->GetUnderlyingFrame());
        if (!shm->GrabRows(root_area.top_left(), top, bottom)) {
            // Dropping the frame makes the next call start from a new one and read every row.
            stored.reset();
            return nullptr;
        }
        return stored->Share();
    }
    stored.reset();
    auto image = DesktopFrameXImage::Create(x_, x_.root(), root_area);
    if (!image) return nullptr;
    return SharedDesktopFrame::Wrap(std::move(image));
}

void XSnapshotProvider::Release() {
    vrl::LockGuard lock(mutex_);
    frames_.clear();
}

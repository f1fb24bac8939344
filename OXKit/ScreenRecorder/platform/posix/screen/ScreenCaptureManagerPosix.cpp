/*
 * Keeps one capturer alive for as long as users hold it. The mutex covers creation too, so two
 * first users cannot both open the screen.
 */
#include "OXKit/ScreenRecorder/platform/posix/screen/ScreenCaptureManagerPosix.h"

vrl::Mutex ScreenCaptureManagerPosix::mutex_;
std::shared_ptr<ScreenCaptureFFmpeg> ScreenCaptureManagerPosix::screen_capturer_;

namespace {
// The caller's reference and the manager's.
constexpr long kOnlyCallerAndManager = 2;
}  // namespace

std::shared_ptr<ScreenCaptureFFmpeg> ScreenCaptureManagerPosix::Get(std::unique_ptr<ScreenSourcePosix>& source) {
    if (!source) return nullptr;
    vrl::LockGuard lock(mutex_);
    if (!screen_capturer_) {
        auto capturer = std::make_shared<ScreenCaptureFFmpeg>();
        if (!capturer->Create(source)) return nullptr;
        screen_capturer_ = capturer;
    }
    // Each user's source gets the size, not just the one the capturer was created with.
    source->origin_size_ = screen_capturer_->GetSize();
    return screen_capturer_;
}

void ScreenCaptureManagerPosix::Release(std::shared_ptr<ScreenCaptureFFmpeg>& capturer,
                                        std::unique_ptr<ScreenSourcePosix>& source) {
    if (!capturer || !source) return;
    vrl::LockGuard lock(mutex_);
    // A count above two means another user still holds the capturer, so only this caller's
    // reference goes.
    if (capturer == screen_capturer_ && capturer.use_count() <= kOnlyCallerAndManager) screen_capturer_.reset();
    capturer.reset();
}

/*
 * Grab asks the capturer for a frame, OnCaptureResult stores the outcome before CaptureFrame
 * returns, and HandOut gives the session a view of the stored frame. mutex_ serialises the
 * capturer and the stored state, while handed_mutex_ guards only the record of which frame each
 * source saw last; where both are needed, mutex_ is taken first. Create has to succeed before Grab
 * can work, and after Destroy it has to be called again.
 */
#include "OXKit/ScreenRecorder/screen/ScreenCapturePlatform.h"

#include "OXKit/ScreenRecorder/screen/ScreenSource.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

ScreenCapturePlatform::ScreenCapturePlatform() { VRL_LOGI("this: %p", static_cast<void*>(this)); }

ScreenCapturePlatform::~ScreenCapturePlatform() {
    Destroy();
    VRL_LOGI("this: %p", static_cast<void*>(this));
}

bool ScreenCapturePlatform::IsCreated() {
    vrl::LockGuard lock(mutex_);
    return capturer_ != nullptr;
}

bool ScreenCapturePlatform::IsError() {
    vrl::LockGuard lock(mutex_);
    return false;
}

bool ScreenCapturePlatform::Create(std::shared_ptr<ScreenSource>& source) {
    vrl::LockGuard lock(mutex_);
    if (!source) return false;
    VRL_LOGI("source - %s", source->to_string().c_str());
    const DesktopCaptureOptions options;
    std::unique_ptr<DesktopCapturer> capturer;
    bool selected = false;
    if (source->IsWindowMode()) {
        capturer = DesktopCapturer::CreateWindowCapturer(options);
        // A null capturer counts as a failed selection. Nothing in this object has changed by
        // then, so an earlier capturer stays in use after a failure.
        selected = capturer && capturer->SelectSource(source->window_id_);
    } else {
        capturer = DesktopCapturer::CreateScreenCapturer(options);
        selected = capturer && capturer->SelectSource(source->screen_id_);
    }
    if (!selected) {
        VRL_LOGE("SelectSource failed");
        return false;
    }
    std::unique_ptr<DesktopCapturer> previous = std::move(capturer_);
    capturer_ = std::move(capturer);
    // The capturer keeps reporting to this object, which owns it and destroys it in Destroy, also
    // from the destructor. The previous one is let go only after the new one has started.
    capturer_->Start(this);
    previous.reset();
    return true;
}

bool ScreenCapturePlatform::ServesNamedDisplay() {
    vrl::LockGuard lock(mutex_);
    return capturer_ && capturer_->ServesNamedDisplay();
}

void ScreenCapturePlatform::Destroy() {
    vrl::LockGuard lock(mutex_);
    capturer_.reset();
    VRL_LOGI("[StatInfo] - this: %p, captured: %d, reused: %d, error: %d", static_cast<void*>(this), captured_,
             reused_, errors_);
    // last_sequence_ is left out of this reset and keeps counting. As handed_ is emptied, each
    // source starts again from 0 and its next new frame counts as updated.
    last_result_ = DesktopCapturer::Result::SUCCESS;
    last_frame_.reset();
    {
        vrl::LockGuard handed(handed_mutex_);
        handed_.clear();
    }
    captured_ = reused_ = errors_ = 0;
}

void ScreenCapturePlatform::ForgetSource(const ScreenSource* source) {
    vrl::LockGuard lock(handed_mutex_);
    handed_.erase(source);
}

void ScreenCapturePlatform::OnCaptureResult(DesktopCapturer::Result result, std::unique_ptr<DesktopFrame> frame) {
    // Stored even when no frame comes, since Grab decides by it. A SUCCESS without a frame leaves
    // the old picture and its sequence number in place.
    last_result_ = result;
    if (result == DesktopCapturer::Result::SUCCESS && frame) {
        if (dynamic_cast<SharedDesktopFrame*>(frame.get()) != nullptr) {
            // The frame is already of the shared kind, so ownership moves over without a second
            // wrapper; the dynamic_cast above makes the static_cast valid.
            last_frame_ = std::shared_ptr<SharedDesktopFrame>(static_cast<SharedDesktopFrame*>(frame.release()));
        } else {
            last_frame_ = SharedDesktopFrame::Wrap(std::move(frame));
        }
        // The first frame gets number 1, which leaves 0 to mean that a source has been handed
        // nothing yet.
        ++last_sequence_;
    }
}

bool ScreenCapturePlatform::HandOut(std::shared_ptr<ScreenSource>& source, std::shared_ptr<DesktopFrame>& frame,
                                    bool& updated) {
    if (!last_frame_) {
        VRL_LOGW("invalid buffered frame - this: %p", static_cast<void*>(this));
        return false;
    }
    vrl::LockGuard handed(handed_mutex_);
    // Inserts 0 for a source not met before. With last_sequence_ at 5, a source that saw 5 gets
    // updated = false and one that saw 4 gets true.
    uint64_t& seen = handed_[source.get()];
    updated = seen != last_sequence_;
    if (updated)
        ++captured_;
    else
        ++reused_;
    seen = last_sequence_;
    frame = last_frame_->Share();
    if (!frame) {
        VRL_LOGW("invalid buffered frame - this: %p", static_cast<void*>(this));
        return false;
    }
    // The stamp is the time of the hand-out, so a reused picture gets a fresh one too, and the
    // source's ts_ carries the same value.
    const int64_t now = vrl::KitClock::steadyMs();
    frame->set_capture_time_ms(now);
    source->ts_ = static_cast<uint64_t>(now);
    return true;
}

bool ScreenCapturePlatform::Grab(std::shared_ptr<ScreenSource>& source, std::shared_ptr<DesktopFrame>& frame,
                                 bool& updated) {
    // Cleared first so that the failure returns in this function leave an empty frame and updated
    // = false.
    frame.reset();
    updated = false;
    if (!source) {
        VRL_LOGE("invalid screen source - this: %p", static_cast<void*>(this));
        return false;
    }
    vrl::LockGuard lock(mutex_);
    if (!capturer_) {
        VRL_LOGE("invalid state - this: %p, capturer: %p", static_cast<void*>(this), static_cast<void*>(nullptr));
        return false;
    }
    // A window that is merely off screen re-delivers its last frame; one that
    // is gone goes to the capturer, which reports it, instead of showing a
    // stale picture for ever.
    if (source->IsForegroundWindow() || !source->WindowExists()) {
        // The callback runs inside this call while mutex_ is held, so it must not lock mutex_
        // itself.
        capturer_->CaptureFrame(source);
        switch (last_result_) {
            case DesktopCapturer::Result::SUCCESS:
            // HandOut then answers with the stored frame, or fails if there has been none.
            case DesktopCapturer::Result::NO_CHANGE:
                break;
            default:
                // An error fails the grab even if an older picture is stored; that picture stays
                // for a later grab.
                ++errors_;
                VRL_LOGE("invalid result - this: %p, last result: %d", static_cast<void*>(this),
                         static_cast<int>(last_result_));
                return false;
        }
    }
    return HandOut(source, frame, updated);
}

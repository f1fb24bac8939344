/*
 * Get and Release meet in the registry under one static lock, and shared_ptr counts decide when a
 * capturer leaves it. Get reuses a kept capturer while that still serves the named display;
 * otherwise it builds one and records it only after Create succeeded, so a failed Create adds no
 * entry. Release gives a session's reference back and also takes the registry's own when no other
 * session seems to hold the capturer.
 */
#include "OXKit/ScreenRecorder/screen/ScreenCaptureManager.h"

#include "OXKit/ScreenRecorder/screen/ScreenCapturePlatform.h"
#include "OXKit/ScreenRecorder/screen/ScreenSource.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLLogText.h"

namespace {
// The registry's reference, the caller's and at least one more session's.
constexpr long kSharedUseCount = 3;
}  // namespace

vrl::Mutex ScreenCaptureManager::mutex_;
std::shared_ptr<ScreenCaptureBase> ScreenCaptureManager::screen_capturer_;
// -1 is also the id of the whole desktop, so it cannot by itself mean "no entry"; Get tests
// screen_capturer_ before it compares ids.
long ScreenCaptureManager::screen_source_id_ = -1;
std::map<long, std::shared_ptr<ScreenCaptureBase>> ScreenCaptureManager::windows_capturer_;

std::shared_ptr<ScreenCaptureBase> ScreenCaptureManager::Get(ScreenCaptureType, std::shared_ptr<ScreenSource>& source) {
    if (!source) return nullptr;
    // A dropped capturer that nothing else holds closes after the lock.
    std::shared_ptr<ScreenCaptureBase> dropped;
    // Held through Create as well, so two sessions asking for the same window at once cannot both
    // build a capturer. Being declared after `dropped`, the lock is destroyed first.
    vrl::LockGuard lock(mutex_);
    VRL_LOGI("mode: %d, title: %s, fps: %d", source->IsWindowMode() ? 1 : 0,
             VRLLogText::escape(source->window_title_).c_str(),
             source->frame_rate_);
    if (source->IsWindowMode()) {
        auto found = windows_capturer_.find(source->window_id_);
        if (found != windows_capturer_.end()) {
            // This takes the capturer's own mutex inside the registry's, so it can wait for a
            // running grab. Keep that order: code holding a capturer's mutex must not call back
            // into the registry.
            if (found->second->ServesNamedDisplay()) return found->second;
            // Sessions that still hold it keep it; new ones get a fresh one.
            VRL_LOGW("drop window capture of a display no longer served - capturer: %p",
                     static_cast<void*>(found->second.get()));
            dropped = std::move(found->second);
            windows_capturer_.erase(found);
        }
        auto capturer = std::make_shared<ScreenCapturePlatform>();
        if (!capturer->Create(source)) {
            VRL_LOGE("create window screen capture failed - title: %s",
                     VRLLogText::escape(source->window_title_).c_str());
            return nullptr;
        }
        windows_capturer_[source->window_id_] = capturer;
        VRL_LOGI("create window capture - title: %s, capturer: %p", VRLLogText::escape(source->window_title_).c_str(),
                 static_cast<void*>(capturer.get()));
        return capturer;
    }
    if (screen_capturer_ && screen_source_id_ == source->screen_id_) {
        if (screen_capturer_->ServesNamedDisplay()) return screen_capturer_;
        VRL_LOGW("drop desktop capture of a display no longer served - capturer: %p",
                 static_cast<void*>(screen_capturer_.get()));
        dropped = std::move(screen_capturer_);
        screen_source_id_ = -1;
    }
    auto capturer = std::make_shared<ScreenCapturePlatform>();
    if (!capturer->Create(source)) {
        VRL_LOGE("create desktop screen capture failed");
        return nullptr;
    }
    // There is one slot for screens. After Get for screen 1 and then screen 2, the slot holds 2;
    // sessions on 1 keep it alive through their own references.
    screen_source_id_ = source->screen_id_;
    screen_capturer_ = capturer;
    VRL_LOGI("create desktop capture - capturer: %p", static_cast<void*>(capturer.get()));
    return capturer;
}

void ScreenCaptureManager::Release(std::shared_ptr<ScreenCaptureBase>& capturer, std::shared_ptr<ScreenSource>& source) {
    if (!capturer || !source) return;
    // Comes before the early return below, because the capturer files its record under the
    // source's address; a later source at the same address would otherwise inherit it.
    capturer->ForgetSource(source.get());
    std::shared_ptr<ScreenCaptureBase> last;
    {
        vrl::LockGuard lock(mutex_);
        // With two sessions the count is 3: registry, A and B. A's release only drops its
        // reference; B's then sees 2 and goes on to remove the registry entry.
        if (capturer.use_count() >= kSharedUseCount) {
            capturer.reset();
            return;
        }
        if (capturer == screen_capturer_) {
            last = std::move(screen_capturer_);
        } else {
            auto found = windows_capturer_.find(source->window_id_);
            // The window's entry may by now be a newer capturer that replaced this one, so the
            // pointer must match too; otherwise the newer one would be lost to later sessions.
            if (found != windows_capturer_.end() && found->second == capturer) {
                last = std::move(found->second);
                windows_capturer_.erase(found);
            }
        }
        VRL_LOGI("release capture - capturer: %p", static_cast<void*>(capturer.get()));
        // If an entry was taken out above, `last` still owns the capturer here, so its teardown
        // waits until the registry lock is released.
        capturer.reset();
    }
}

ScreenCaptureType ScreenCaptureManager::GetScreenCaptureType(ScreenCaptureType, std::shared_ptr<ScreenSource>&) {
    return ScreenCapturePlatform::kType;
}

bool ScreenCaptureManager::HoldsWindowForTesting(long window) {
    vrl::LockGuard lock(mutex_);
    return windows_capturer_.count(window) > 0;
}

std::shared_ptr<ScreenCaptureBase> ScreenCaptureManager::ScreenCapturerForTesting() {
    vrl::LockGuard lock(mutex_);
    return screen_capturer_;
}

void ScreenCaptureManager::ResetForTesting() {
    std::map<long, std::shared_ptr<ScreenCaptureBase>> windows;
    std::shared_ptr<ScreenCaptureBase> screen;
    {
        // Entries are only moved to the locals under the lock; capturers that nobody else holds
        // are destroyed when the function returns, after unlocking.
        vrl::LockGuard lock(mutex_);
        windows.swap(windows_capturer_);
        screen = std::move(screen_capturer_);
        screen_source_id_ = -1;
    }
}

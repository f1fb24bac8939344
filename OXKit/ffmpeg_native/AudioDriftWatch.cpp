/*
 * Compares playout's lead with the one at capture's start on each delivery, counts the large ones
 * and judges the count once the window has passed.
 */
#include "OXKit/ffmpeg_native/AudioDriftWatch.h"

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

bool AudioDriftWatch::onDelivery(uint64_t capturedBytes, uint64_t playedBytes, int64_t nowMs) {
    const int64_t ahead = static_cast<int64_t>(playedBytes) - static_cast<int64_t>(capturedBytes);
    if (!captureStarted_ && capturedBytes > 0) {
        captureStarted_ = true;
        aheadAtCaptureStart_ = ahead;
    }
    // The difference is taken as a signed 32-bit value, as the counters'
    // other readers do.
    const auto diff = static_cast<int32_t>(ahead - aheadAtCaptureStart_);
    if (diff >= kDriftBytes) {
        VRL_LOGW("capture and playback diff too max %d, will restart", diff);
        if (events_ == 0) windowStartMs_ = nowMs;
        ++events_;
    }
    // Judged only on a delivery: events at 0, 2000 and 4000 ms give true from the first delivery
    // at 5000 ms or later.
    if (events_ > 0 && nowMs - windowStartMs_ >= kWindowMs) {
        if (events_ < kEventsForResync) {
            // Drops the baseline too, so the next delivery with captured bytes sets a new zero.
            reset();
            return false;
        }
        VRL_LOGI("erase count >= 3 in 5sec so restart");
        return true;
    }
    return false;
}

void AudioDriftWatch::reset() {
    windowStartMs_ = 0;
    events_ = 0;
    captureStarted_ = false;
    aheadAtCaptureStart_ = 0;
}

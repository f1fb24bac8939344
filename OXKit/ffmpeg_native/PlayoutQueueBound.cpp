/*
 * Turns a queue level that stays high for a whole window into a byte budget, which the following
 * pieces pay off by losing their head.
 */
#include "OXKit/ffmpeg_native/PlayoutQueueBound.h"

#include <algorithm>

namespace {

constexpr size_t kBytesPerSample = 2;
constexpr int kMsPerSecond = 1000;

}  // namespace

size_t PlayoutQueueBound::bytesFor(int ms) const {
    return static_cast<size_t>(ms) * static_cast<size_t>(rate_ / kMsPerSecond) * kBytesPerSample;
}

void PlayoutQueueBound::reset(int rate) {
    rate_ = rate;
    windowStartMs_ = -1;
    lowest_ = 0;
    budget_ = 0;
}

size_t PlayoutQueueBound::onPiece(size_t queued, size_t piece, int64_t nowMs) {
    if (rate_ <= 0) return 0;
    if (windowStartMs_ < 0) {
        windowStartMs_ = nowMs;
        lowest_ = queued;
    }
    lowest_ = std::min(lowest_, queued);
    if (nowMs - windowStartMs_ >= kWindowMs) {
        // At 48000 Hz, a lowest level of 5760 bytes exceeds 3840 (40 ms), so the budget becomes
        // 5760 - 1920 = 3840.
        if (lowest_ > bytesFor(kStandingAboveMs)) budget_ = std::max(budget_, lowest_ - bytesFor(kKeepMs));
        windowStartMs_ = nowMs;
        lowest_ = queued;
    }
    // Rounded down to even so no 16-bit sample is split.
    const size_t skip = std::min(piece, budget_) & ~size_t{1};
    budget_ -= skip;
    skipped_ += skip;
    return skip;
}

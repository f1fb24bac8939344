/*
 * Counts the units admitted in a window that starts at the event opening it, not at a fixed clock
 * tick. Both room() and takeN() renew a due window under the lock before they look at the usage. A
 * process-wide generation number lets restartAll() expire every window without knowing the
 * objects.
 */
#include "VRLSdwan/Utils/VRLRateWindow.h"

#include <algorithm>
#include <atomic>

#include "VRLSdwan/Utils/KitClock.h"

namespace {
std::atomic<uint64_t> gTimeLine{0};
}  // namespace

void VRLRateWindow::restartAll() { gTimeLine.fetch_add(1, std::memory_order_acq_rel); }

void VRLRateWindow::openIfDue(int64_t nowMs) {
    const uint64_t line = gTimeLine.load(std::memory_order_acquire);
    // A clock that went back opens a new window instead of freezing this one.
    if (!started_ || line != timeLine_ || nowMs - windowStart_ >= intervalMs_ || nowMs < windowStart_) {
        started_ = true;
        timeLine_ = line;
        windowStart_ = nowMs;
        used_ = 0;
    }
}

uint32_t VRLRateWindow::room(int64_t nowMs) {
    vrl::LockGuard lk(mutex_);
    openIfDue(nowMs);
    return limit_ - used_;
}

bool VRLRateWindow::takeN(int64_t nowMs, uint32_t n, uint32_t limit) {
    const uint32_t cap = std::min(limit, limit_);
    vrl::LockGuard lk(mutex_);
    openIfDue(nowMs);
    // Testing n first keeps cap - n from wrapping. With cap 10 and 7 used, 3 fits and 4 does not.
    if (n > cap || used_ > cap - n) {
        ++refused_;
        return false;
    }
    used_ += n;
    return true;
}

uint64_t VRLRateWindow::takeRefused() {
    vrl::LockGuard lk(mutex_);
    const uint64_t r = refused_;
    refused_ = 0;
    return r;
}

bool VRLRateWindow::admit(uint64_t* refusedBefore) {
    if (!take(vrl::KitClock::steadyMs())) return false;
    if (refusedBefore) *refusedBefore = takeRefused();
    return true;
}

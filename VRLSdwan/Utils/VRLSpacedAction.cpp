#include "VRLSdwan/Utils/VRLSpacedAction.h"

int64_t VRLSpacedAction::dueMs(int64_t nowMs) const {
    // A clock that went back (a test switched time lines) owes nothing to a
    // run booked on the other line.
    if (!booked_ || nowMs < lastRunMs_ - intervalMs_) return nowMs;
    return lastRunMs_ + intervalMs_;
}

bool VRLSpacedAction::tryNow(int64_t nowMs) {
    vrl::LockGuard lk(mutex_);
    if (dueMs(nowMs) > nowMs) return false;
    booked_ = true;
    lastRunMs_ = nowMs;
    return true;
}

int64_t VRLSpacedAction::book(int64_t nowMs) {
    vrl::LockGuard lk(mutex_);
    const int64_t due = dueMs(nowMs);
    const int64_t at = due > nowMs ? due : nowMs;
    booked_ = true;
    lastRunMs_ = at;
    return at - nowMs;
}

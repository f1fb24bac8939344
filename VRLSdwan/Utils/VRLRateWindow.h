#pragma once
// Admits at most `limit` events per fixed window of `intervalMs` and counts
// the refused ones. Receive paths use it for everything an outside party can
// make them do at its own rate: requests they send on its behalf, answers,
// and log lines (a refused line is reported as a count once the next window
// opens). Safe to share between threads.

#include <cstdint>

#include "VRLSdwan/Utils/VRLMutex.h"

class VRLRateWindow {
public:
    VRLRateWindow(uint32_t limit, int64_t intervalMs) : limit_(limit), intervalMs_(intervalMs) {}

    // True when one more event at nowMs (any monotonic clock) fits the window.
    bool take(int64_t nowMs) { return takeN(nowMs, 1); }
    // The same for `n` units at once (bytes, frames).
    bool takeN(int64_t nowMs, uint32_t n) { return takeN(nowMs, n, limit_); }
    // The same within a lower limit for this call (the part of a shared
    // allowance its owner may have now); a higher one changes nothing.
    bool takeN(int64_t nowMs, uint32_t n, uint32_t limit);
    // Units still free in the window at nowMs (opening a new one when due).
    uint32_t room(int64_t nowMs);
    // Events refused since the previous call; resets the count.
    uint64_t takeRefused();

    // One event on the steady clock; on admission, `refusedBefore` (when not
    // null) receives the events refused since the previous admission, so a
    // sampled log line can carry what it stands for.
    bool admit(uint64_t* refusedBefore = nullptr);

    // The kit's clock moved to another time line (a test switched it between
    // real and settable time): every window opens afresh on its next event,
    // as one opened on the other line says nothing about this one.
    static void restartAll();

private:
    // Opens a fresh window when nowMs is past the current one's end, before
    // it, or on another time line.
    void openIfDue(int64_t nowMs) VRL_REQUIRES(mutex_);

    const uint32_t limit_;
    const int64_t intervalMs_;
    vrl::Mutex mutex_;
    int64_t windowStart_ VRL_GUARDED_BY(mutex_) = 0;
    bool started_ VRL_GUARDED_BY(mutex_) = false;
    uint32_t used_ VRL_GUARDED_BY(mutex_) = 0;
    uint64_t refused_ VRL_GUARDED_BY(mutex_) = 0;
    uint64_t timeLine_ VRL_GUARDED_BY(mutex_) = 0;
};

#pragma once
// Spaces the runs of one action at least an interval apart. Receive paths use
// it for work that an outside party's datagram can start (a registration, a
// key fetch, a key agreement): the party chooses how often it asks, the
// action runs at most once per interval whatever it sends. An ask inside the
// interval is either refused (tryNow) or booked for the interval's end
// (book), so an action that is really needed still runs within an interval.
// Safe to share between threads.

#include <cstdint>

#include "VRLSdwan/Utils/VRLMutex.h"

class VRLSpacedAction {
public:
    explicit VRLSpacedAction(int64_t intervalMs) : intervalMs_(intervalMs) {}

    // True when the action may run at nowMs (any monotonic clock); the run is
    // then booked and the next one waits an interval.
    bool tryNow(int64_t nowMs);
    // Books the earliest run at or after nowMs and returns how long it is
    // from nowMs (0: run now). The caller runs it then.
    int64_t book(int64_t nowMs);
    int64_t intervalMs() const { return intervalMs_; }

private:
    // When the next run may come; false before the first one.
    int64_t dueMs(int64_t nowMs) const VRL_REQUIRES(mutex_);

    const int64_t intervalMs_;
    mutable vrl::Mutex mutex_;
    bool booked_ VRL_GUARDED_BY(mutex_) = false;
    int64_t lastRunMs_ VRL_GUARDED_BY(mutex_) = 0;
};

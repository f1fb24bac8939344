#pragma once
// A write to a socket whose peer is gone raises SIGPIPE on the writing
// thread, and its default action ends the process. While a hold lives the
// signal is held back on this thread; one raised meanwhile is consumed when
// the hold ends, so the write fails with EPIPE instead. Holds nest.
//
// A thread of the kit holds the signal back for its whole life
// (holdSigpipeForThisThread): every socket it writes to is the kit's own,
// and a peer that goes away between a poll and the write (an X server
// killed while a capture syncs with it) must fail that write, not end the
// application. A signal left pending on such a thread goes with it.

#include <signal.h>

namespace vrl {

class SigpipeHold {
public:
    SigpipeHold();
    ~SigpipeHold();
    SigpipeHold(const SigpipeHold&) = delete;
    SigpipeHold& operator=(const SigpipeHold&) = delete;

private:
    sigset_t pipe_;
    sigset_t old_;
    // One pending before the hold is not this hold's to consume.
    bool wasPending_ = false;
};

// Holds SIGPIPE back on the calling thread until it ends; for the kit's own
// threads only (an application's thread keeps its signals as they are).
void holdSigpipeForThisThread();

}  // namespace vrl

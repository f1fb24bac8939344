#pragma once
// A write to a socket whose peer is gone raises SIGPIPE on the writing
// thread, and its default action ends the process. While a hold lives the
// signal is held back on this thread; one raised meanwhile is consumed when
// the hold ends, so the write fails with EPIPE instead. Holds nest.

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

}  // namespace vrl

#pragma once
// A write to a socket whose peer is gone raises SIGPIPE on the writing
// thread, and its default action ends the process. While a hold lives the
// signal is held back on this thread; one the thread's own write raised
// meanwhile is taken when the hold ends, so the write fails with EPIPE
// instead. Holds nest.
//
// A thread of the kit holds the signal back for its whole life
// (holdSigpipeForThisThread): every socket it writes to is the kit's own,
// and a peer that goes away between a poll and the write (an X server
// killed while a capture syncs with it) must fail that write, not end the
// application. Such a thread also runs the application's code (delegates,
// completions), which may unblock the signal: a SIGPIPE an earlier write
// left pending on the thread would then end the process for a write that
// failed long before, so the kit's task runners drop it before each task
// (dropOwnSigpipe).
//
// Only a SIGPIPE pending on the thread itself is ever taken. One pending on
// the process (sent to it with kill while every thread holds the signal
// back) belongs to whoever waits for it, such as an application's sigwait.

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
    // One pending on this thread before the hold is not this hold's to take.
    bool wasPending_ = false;
};

// Holds SIGPIPE back on the calling thread until it ends; for the kit's own
// threads only (an application's thread keeps its signals as they are).
void holdSigpipeForThisThread();

// On a thread that holds SIGPIPE back for its life, takes a SIGPIPE pending
// on that thread alone; on any other thread does nothing (an application's
// thread keeps what is pending on it). Called before each task a kit thread
// runs.
void dropOwnSigpipe() noexcept;

}  // namespace vrl

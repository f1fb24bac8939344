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
// completions), which may unblock the signal, and which may itself write to
// a peer that is gone while the signal is held back. Each call the kit cannot
// tell from the application's therefore runs in a SigpipeCallScope: a SIGPIPE
// the thread's own write left pending is dropped before it (dropOwnSigpipe),
// and the signal is held back again after it.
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

// Whether the calling thread holds SIGPIPE back for its life.
bool sigpipeHeldForLife() noexcept;

// On a thread that holds SIGPIPE back for its life, notes that a write of
// the thread may have raised one (a failed write, a hold that ended with one
// pending from before it): the next dropOwnSigpipe looks for it.
void markOwnSigpipeMayBePending() noexcept;

// On a thread that holds SIGPIPE back for its life, takes a SIGPIPE pending
// on that thread alone, when one may be pending since the last drop; on any
// other thread does nothing (an application's thread keeps what is pending on
// it). With nothing marked it costs a thread-local read. Leaves errno as it
// was.
void dropOwnSigpipe() noexcept;

// On a thread that holds SIGPIPE back for its life, blocks it again (code
// the thread ran may have unblocked it); on any other thread does nothing.
void holdSigpipeAgain() noexcept;

}  // namespace vrl

#pragma once
// One call of code that may be the application's (a function or timer on a
// dispatch queue, a guarded call) on a thread of the kit, which holds
// SIGPIPE back for its life (SigpipeHold.h). The call may unblock the
// signal, and it may write to a peer that is gone while the signal is held:
// - before the call, a SIGPIPE the thread's own earlier write left pending is
//   dropped, so a call that unblocks the signal never meets it;
// - after the call, the signal is held back again, so the kit's next write on
//   the thread to a gone peer fails with EPIPE instead of ending the process.
//
// Whether the call may have raised one is read from errno, a thread-local:
// a write that raised SIGPIPE failed with EPIPE, and no call that succeeds
// sets errno back to zero, so a call that leaves errno at the zero it was
// given raised none and the next drop costs a thread-local read. (Code that
// itself sets errno to zero after such a write hides it.) Holding the signal
// back again costs one system call: a change of the mask leaves nothing the
// thread could read without one.
//
// On any other thread a scope does nothing: an application's thread keeps
// its signals as they are.

namespace vrl {

class SigpipeCallScope {
public:
    SigpipeCallScope() noexcept;
    ~SigpipeCallScope();
    SigpipeCallScope(const SigpipeCallScope&) = delete;
    SigpipeCallScope& operator=(const SigpipeCallScope&) = delete;

private:
    const bool heldForLife_;
    // errno as the caller had it, given back when the call leaves none.
    int callersErrno_ = 0;
};

}  // namespace vrl

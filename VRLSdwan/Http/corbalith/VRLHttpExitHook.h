#pragma once
// Ends the HTTP layer's work when the process begins to exit, before the
// exit-time clean-up of the TLS library and of the kit's statics.
//
// A worker pool that is never destroyed (its owner is kept alive by the
// completions of its own requests, or is simply leaked) would otherwise go
// on sending, reading and signing while the process tears down the state
// those steps use. The hook
//   1. makes abortFd() readable: every wait of a request in flight polls it
//      beside its socket and gives up, and later waits give up at once;
//   2. stops the queue of every pool still alive (tasks not started stay
//      unrun), waits a bounded time for their threads to leave it and joins
//      them.
// It is installed with the first pool, after the TLS library registered its
// own exit clean-up, so it runs before that clean-up.

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/VRLThread.h"

class VRLHttpExitHook {
public:
    // How long, in total, the hook waits for the pools' threads at exit.
    static constexpr std::chrono::milliseconds kExitWait{3000};

    // The queue of one pool and the threads that run it, shared by the
    // pool, its threads and the hook. Whoever ends the pool first (its
    // destructor, or the hook) takes the threads and joins them.
    class Queue {
    public:
        boost::asio::io_context io;

        // Runs the queue on the calling thread until it is stopped.
        void run();
        // Hands over the threads that run the queue.
        void hold(std::vector<VRLThread> threads);
        // Takes the threads (none when they were taken before).
        std::vector<VRLThread> take();
        // Stops the queue, waits up to `limit` for every thread to leave
        // run() and joins the threads still held; true when none was left
        // inside.
        bool stopAndJoin(std::chrono::milliseconds limit);

    private:
        vrl::Mutex mutex_;
        std::condition_variable_any left_;
        int running_ VRL_GUARDED_BY(mutex_) = 0;
        std::vector<VRLThread> threads_ VRL_GUARDED_BY(mutex_);
    };

    // Lets the hook end `queue` at exit (the hook keeps only a weak
    // reference). The first call installs the hook.
    static void watch(const std::shared_ptr<Queue>& queue);

    // A descriptor that turns readable for good when the process begins to
    // exit; -1 when none could be made (then waits are not cut short).
    static int abortFd();
    // True once the process has begun to exit (the hook has run). Work that a
    // completion would start then, a socket and its threads for instance,
    // would outlive everything that could end it.
    static bool exiting();
};

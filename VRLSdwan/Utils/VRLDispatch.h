#pragma once
// The kit's task scheduler: one io_context run by a small pool of named
// threads, strands on it as serial queues, kit-clock timers that run a
// function on a strand after a delay, a blocking call onto the main strand,
// and delayed functions for the application's main thread.

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLMutex.h"

using VRLStrand = boost::asio::strand<boost::asio::io_context::executor_type>;
using VRLTimerPtr = std::shared_ptr<vrl::SteadyTimer>;

class VRLDispatch {
public:
    using Fn = std::function<void()>;

    VRLDispatch();
    ~VRLDispatch();
    VRLDispatch(const VRLDispatch&) = delete;
    VRLDispatch& operator=(const VRLDispatch&) = delete;

    // Starts the pool once; threadCount <= 0 picks the count from the cores.
    void init(int threadCount);
    // Prepares the main strand without threads or work guard.
    void initSelf();

    VRLStrand createQueue();
    void runOnQueue(const VRLStrand& q, Fn fn);
    // Runs fn on q after ms. Cancelling the returned timer skips fn only
    // while the time is not yet up: once it is, fn's turn may already wait on
    // q and runs anyway, so fn must itself find out whether it is still
    // wanted (a weak pointer, a state it checks). Dropping the handle does
    // not cancel.
    VRLTimerPtr scheduleOnQueue(const VRLStrand& q, Fn fn, unsigned long long ms);

    void runAsyncOnMainQueue(Fn fn);
    void scheduleOnMainQueue(Fn fn, unsigned long long ms);
    std::future<void> postToMainQueueWithFuture(Fn fn);
    // Blocks until fn has run on mainQ. Called from mainQ itself it runs fn
    // inline (and logs), since waiting would deadlock.
    void runOnMainQueue(Fn fn);
    // Runs fn on the application's main thread after ms (see MainUIQueue).
    void scheduleOnMainUIQueue(Fn fn, unsigned long long ms);

    // The application's main loop serves the main-thread queue through these.
    static size_t pumpMainUIQueue();
    static void runMainUIQueue();
    static void stopMainUIQueue();

    // Pool size for a hardware concurrency of `hw` (0 when unknown).
    static int defaultThreadCount(unsigned hw);
    // Threads started by init (0 before).
    size_t threadCount() const;
    // The main strand; valid after init or initSelf.
    const VRLStrand& mainQ() const;

    // The process-wide dispatcher, made on first use (so an application's
    // static initialiser may already use it) and destroyed at exit.
    static VRLDispatch& sharedInst();

    std::shared_ptr<boost::asio::io_context> ioContext;
    VRLStrand SerialQ;
    VRLStrand SharedQ;

private:
    struct Pool;
    // The work guard and whether it still holds work; the pool threads share it
    // and read the flag while the destructor releases the guard.
    struct WorkGuard {
        explicit WorkGuard(boost::asio::io_context::executor_type ex) : guard(ex) {}
        void release() {
            holds.store(false, std::memory_order_release);
            guard.reset();
        }
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
        std::atomic<bool> holds{true};
    };

    void destroySelf();
    const char* queueName(const VRLStrand& q) const;
    // The pool made by init or initSelf (null before); it lives until the
    // destructor, so the pointer stays valid once read.
    Pool* pool() const VRL_EXCLUDES(stateMutex_);
    static void threadMain(int index, std::weak_ptr<boost::asio::io_context> io,
                           std::shared_ptr<WorkGuard> guard);

    // init and initSelf may race with each other and with the first posts.
    mutable vrl::Mutex stateMutex_;
    std::shared_ptr<WorkGuard> workGuard_ VRL_GUARDED_BY(stateMutex_);
    std::unique_ptr<Pool> pool_ VRL_GUARDED_BY(stateMutex_);
};

// Posts fn to VRLDispatch::sharedInst().SharedQ.
void _post_to_normal_q_helper(std::function<void()> fn);

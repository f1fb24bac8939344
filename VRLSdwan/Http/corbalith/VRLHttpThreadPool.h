#pragma once
// The worker threads on which REST request tasks run, so a request never
// blocks its caller. Between 2 and 5 threads (by processor cores), all named
// "CorbixHttpPool_" + the pool's number (1 for the first pool of the
// process). Destroying the pool drops the tasks that have not started and
// waits for the running ones, unless it happens on one of its own threads:
// then its threads go to the thread reaper, which joins them once their
// running tasks have ended (at the latest at process exit). A pool still
// alive when the process exits is stopped by VRLHttpExitHook.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "VRLSdwan/Http/corbalith/VRLHttpExitHook.h"
#include "VRLSdwan/Utils/VRLThread.h"

class VRLHttpThreadPool {
public:
    // Creates and starts a pool sized for the cores the device facts report.
    static std::shared_ptr<VRLHttpThreadPool> init();
    // The same for a given core count (2 to 5 threads).
    static std::shared_ptr<VRLHttpThreadPool> initWithCores(int cores);
    // Threads of a pool for `cores` processor cores.
    static int threadCountFor(int cores);

    ~VRLHttpThreadPool();
    VRLHttpThreadPool(const VRLHttpThreadPool&) = delete;
    VRLHttpThreadPool& operator=(const VRLHttpThreadPool&) = delete;

    // Queues `task`; it runs later on one of the pool's threads. A task that
    // throws is logged; the thread goes on.
    void execute(std::function<void()> task);
    // The same, with `onDropped` called instead of `task` when the pool is
    // destroyed before the task started (on the destroying thread), so a
    // caller can still answer its completion exactly once.
    void execute(std::function<void()> task, std::function<void()> onDropped);

    int threadCount() const { return threads_; }

    // Pools made by this process so far (the last pool's number).
    static int32_t poolsMadeForTesting();

private:
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    VRLHttpThreadPool(int threads, int32_t index);

    // Holds the threads; shared with them, so it outlives a pool destroyed
    // on one of them, and watched by the exit hook.
    std::shared_ptr<VRLHttpExitHook::Queue> queue_;
    std::unique_ptr<WorkGuard> work_;
    int threads_;
};

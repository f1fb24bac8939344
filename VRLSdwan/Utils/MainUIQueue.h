#pragma once
// The application's main-thread queue: delayed functions that must run on the
// thread that pumps it. An application with a main loop calls
// VRLDispatch::pumpMainUIQueue() from it (or runMainUIQueue() to hand its main
// thread over); when nobody pumps, a dedicated thread serves the queue.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>

#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/VRLThread.h"

class MainUIQueue {
public:
    static MainUIQueue& instance();

    // Queues `fn` to run `ms` milliseconds from now (kit steady clock).
    void post(std::function<void()> fn, unsigned long long ms);
    // Marks the calling thread as the pump and runs every due function;
    // returns how many ran.
    size_t pump();
    // Pumps on the calling thread until stop() is called.
    void run();
    void stop();
    // Functions queued and not yet run.
    size_t pending() const;
    // Forgets that the application pumps and drops the queued functions, so
    // the fallback thread serves the queue again.
    void resetForTesting();

    ~MainUIQueue();

private:
    MainUIQueue() = default;
    void ensureServedLocked() VRL_REQUIRES(mutex_);
    // Runs the due functions, releasing the lock around each.
    size_t runDue(bool asFallback) VRL_REQUIRES(mutex_);
    void serveAsFallback();

    mutable vrl::Mutex mutex_;
    std::condition_variable_any cv_;
    // Ordered by due time, then by posting order.
    std::map<std::pair<int64_t, uint64_t>, std::function<void()>> tasks_ VRL_GUARDED_BY(mutex_);
    uint64_t seq_ VRL_GUARDED_BY(mutex_) = 0;
    bool pumpedByApplication_ VRL_GUARDED_BY(mutex_) = false;
    bool stopping_ VRL_GUARDED_BY(mutex_) = false;
    bool runStopRequested_ VRL_GUARDED_BY(mutex_) = false;
    // Started under mutex_; joined by the destructor and resetForTesting.
    VRLThread fallbackThread_;
};

#pragma once
// The application's main-thread queue: delayed functions that must run on the
// thread that pumps it. An application with a main loop calls
// VRLDispatch::pumpMainUIQueue() from it (or runMainUIQueue() to hand its main
// thread over); when nobody pumps, a dedicated thread serves the queue.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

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
    void ensureServedLocked();
    size_t runDue(std::unique_lock<std::mutex>& lk, bool asFallback);

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    // Ordered by due time, then by posting order.
    std::map<std::pair<int64_t, uint64_t>, std::function<void()>> tasks_;
    uint64_t seq_ = 0;
    bool pumpedByApplication_ = false;
    bool stopping_ = false;
    bool runStopRequested_ = false;
    VRLThread fallbackThread_;
};

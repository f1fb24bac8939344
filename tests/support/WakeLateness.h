#pragma once
// Whether the machine serves this process in real time: a thread asks to wake
// at a steady period and keeps the latest it woke past the time asked for and
// how long it was stalled in all: the lateness beyond a slack (what the
// process's own queues absorb), summed over the wakes. A
// real-time quality figure of a test (how continuous a call's audio was, say)
// is judged only while this stayed small: a starved machine lowers such
// figures whatever the code under test does, while the functional checks
// hold either way.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "VRLSdwan/Utils/VRLThread.h"

namespace vrltest {

class WakeLateness {
public:
    static constexpr std::chrono::milliseconds kDefaultPeriod{10};

    // Starts waking every `period`; lateness beyond `slack` counts as stalled.
    explicit WakeLateness(std::chrono::milliseconds period = kDefaultPeriod,
                          std::chrono::milliseconds slack = kDefaultPeriod)
        : period_(period), slack_(slack), thread_("WakeLateness", [this] { run(); }) {}
    ~WakeLateness() { stop(); }
    WakeLateness(const WakeLateness&) = delete;
    WakeLateness& operator=(const WakeLateness&) = delete;

    // Ends the watch; the figures stay.
    void stop() {
        {
            std::lock_guard<std::mutex> l(mutex_);
            stopped_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    // The latest wake so far, in ms past the time asked for.
    int64_t worstMs() const {
        std::lock_guard<std::mutex> l(mutex_);
        return worstMs_;
    }
    // The lateness of the wakes beyond the slack, summed, in ms.
    int64_t stalledMs() const {
        std::lock_guard<std::mutex> l(mutex_);
        return stalledMs_;
    }
    // How many times it woke so far.
    int64_t wakes() const {
        std::lock_guard<std::mutex> l(mutex_);
        return wakes_;
    }

private:
    void run() {
        using Clock = std::chrono::steady_clock;
        std::unique_lock<std::mutex> l(mutex_);
        auto due = Clock::now() + period_;
        while (!wake_.wait_until(l, due, [this] { return stopped_; })) {
            const auto now = Clock::now();
            const int64_t lateMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - due).count();
            worstMs_ = std::max(worstMs_, lateMs);
            if (lateMs > slack_.count()) stalledMs_ += lateMs - slack_.count();
            ++wakes_;
            // A wake later than a whole period counts once: the next one is
            // due a period after it.
            due += period_;
            if (due < now) due = now + period_;
        }
    }

    const std::chrono::milliseconds period_;
    const std::chrono::milliseconds slack_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
    int64_t worstMs_ = 0;
    int64_t stalledMs_ = 0;
    int64_t wakes_ = 0;
    VRLThread thread_;
};

}  // namespace vrltest

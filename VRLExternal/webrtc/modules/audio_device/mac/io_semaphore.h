#pragma once
// The wake-up between an IO procedure and its worker thread: SignalAll wakes
// every waiter; a signal that finds no waiter is kept, so a worker that is
// about to wait does not miss it (the 40 ms time-out would otherwise cover it).

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "VRLExternal/webrtc/rtc_base/vrl_adm_namespace.h"

namespace webrtc {
VRL_ADM_NAMESPACE_BEGIN

class IoSemaphore {
public:
    enum WaitResult { kSignaled = 0, kTimedOut = 1 };

    void SignalAll() {
        std::lock_guard<std::mutex> l(m_);
        pending_ = true;
        cv_.notify_all();
    }

    WaitResult TimedWait(std::chrono::nanoseconds timeout) {
        std::unique_lock<std::mutex> l(m_);
        if (!cv_.wait_for(l, timeout, [this] { return pending_; })) return kTimedOut;
        pending_ = false;
        return kSignaled;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool pending_ = false;
};

VRL_ADM_NAMESPACE_END
}  // namespace webrtc

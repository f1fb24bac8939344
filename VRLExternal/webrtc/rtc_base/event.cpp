#include "VRLExternal/webrtc/rtc_base/event.h"

#include <chrono>

namespace rtc {
VRL_ADM_NAMESPACE_BEGIN

void Event::Set() {
    // Notified under the lock: a waiter that returns may destroy the event at once.
    std::lock_guard<std::mutex> l(m_);
    signaled_ = true;
    cv_.notify_all();
}

void Event::Reset() {
    std::lock_guard<std::mutex> l(m_);
    signaled_ = false;
}

bool Event::Wait(int ms) {
    std::unique_lock<std::mutex> l(m_);
    auto ready = [this] { return signaled_; };
    if (ms == kForever) {
        cv_.wait(l, ready);
    } else if (!cv_.wait_for(l, std::chrono::milliseconds(ms), ready)) {
        return false;
    }
    if (!manual_) signaled_ = false;
    return true;
}

VRL_ADM_NAMESPACE_END
}  // namespace rtc

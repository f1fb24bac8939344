#pragma once
// Auto-reset (or manual-reset) event with a timed wait in real milliseconds.

#include <condition_variable>
#include <mutex>

#include "VRLExternal/webrtc/rtc_base/vrl_adm_namespace.h"

namespace rtc {
VRL_ADM_NAMESPACE_BEGIN

class Event {
public:
    static constexpr int kForever = -1;

    Event() : Event(false, false) {}
    Event(bool manualReset, bool initiallySignaled) : manual_(manualReset), signaled_(initiallySignaled) {}
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    // True when the event was signalled within `ms` (kForever: no limit).
    bool Wait(int ms);

private:
    std::mutex m_;
    std::condition_variable cv_;
    const bool manual_;
    bool signaled_;
};

VRL_ADM_NAMESPACE_END
}  // namespace rtc

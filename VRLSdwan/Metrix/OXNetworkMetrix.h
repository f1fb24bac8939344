#pragma once
// The relay socket's traffic counters: totals and per-type tables, ticking
// once per second on a timer the socket supplies.

#include <functional>
#include <memory>
#include <mutex>

#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Metrix/OXAbstractMetrix.h"
#include "VRLSdwan/Utils/KitClock.h"

class OXNetworkMetrix : public MetrixSameTickBase {
public:
    using TimerPtr = std::shared_ptr<vrl::SteadyTimer>;
    // Returns the timer for the next tick; empty once the socket is gone.
    using TimerFactory = std::function<TimerPtr()>;

    explicit OXNetworkMetrix(TimerFactory timerFactory);
    ~OXNetworkMetrix() override;

    void stop() override;
    void reset() override;
    void measureAll(unsigned long long now) override;
    void schedule(unsigned long long delayMs, std::function<void()>&& task) override;

    BytesMetrix outBytes{this};
    BytesMetrix inBytes{this};
    TypedBytes recvPerType{TypedBytes::kRelaySocketSlots, this};
    TypedBytes sendPerType{TypedBytes::kRelaySocketSlots, this};

protected:
    void cancelPendingWait();

private:
    vrl::Mutex timerMutex_;
    TimerPtr timer_ VRL_GUARDED_BY(timerMutex_);
    TimerFactory timerFactory_;
};

#pragma once
// Milliseconds a codec spends per frame in each stage of its work, per
// one-second tick and over the codec's life. The codec adds samples as
// frames pass; the tick closes on a timer the owner makes on its own event
// loop, and the owner's tick callback turns the tick into its detail text.

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "VRLKit/CallQuality/VRLPublicIndicator.h"
#include "VRLSdwan/Metrix/OXAbstractMetrix.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/OXMetrixItemHistoryAccumulator.h"
#include "VRLSdwan/Utils/VRLMutex.h"

class CostTimeMetrix : public MetrixItem<int> {
public:
    // Below this many ms since the previous tick a tick is skipped.
    static constexpr int64_t kMinIntervalMs = 10;
    static constexpr uint32_t kShortLogOneIn = 5;

    explicit CostTimeMetrix(MetrixSameTickBase* owner);

    int getTmpMeasure(int total, unsigned long long) const override { return total; }
    void measure(unsigned long long now) override;
    void clear() override;

    // One sample: feeds the tick's running total and both histories.
    void addSample(int ms);
    bool hasValue() const { return active.load(std::memory_order_relaxed); }
    // Opens a tick: no value yet, the tick history empty.
    void cleanTick();

    // Snapshots of the two histories.
    OXMetrixItemHistoryAccumulator tickHistory() const;
    OXMetrixItemHistoryAccumulator lifetimeHistory() const;

private:
    mutable vrl::Mutex historyMutex_;
    OXMetrixItemHistoryAccumulator lifetime_ VRL_GUARDED_BY(historyMutex_){true, false};
    OXMetrixItemHistoryAccumulator tick_ VRL_GUARDED_BY(historyMutex_){true, false};
};

class OXCodecCostTimeMetrix : public MetrixSameTickBase {
public:
    enum Stage { kSend = 0, kRecv, kConv, kCopy, kCallback, kTotal, kCreate, kStages };
    using TimerMaker = std::function<std::shared_ptr<vrl::SteadyTimer>()>;

    // `timerMaker` answers a new timer, or null once the owner's loop is
    // going away; tick handlers run on `handlerExecutor`.
    OXCodecCostTimeMetrix(TimerMaker timerMaker, boost::asio::any_io_executor handlerExecutor);
    ~OXCodecCostTimeMetrix() override;

    void stop() override;
    void reset() override;
    void measureAll(unsigned long long now) override;
    void schedule(unsigned long long delayMs, std::function<void()>&& task) override;

    void add(Stage s, int64_t ms);
    CostTimeMetrix& stage(Stage s) { return *stages_[s]; }
    const CostTimeMetrix& stage(Stage s) const { return *stages_[s]; }

    std::string detail() const;
    void setDetail(std::string text);
    bool isStopped() const { return stopped.load(); }
    // Lets the next sample start a new tick chain.
    void clearStopped() { stopped.store(false); }

    // The lifetime summary of the total stage, as the wrapper reports it.
    VRLPublicIndicator totalIndicator() const;
    // "min,max,avg,median" figures of a stage's lifetime; -1s without samples.
    std::string lifetimeText(Stage s) const;

    static constexpr const char* kNotRunYet = "Not run yet";

private:
    void cancelPendingLocked() VRL_REQUIRES(mutex_);

    TimerMaker timerMaker_;
    boost::asio::any_io_executor executor_;
    std::array<std::unique_ptr<CostTimeMetrix>, kStages> stages_;
    mutable vrl::Mutex mutex_;
    std::string detail_ VRL_GUARDED_BY(mutex_){kNotRunYet};
    std::shared_ptr<vrl::SteadyTimer> timer_ VRL_GUARDED_BY(mutex_);
};

#pragma once
// Tick metrics: an object owns counters that any thread may feed at any rate;
// once per period it turns what was fed since the previous tick into one
// value per counter and appends it to the counter's history. The tick starts
// with the first value fed and runs on a timer the concrete class supplies.
//
// Header code: the traffic counters of the relay socket and the engines'
// per-second metrics in both libraries derive from these templates.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/OXMetrixItemHistoryAccumulator.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLGuardedRun.h"
#include "VRLSdwan/Utils/VRLRandom.h"

class MetrixSameTickBase : public std::enable_shared_from_this<MetrixSameTickBase> {
public:
    static constexpr unsigned long long kDefaultPeriodMs = 1000;

    MetrixSameTickBase() = default;
    MetrixSameTickBase(const MetrixSameTickBase&) = delete;
    MetrixSameTickBase& operator=(const MetrixSameTickBase&) = delete;

    // Ends the chain: a pending tick that still fires measures nothing.
    virtual void stop() {
        stopped.store(true);
        startTime.exchange(0);
    }
    virtual void reset() = 0;
    virtual ~MetrixSameTickBase() = default;
    virtual void measureAll(unsigned long long now) = 0;
    // Runs task once after delayMs on an executor of the derived class.
    virtual void schedule(unsigned long long delayMs, std::function<void()>&& task) = 0;

    // Called after every value fed to a counter of this object, from any thread.
    void onValueAdd() {
        if (startTime.load(std::memory_order_acquire) != 0) return;
        const int64_t now = vrl::KitClock::steadyMs();
        int64_t expected = 0;
        if (!startTime.compare_exchange_strong(expected, now)) {
            VRL_LOGI("exp is %d", static_cast<int>(expected));
            return;
        }
        if (stopped.load()) {
            // Give the claim back, so the first value after a restart starts a chain.
            int64_t mine = now;
            startTime.compare_exchange_strong(mine, 0);
            return;
        }
        // A new chain measures its first interval from its own start.
        lastTickTime.store(now);
        scheduleNext();
    }

    // One tick, on the executor schedule() chose.
    void measureTask() {
        if (stopped.load() || startTime.load() == 0) return;
        // A failed tick is logged; the chain goes on.
        vrl::runGuarded(
            [this] {
                const int64_t now = vrl::KitClock::steadyMs();
                measureAll(static_cast<unsigned long long>(now));
                lastTickTime.store(now);
                if (onMeasured) onMeasured(this);
            },
            [](const char* text) {
                VRL_LOGE("should not throw exception in measure. %s", text ? text : "non-standard exception");
            });
        scheduleNext();
    }

    std::atomic<int64_t> startTime{0};    // start of the running chain, 0 while none runs
    std::atomic<int64_t> lastTickTime{0};  // start of the interval the next tick measures
    std::atomic<unsigned long long> periodMs{kDefaultPeriodMs};
    std::atomic<bool> stopped{false};     // the owner clears it to allow a new chain
    std::function<void(MetrixSameTickBase*)> onMeasured;

private:
    void scheduleNext() {
        try {
            std::weak_ptr<MetrixSameTickBase> weak = shared_from_this();
            schedule(periodMs.load(), [weak] {
                if (auto self = weak.lock()) self->measureTask();
            });
        } catch (const std::exception& e) {
            VRL_LOGE("should not happen. %s", e.what());
        }
    }
};

// One counter: values are summed until the owner's tick measures them.
template <typename T>
class MetrixItem {
    static_assert(std::is_same<T, int>::value || std::is_same<T, long long>::value, "int or long long counters");

public:
    explicit MetrixItem(MetrixSameTickBase* owner) : owner_(owner) {}
    MetrixItem(const MetrixItem&) = delete;
    MetrixItem& operator=(const MetrixItem&) = delete;
    virtual ~MetrixItem() = default;

    virtual T getTmpMeasure(T pending, unsigned long long elapsedMs) const = 0;
    virtual void measure(unsigned long long now) = 0;
    virtual void clear() = 0;

    void addValue(T v) {
        active.store(true, std::memory_order_relaxed);
        pending.fetch_add(v, std::memory_order_relaxed);
        if (owner_) owner_->onValueAdd();
    }
    T lastValue() const { return value.load(std::memory_order_relaxed); }

    std::atomic<bool> active{false};
    std::atomic<T> pending{0};
    std::atomic<T> value{0};

protected:
    MetrixSameTickBase* owner_;
};

// A counter with one history sample per tick while active. The history is
// written by the tick and read by loggers on other threads, so it has its
// own small lock.
template <typename T, bool Unused = false>
class MetrixItemWithHistroy : public MetrixItem<T> {
public:
    static constexpr int64_t kMinIntervalMs = 10;
    static constexpr uint32_t kShortLogOneIn = 5;

    explicit MetrixItemWithHistroy(MetrixSameTickBase* owner)
        : MetrixItem<T>(owner), history_(std::is_same<T, int>::value, false) {}

    void measure(unsigned long long now) override {
        if (!this->active.load(std::memory_order_relaxed)) return;
        const int64_t last = this->owner_ ? this->owner_->lastTickTime.load() : 0;
        const int64_t elapsed = static_cast<int64_t>(now) - last;
        if (elapsed >= kMinIntervalMs) {
            const T taken = this->pending.exchange(0);
            this->value.store(this->getTmpMeasure(taken, static_cast<unsigned long long>(elapsed)));
        } else if (elapsed < 0 || vrl::Random::chance(1, kShortLogOneIn)) {
            VRL_LOGI("(1/5) OXMetrix pasttime too small:%lld start:%lld, curr:%lld. Skip this measure.",
                     static_cast<long long>(elapsed), static_cast<long long>(last), static_cast<long long>(now));
        }
        vrl::LockGuard lk(historyMutex_);
        if (std::is_same<T, int>::value)
            history_.add_int(static_cast<int>(this->value.load()));
        else
            history_.add_double(static_cast<double>(this->value.load()));
    }

    void clear() override {
        this->value.store(0);
        this->pending.exchange(0);
        this->active.store(false);
        if (!std::is_same<T, int>::value) clearHistory();
    }
    void clearHistory() {
        vrl::LockGuard lk(historyMutex_);
        history_.clean();
    }

    int count() const {
        vrl::LockGuard lk(historyMutex_);
        return static_cast<int>(history_.count());
    }
    // int counters: integer extremes; long long counters: real extremes.
    auto min() const {
        vrl::LockGuard lk(historyMutex_);
        if constexpr (std::is_same<T, int>::value)
            return history_.min_int();
        else
            return history_.min_double();
    }
    auto max() const {
        vrl::LockGuard lk(historyMutex_);
        if constexpr (std::is_same<T, int>::value)
            return history_.max_int();
        else
            return history_.max_double();
    }
    double avg() const { return read([](const OXMetrixItemHistoryAccumulator& h) { return h.avg(); }); }
    double median() const { return read([](const OXMetrixItemHistoryAccumulator& h) { return h.median(); }); }
    double quantile_90() const { return read([](const OXMetrixItemHistoryAccumulator& h) { return h.quantile_90(); }); }
    double quantile_95() const { return read([](const OXMetrixItemHistoryAccumulator& h) { return h.quantile_95(); }); }
    double quantile_99() const { return read([](const OXMetrixItemHistoryAccumulator& h) { return h.quantile_99(); }); }

private:
    template <typename F>
    double read(F f) const {
        vrl::LockGuard lk(historyMutex_);
        return f(history_);
    }

    mutable vrl::Mutex historyMutex_;
    OXMetrixItemHistoryAccumulator history_ VRL_GUARDED_BY(historyMutex_);
};

// Bytes fed become bits per second.
class BitRateMetrix : public MetrixItemWithHistroy<int, false> {
public:
    using MetrixItemWithHistroy<int, false>::MetrixItemWithHistroy;
    int getTmpMeasure(int pending, unsigned long long elapsedMs) const override {
        return static_cast<int>(static_cast<int64_t>(pending) * 8000 / static_cast<int64_t>(elapsedMs));
    }
};

// Audio bytes fed become bits per second.
class AUdioBitRateMetrix : public BitRateMetrix {
public:
    using BitRateMetrix::BitRateMetrix;
};

// Events fed become events per second.
class FrameRateMetrix : public MetrixItemWithHistroy<int, false> {
public:
    using MetrixItemWithHistroy<int, false>::MetrixItemWithHistroy;
    int getTmpMeasure(int pending, unsigned long long elapsedMs) const override {
        return static_cast<int>(static_cast<int64_t>(pending) * 1000 / static_cast<int64_t>(elapsedMs));
    }
};

// Bytes fed during the interval.
class BytesMetrix : public MetrixItemWithHistroy<long long, false> {
public:
    using MetrixItemWithHistroy<long long, false>::MetrixItemWithHistroy;
    long long getTmpMeasure(long long pending, unsigned long long) const override { return pending; }
};

// Bytes and messages per message type.
class TypedBytes {
public:
    static constexpr int kRelaySocketSlots = 65;

    TypedBytes(int count, MetrixSameTickBase* owner)
        : owner_(owner),
          count_(std::max(count, 1)),
          pendingBytes_(new std::atomic<uint32_t>[count_]),
          pendingCounts_(new std::atomic<uint32_t>[count_]),
          lastBytes_(new std::atomic<int32_t>[count_]),
          lastCounts_(new std::atomic<int32_t>[count_]) {
        clearAll();
    }
    TypedBytes(const TypedBytes&) = delete;
    TypedBytes& operator=(const TypedBytes&) = delete;

    void add(int type, uint32_t bytes) {
        const int slot = slotOf(type);
        pendingBytes_[slot].fetch_add(bytes, std::memory_order_relaxed);
        pendingCounts_[slot].fetch_add(1, std::memory_order_relaxed);
        if (owner_) owner_->onValueAdd();
    }
    // Moves what was fed since the last tick into the last-tick figures.
    void measure() {
        for (int i = 0; i < count_; ++i) {
            lastBytes_[i].store(static_cast<int32_t>(pendingBytes_[i].exchange(0)));
            lastCounts_[i].store(static_cast<int32_t>(pendingCounts_[i].exchange(0)));
        }
    }
    void clearAll() {
        for (int i = 0; i < count_; ++i) {
            pendingBytes_[i].store(0);
            pendingCounts_[i].store(0);
            lastBytes_[i].store(0);
            lastCounts_[i].store(0);
        }
    }
    int slotOf(int type) const { return std::clamp(type, 0, count_ - 1); }
    int count() const { return count_; }
    int32_t lastBytes(int type) const { return lastBytes_[slotOf(type)].load(); }
    int32_t lastCounts(int type) const { return lastCounts_[slotOf(type)].load(); }
    uint32_t pendingBytes(int type) const { return pendingBytes_[slotOf(type)].load(); }

    // "[20(audio):12000 , 50 ; 41:300 , 3 ; ]" for the last tick's non-zero slots.
    std::string getNonZeroOfLast() const {
        std::string s = "[";
        const auto& names = type_desc();
        for (int i = 0; i < count_; ++i) {
            const int32_t b = lastBytes_[i].load();
            if (b == 0) continue;
            s += std::to_string(i);
            if (i < static_cast<int>(names.size()) && !names[i].empty()) s += "(" + names[i] + ")";
            s += ":" + std::to_string(b) + " , " + std::to_string(lastCounts_[i].load()) + " ; ";
        }
        return s + "]";
    }

    // Names of the message types, indexed by type.
    static const std::vector<std::string>& type_desc() {
        static const std::vector<std::string> names = [] {
            std::vector<std::string> v(kRelaySocketSlots);
            v[20] = "audio";
            v[30] = "pframe";
            v[31] = "iframe";
            v[50] = "thumb_pframe";
            v[51] = "thumb_iframe";
            v[60] = "nonuni_data";
            v[62] = "uni_data";
            return v;
        }();
        return names;
    }

private:
    MetrixSameTickBase* owner_;
    int count_;
    std::unique_ptr<std::atomic<uint32_t>[]> pendingBytes_;
    std::unique_ptr<std::atomic<uint32_t>[]> pendingCounts_;
    std::unique_ptr<std::atomic<int32_t>[]> lastBytes_;
    std::unique_ptr<std::atomic<int32_t>[]> lastCounts_;
};

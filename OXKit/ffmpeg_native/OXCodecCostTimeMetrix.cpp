/*
 * Collects per-stage codec times and publishes them tick by tick. A sample goes into its stage's
 * pending sum and histories and then notifies the base class; scheduling a tick empties the tick
 * histories and arms a timer whose handler runs the given task on the executor. The timer and
 * detail text share one mutex, while each stage guards its histories with its own. Where both are
 * needed, the outer mutex is taken first, so code holding a history lock must not ask for it.
 */
#include "OXKit/ffmpeg_native/OXCodecCostTimeMetrix.h"

#include <boost/asio/bind_executor.hpp>
#include <chrono>
#include <cstdio>

#include "VRLSdwan/Utils/VRLRandom.h"

CostTimeMetrix::CostTimeMetrix(MetrixSameTickBase* owner) : MetrixItem<int>(owner) {}

void CostTimeMetrix::measure(unsigned long long now) {
    if (!active.load(std::memory_order_relaxed)) return;
    const int64_t last = owner_ ? owner_->lastTickTime.load() : 0;
    const int64_t elapsed = static_cast<int64_t>(now) - last;
    if (elapsed >= kMinIntervalMs) {
        // exchange takes the sum and zeroes it in one step, so a concurrent sample lands in this
        // tick or a later one. With 20 and 25 pending the value becomes 45. On a tick that is too
        // short the sum stays pending.
        value.store(getTmpMeasure(pending.exchange(0), static_cast<unsigned long long>(elapsed)));
    } else if (elapsed < 0 || vrl::Random::chance(1, kShortLogOneIn)) {
        VRL_LOGI("(1/5) OXMetrix pasttime too small:%lld start:%lld, curr:%lld. Skip this measure.",
                 static_cast<long long>(elapsed), static_cast<long long>(last), static_cast<long long>(now));
    }
}

// Both histories survive this, so lifetime figures span a reset.
void CostTimeMetrix::clear() {
    value.store(0);
    pending.store(0);
    active.store(false);
}

void CostTimeMetrix::addSample(int ms) {
    active.store(true, std::memory_order_relaxed);
    pending.fetch_add(ms, std::memory_order_relaxed);
    {
        vrl::LockGuard lk(historyMutex_);
        lifetime_.add_int(ms);
        tick_.add_int(ms);
    }
    // Called after the history lock is released, since cleanTick and the snapshots take that lock
    // too.
    if (owner_) owner_->onValueAdd();
}

// The pending sum is left alone: samples not yet measured carry over.
void CostTimeMetrix::cleanTick() {
    active.store(false, std::memory_order_relaxed);
    vrl::LockGuard lk(historyMutex_);
    tick_.clean();
}

OXMetrixItemHistoryAccumulator CostTimeMetrix::tickHistory() const {
    vrl::LockGuard lk(historyMutex_);
    return tick_;
}

OXMetrixItemHistoryAccumulator CostTimeMetrix::lifetimeHistory() const {
    vrl::LockGuard lk(historyMutex_);
    return lifetime_;
}

OXCodecCostTimeMetrix::OXCodecCostTimeMetrix(TimerMaker timerMaker, boost::asio::any_io_executor handlerExecutor)
    : timerMaker_(std::move(timerMaker)), executor_(std::move(handlerExecutor)) {
    for (auto& s : stages_) s = std::make_unique<CostTimeMetrix>(this);
}

OXCodecCostTimeMetrix::~OXCodecCostTimeMetrix() {
    vrl::LockGuard lk(mutex_);
    cancelPendingLocked();
    timer_.reset();
}

void OXCodecCostTimeMetrix::cancelPendingLocked() {
    if (timer_) timer_->cancel();
}

void OXCodecCostTimeMetrix::stop() {
    MetrixSameTickBase::stop();
    // A pending wait would keep the owner's event loop busy for up to a tick.
    vrl::LockGuard lk(mutex_);
    cancelPendingLocked();
}

void OXCodecCostTimeMetrix::reset() {
    for (auto& s : stages_) s->clear();
    vrl::LockGuard lk(mutex_);
    cancelPendingLocked();
}

void OXCodecCostTimeMetrix::measureAll(unsigned long long now) {
    // Without a total sample the per-frame stages keep their previous values. The loop relies on
    // the enum order from kSend to kTotal; kCreate lies after it and is measured by its own
    // samples.
    if (stages_[kTotal]->hasValue()) {
        for (int i = kSend; i <= kTotal; ++i) stages_[i]->measure(now);
    }
    if (stages_[kCreate]->hasValue()) stages_[kCreate]->measure(now);
}

void OXCodecCostTimeMetrix::schedule(unsigned long long delayMs, std::function<void()>&& task) {
    vrl::UniqueLock lk(mutex_);
    std::shared_ptr<vrl::SteadyTimer> timer = timerMaker_ ? timerMaker_() : nullptr;
    if (!timer) {
        timer_.reset();
        // stop() locks mutex_ itself, so it must be released first. The task is dropped unrun.
        lk.unlock();
        stop();
        return;
    }
    cancelPendingLocked();
    timer_ = timer;
    for (auto& s : stages_) s->cleanTick();
    const auto limit = vrl::SteadyTimer::clock_type::duration::max();
    const auto delay = std::chrono::milliseconds(delayMs);
    // Capped because a longer delay would overflow when converted to the clock's finer unit.
    timer->expires_after(delay > std::chrono::duration_cast<std::chrono::milliseconds>(limit) ? limit : delay);
    // The handler holds the timer, keeping it alive after timer_ is replaced. A cancelled wait
    // arrives with an error and skips the task.
    timer->async_wait(boost::asio::bind_executor(
        executor_, [timer, fn = std::move(task)](const boost::system::error_code& ec) {
            if (!ec) fn();
        }));
}

void OXCodecCostTimeMetrix::add(Stage s, int64_t ms) {
    stages_[s]->addSample(static_cast<int>(ms));
}

std::string OXCodecCostTimeMetrix::detail() const {
    vrl::LockGuard lk(mutex_);
    return detail_;
}

void OXCodecCostTimeMetrix::setDetail(std::string text) {
    vrl::LockGuard lk(mutex_);
    detail_ = std::move(text);
}

VRLPublicIndicator OXCodecCostTimeMetrix::totalIndicator() const {
    VRLPublicIndicator ind;
    const OXMetrixItemHistoryAccumulator h = stages_[kTotal]->lifetimeHistory();
    // Without samples the indicator keeps its default values.
    if (h.count() == 0) return ind;
    ind.median = h.median();
    ind.average = h.avg();
    ind.minimum = h.min_int();
    ind.maximum = h.max_int();
    return ind;
}

std::string OXCodecCostTimeMetrix::lifetimeText(Stage s) const {
    const OXMetrixItemHistoryAccumulator h = stages_[s]->lifetimeHistory();
    char buf[128];
    if (h.count() == 0) {
        std::snprintf(buf, sizeof(buf), "%d,%d,%.1f,%.1f", -1, -1, -1.0, -1.0);
    } else {
        std::snprintf(buf, sizeof(buf), "%d,%d,%.1f,%.1f", h.min_int(), h.max_int(), h.avg(), h.median());
    }
    return buf;
}

/*
 * Fans measuring and clearing out to the stream's six counters and owns the timer handle behind
 * their tick. schedule stores the handle, while stop, reset and the destructor cancel it, all
 * under timerMutex_.
 */
#include "VRLKit/Video/OXCodecMetrix.h"

#include <algorithm>

OXCodecMetrix::~OXCodecMetrix() {
    vrl::LockGuard lk(timerMutex_);
    if (timer_) timer_->cancel();
}

void OXCodecMetrix::stop() {
    MetrixSameTickBase::stop();
    vrl::LockGuard lk(timerMutex_);
    if (timer_) timer_->cancel();
    timer_.reset();
}

void OXCodecMetrix::reset() {
    for (MetrixItemWithHistroy<int>* item :
         std::initializer_list<MetrixItemWithHistroy<int>*>{&camera, &encodeIn, &out, &render, &skip, &bitrate}) {
        item->clear();
    }
    {
        vrl::LockGuard lk(timerMutex_);
        if (timer_) timer_->cancel();
        timer_.reset();
    }
    startTime.store(0);
}

void OXCodecMetrix::measureAll(unsigned long long now) {
    camera.measure(now);
    encodeIn.measure(now);
    out.measure(now);
    render.measure(now);
    skip.measure(now);
    bitrate.measure(now);
}

void OXCodecMetrix::schedule(unsigned long long delayMs, std::function<void()>&& task) {
    // Holding the lock across scheduling keeps stop() or reset() from running before the new
    // handle is stored and so missing it.
    vrl::LockGuard lk(timerMutex_);
    timer_ = VRLDispatch::sharedInst().scheduleOnQueue(VRLDispatch::sharedInst().SharedQ, std::move(task), delayMs);
}

int OXCodecMetrix::currentRate(const MetrixItem<int>& item) const {
    // The floor of 1 ms keeps the elapsed time from being zero right after a tick. The pending
    // count is only read, not consumed.
    const int64_t elapsed = std::max<int64_t>(1, vrl::KitClock::steadyMs() - lastTickTime.load());
    return item.getTmpMeasure(item.pending.load(), static_cast<unsigned long long>(elapsed));
}

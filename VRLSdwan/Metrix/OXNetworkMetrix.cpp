/*
 * Drives the measuring ticks of a relay socket's counters with a timer asked from the factory
 * before each wait. schedule() arms the timer and runs the task only if the wait ends without an
 * error, so a cancel from stop(), reset() or the destructor ends the chain of ticks. timerMutex_
 * guards the timer pointer in all of them.
 */
#include "VRLSdwan/Metrix/OXNetworkMetrix.h"

#include <chrono>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

OXNetworkMetrix::OXNetworkMetrix(TimerFactory timerFactory) : timerFactory_(std::move(timerFactory)) {
    VRL_LOGI("OXNetworkMetrix inited");
}

OXNetworkMetrix::~OXNetworkMetrix() {
    vrl::LockGuard lk(timerMutex_);
    if (timer_) timer_->cancel();
    timer_.reset();
}

void OXNetworkMetrix::stop() {
    MetrixSameTickBase::stop();
    vrl::LockGuard lk(timerMutex_);
    if (timer_) timer_->cancel();
    timer_.reset();
}

void OXNetworkMetrix::cancelPendingWait() {
    vrl::LockGuard lk(timerMutex_);
    if (timer_) timer_->cancel();
}

void OXNetworkMetrix::reset() {
    outBytes.clear();
    inBytes.clear();
    recvPerType.clearAll();
    sendPerType.clearAll();
    cancelPendingWait();
    // The cancelled wait ended the chain; let the next value start a new one.
    startTime.store(0);
}

void OXNetworkMetrix::measureAll(unsigned long long now) {
    outBytes.measure(now);
    inBytes.measure(now);
    recvPerType.measure();
    sendPerType.measure();
}

void OXNetworkMetrix::schedule(unsigned long long delayMs, std::function<void()>&& task) {
    TimerPtr timer = timerFactory_ ? timerFactory_() : nullptr;
    if (!timer) {
        // Runs before timerMutex_ is taken below, because stop() locks that mutex itself.
        stop();
        return;
    }
    vrl::LockGuard lk(timerMutex_);
    timer_ = timer;
    timer->cancel();
    // expires_after saturates at the clock's limits.
    timer->expires_after(std::chrono::milliseconds(delayMs));
    timer->async_wait([task = std::move(task)](const boost::system::error_code& ec) {
        if (!ec) task();
    });
}

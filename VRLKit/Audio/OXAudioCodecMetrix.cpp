/*
 * Holds the timer behind the periodic measurement and turns the collected history into a report.
 * Each schedule call replaces the stored timer handle, and stop, reset and the destructor cancel
 * the one stored last. The handle is touched only under timerMutex_.
 */
#include "VRLKit/Audio/OXAudioCodecMetrix.h"

OXAudioCodecMetrix::~OXAudioCodecMetrix() {
    vrl::LockGuard lk(timerMutex_);
    if (timer_) timer_->cancel();
}

void OXAudioCodecMetrix::stop() {
    MetrixSameTickBase::stop();
    vrl::LockGuard lk(timerMutex_);
    if (timer_) timer_->cancel();
    timer_.reset();
}

void OXAudioCodecMetrix::reset() {
    bitrate.clear();
    {
        vrl::LockGuard lk(timerMutex_);
        if (timer_) timer_->cancel();
        timer_.reset();
    }
    startTime.store(0);
}

void OXAudioCodecMetrix::measureAll(unsigned long long now) { bitrate.measure(now); }

void OXAudioCodecMetrix::schedule(unsigned long long delayMs, std::function<void()>&& task) {
    vrl::LockGuard lk(timerMutex_);
    timer_ = VRLDispatch::sharedInst().scheduleOnQueue(VRLDispatch::sharedInst().SharedQ, std::move(task), delayMs);
}

VRLPublicIndicator OXAudioCodecMetrix::bitrateIndicator(int count) const {
    VRLPublicIndicator ind;
    if (bitrate.count() == 0) return ind;
    // A median of 65536 is reported as 64.
    ind.median = bitrate.median() / kReportUnit;
    ind.average = bitrate.avg() / kReportUnit;
    ind.minimum = bitrate.min() / kReportUnit;
    ind.maximum = bitrate.max() / kReportUnit;
    ind.count = count;
    ind.unset = false;
    return ind;
}

/*
 * Rates how much of each window a member spent without slow round trips. saveRTT counts high and
 * lost samples, tick closes a window when it is full, and stop closes the running one early over
 * the ticks it had. Counting runs while audio or video is on; a nonzero countingSince marks that,
 * and the time it holds enters no calculation.
 */
#include "VRLKit/CallQuality/VRLQXLARTT.h"

#include <algorithm>

namespace {

constexpr double kPercent = 100.0;
constexpr int32_t kLeftValue = -2;
constexpr int32_t kNotCountingValue = -1;

}  // namespace

void VRLQXLARTTModel::append(int32_t divisorTicks) {
    int32_t value = 0;
    // The first match wins: more than 50 lost samples give 0 even if counting has ended since;
    // otherwise a window that closes while not counting gives -1.
    if (left) {
        value = kLeftValue;
    } else if (lostCount > VRLQXLARTT::kMaxLostSamples) {
        value = 0;
    } else if (countingSince == 0) {
        value = kNotCountingValue;
    } else {
        // With 60 ticks and 15 high samples this is 45 / 60, so 75. More high samples than ticks
        // would go negative, hence the floor of 0.
        const double rate = static_cast<double>(divisorTicks - highCount) / divisorTicks * kPercent;
        value = std::max(0, static_cast<int32_t>(rate));
    }
    values.push_back(value);
    highCount = 0;
    lostCount = 0;
}

void VRLQXLARTTModel::calculate() { append(window); }

// A window cut short has counted only `tickCount` ticks (each tick follows
// one sample); dividing by the full window length would report a nearly
// empty window as almost entirely low-RTT.
void VRLQXLARTTModel::calculatePartial() { append(std::min(std::max({tickCount, highCount, 1}), window)); }

VRLQXLARTTModel& VRLQXLARTT::model(int64_t uid) { return models_[uid]; }

// Switching a medium on while counting already runs clears that medium's
// stopped flag as well, so switching the other medium off later does not end
// counting while this one is still on.
void VRLQXLARTT::switchMedium(bool on, int64_t timeMs, VRLQXLARTTModel& m, bool VRLQXLARTTModel::*own,
                              bool VRLQXLARTTModel::*other) {
    if (on) {
        if (m.countingSince <= 0) m.countingSince = timeMs;
        m.*own = false;
        return;
    }
    // Switching off ends the counting once the other medium is stopped too; when nothing is being
    // counted it changes nothing.
    if (m.countingSince != 0) {
        m.*own = true;
        if (m.*other) m.countingSince = 0;
    }
}

void VRLQXLARTT::startAudio(bool on, int64_t timeMs, int64_t uid) {
    vrl::RecursiveLockGuard lk(mutex_);
    switchMedium(on, timeMs, model(uid), &VRLQXLARTTModel::audioStopped, &VRLQXLARTTModel::videoStopped);
}

void VRLQXLARTT::startVideo(bool on, int64_t timeMs, int64_t uid) {
    vrl::RecursiveLockGuard lk(mutex_);
    switchMedium(on, timeMs, model(uid), &VRLQXLARTTModel::videoStopped, &VRLQXLARTTModel::audioStopped);
}

void VRLQXLARTT::saveRTT(int32_t rttMs, int64_t uid) {
    vrl::RecursiveLockGuard lk(mutex_);
    auto& m = model(uid);
    if (m.countingSince == 0) return;
    // 399 counts as nothing, 400 as high. Ordinary samples need no counter, as the rate starts
    // from the ticks.
    if (rttMs >= kHighRttMs) {
        ++m.highCount;
    } else if (rttMs == kLostSample) {
        ++m.lostCount;
    }
}

void VRLQXLARTT::stop() {
    vrl::RecursiveLockGuard lk(mutex_);
    for (auto& kv : models_) kv.second.calculatePartial();
}

void VRLQXLARTT::calculate() {
    vrl::RecursiveLockGuard lk(mutex_);
    for (auto& kv : models_) kv.second.calculate();
}

std::vector<int32_t> VRLQXLARTT::result(int64_t uid) {
    vrl::RecursiveLockGuard lk(mutex_);
    const auto it = models_.find(uid);
    return it == models_.end() ? std::vector<int32_t>{} : it->second.values;
}

void VRLQXLARTT::lastLowRTTRate(const std::function<void(int64_t, float)>& fn) {
    vrl::RecursiveLockGuard lk(mutex_);
    for (const auto& kv : models_) {
        const auto& v = kv.second.values;
        fn(kv.first, v.empty() ? -1.0f : static_cast<float>(v.back()));
    }
}

void VRLQXLARTT::tick() {
    vrl::RecursiveLockGuard lk(mutex_);
    for (auto& kv : models_) {
        auto& m = kv.second;
        // The closing tick is counted into the new window, so the count restarts at 1.
        if (m.tickCount >= m.window) {
            m.calculate();
            m.window = kMinuteTicks;
            m.tickCount = 0;
        }
        ++m.tickCount;
    }
}

void VRLQXLARTT::clear() {
    vrl::RecursiveLockGuard lk(mutex_);
    models_.clear();
}

void VRLQXLARTT::startTimerFirst(int32_t window, int64_t uid) {
    vrl::RecursiveLockGuard lk(mutex_);
    auto& m = model(uid);
    m.window = window > 0 ? window : kMinuteTicks;
    m.tickCount = 0;
}

void VRLQXLARTT::leavedTime(int64_t timeMs, int64_t uid) {
    vrl::RecursiveLockGuard lk(mutex_);
    // Both media go off, which ends counting, so joinUid alone does not resume it: startAudio or
    // startVideo must follow.
    startAudio(false, timeMs, uid);
    startVideo(false, timeMs, uid);
    model(uid).left = true;
}

void VRLQXLARTT::joinUid(int64_t uid) {
    vrl::RecursiveLockGuard lk(mutex_);
    model(uid).left = false;
}

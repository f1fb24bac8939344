/*
 * Measures, for each member uid, what share of its session time the audio or video stood still,
 * and appends one value per window. Session and freeze events add closed periods to running
 * totals; a start time of 0 means no period is open. The tick closes a full window: calculate
 * turns the totals into a value and zeroes them. Event times are subtracted from the wall clock
 * read in tick, so callers must pass times from that same clock.
 */
#include "VRLKit/CallQuality/VRLQXLACaton.h"

#include <algorithm>

#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

constexpr int64_t kMsPerTick = 1000;
constexpr double kPercent = 100.0;
constexpr int32_t kMaxRate = 100;
// After the end-of-call stop, a window with no more session time than this
// adds no value.
constexpr int64_t kStoppedMinSessionMs = 15000;
// Rates from this value on are logged as a warning as well.
constexpr int32_t kHighRateWarning = 31;
// value of a window whose member left / had no session time
constexpr int32_t kLeftValue = -2;
constexpr int32_t kNoSessionValue = -1;
// An audio freeze opens at this many missed frames.
constexpr int32_t kAudioMissesToFreeze = 2;

}  // namespace

void VRLQXLACatonModel::calculate(int64_t nowMs) {
    // A freeze still open is split at nowMs: the part before counts here, the rest in the next
    // window. The session below is split the same way.
    if (freezeStart > 0) {
        freezeTotal += nowMs - freezeStart;
        freezeStart = nowMs;
    }
    if (sessionStart > 0) {
        sessionTime += nowMs - sessionStart;
        sessionStart = nowMs;
    }
    bool hasValue = true;
    bool compute = false;
    int32_t value = 0;
    // Order decides: a member that left gets -2 even after stop, and a stopped window of 15000 ms
    // or less appends nothing. Both ways into the computation leave sessionTime above zero for the
    // division below.
    if (left) {
        value = kLeftValue;
    } else if (stopped) {
        hasValue = sessionTime > kStoppedMinSessionMs;
        compute = hasValue;
    } else if (sessionTime <= 0) {
        value = kNoSessionValue;
    } else {
        compute = true;
    }
    if (compute) {
        // Durations from setFreezeDuration win over freezes timed from events and are set against
        // the window's nominal length: with 60 ticks, 15000 ms give 15000 / 60000, so 25.
        if (measuredFreezeTotal > 0) {
            const double rate = static_cast<double>(measuredFreezeTotal) / (window * kMsPerTick) * kPercent;
            value = std::clamp(static_cast<int32_t>(rate), 0, kMaxRate);
        } else if (freezeTotal <= 0) {
            value = 0;
        } else {
            value = static_cast<int32_t>(static_cast<double>(freezeTotal) / sessionTime * kPercent);
            VRL_LOGI("%s caton value %lld, mix druation %lld, rate %d", isAudio ? "audio" : "video",
                     static_cast<long long>(freezeTotal), static_cast<long long>(sessionTime), value);
            if (value >= kHighRateWarning) {
                VRL_LOGW("%s caton value %lld, mix druation %lld, rate %d", isAudio ? "audio" : "video",
                         static_cast<long long>(freezeTotal), static_cast<long long>(sessionTime), value);
                value = std::clamp(value, 0, kMaxRate);
            }
        }
    }
    if (hasValue) values.push_back(value);
    freezeTotal = 0;
    measuredFreezeTotal = 0;
    sessionTime = 0;
}

void VRLQXLACatonModel::tick() {
    // The check comes before the count, so the closing tick is the first of the next window: with
    // a window of 60, tick 61 closes and leaves the count at 1. calculate must run before window
    // is replaced, since it divides by it.
    if (tickCount >= window) {
        calculate(vrl::KitClock::wallMs());
        window = VRLXLAProtocol::kMinuteTicks;
        tickCount = 0;
    }
    ++tickCount;
}

void VRLQXLACaton::setMediaKind(bool isAudio) {
    vrl::RecursiveLockGuard lk(mutex_);
    mediaIsAudio_ = isAudio;
}

bool VRLQXLACaton::isAudio() const {
    vrl::RecursiveLockGuard lk(mutex_);
    return mediaIsAudio_;
}

VRLQXLACatonModel& VRLQXLACaton::model(int64_t uid) { return models_[uid]; }

int64_t VRLQXLACaton::minFreezeMs() const { return mediaIsAudio_ ? kMinAudioFreezeMs : kMinVideoFreezeMs; }

void VRLQXLACaton::setEnable(bool enable, int64_t timeMs, int64_t uid) {
    vrl::RecursiveLockGuard lk(mutex_);
    VRL_LOGD("enable %d type %d uid %lld", enable ? 1 : 0, mediaIsAudio_ ? 1 : 0, static_cast<long long>(uid));
    auto& m = model(uid);
    if (!m.enabled) {
        if (m.sessionStart > 0) m.sessionTime += timeMs - m.sessionStart;
        if (m.freezeStart > 0) m.freezeTotal += timeMs - m.freezeStart;
        m.sessionStart = 0;
        m.freezeStart = 0;
    }
    m.enabled = enable;
}

void VRLQXLACaton::start(int64_t timeMs, int64_t uid) {
    vrl::RecursiveLockGuard lk(mutex_);
    auto& m = model(uid);
    if (m.enabled && m.sessionStart <= 0) m.sessionStart = timeMs;
}

void VRLQXLACaton::end(int64_t timeMs, int64_t uid) {
    vrl::RecursiveLockGuard lk(mutex_);
    endFreeze(timeMs, uid);
    auto& m = model(uid);
    if (m.sessionStart != 0) {
        m.sessionTime += timeMs - m.sessionStart;
        m.sessionStart = 0;
    }
}

void VRLQXLACaton::endAllWithTime(int64_t timeMs) {
    vrl::RecursiveLockGuard lk(mutex_);
    for (auto& kv : models_) end(timeMs, kv.first);
}

void VRLQXLACaton::startFreeze(int64_t timeMs, int64_t uid) {
    vrl::RecursiveLockGuard lk(mutex_);
    const int kind = mediaIsAudio_ ? 1 : 0;
    VRL_LOGD("enter type %d uid %lld", kind, static_cast<long long>(uid));
    auto& m = model(uid);
    if (!m.enabled || m.sessionStart == 0 || m.freezeStart > 0) return;
    if (mediaIsAudio_) {
        // The first miss is only counted; the second opens the freeze, at its own time. While it
        // is open, the check above returns early.
        if (++m.missCount == kAudioMissesToFreeze) {
            m.freezeStart = timeMs;
            VRL_LOGI("audio start freeze uid %lld, time %lld", static_cast<long long>(uid),
                     static_cast<long long>(timeMs));
        }
    } else {
        m.freezeStart = timeMs;
    }
    VRL_LOGD("end type %d uid %lld", kind, static_cast<long long>(uid));
}

void VRLQXLACaton::endFreeze(int64_t timeMs, int64_t uid) {
    vrl::RecursiveLockGuard lk(mutex_);
    const int kind = mediaIsAudio_ ? 1 : 0;
    VRL_LOGD("enter type %d uid %lld", kind, static_cast<long long>(uid));
    auto& m = model(uid);
    if (m.freezeStart == 0) return;
    const auto lasted = static_cast<int32_t>(timeMs - m.freezeStart);
    // Shorter freezes are dropped whole: for audio, 200 ms adds nothing and 201 ms adds all 201.
    if (lasted >= minFreezeMs()) {
        m.freezeTotal += lasted;
        if (mediaIsAudio_) {
            VRL_LOGI("audio end freeze uid %lld, total duration %lld", static_cast<long long>(uid),
                     static_cast<long long>(m.freezeTotal));
        }
    }
    m.freezeStart = 0;
    m.missCount = 0;
    VRL_LOGD("end type %d uid %lld", kind, static_cast<long long>(uid));
}

void VRLQXLACaton::setFreezeDuration(int32_t durationMs, int64_t uid) {
    vrl::RecursiveLockGuard lk(mutex_);
    auto& m = model(uid);
    if (m.enabled && m.sessionStart != 0 && durationMs >= minFreezeMs()) m.measuredFreezeTotal += durationMs;
}

void VRLQXLACaton::stop() {
    vrl::RecursiveLockGuard lk(mutex_);
    // Appends no value itself; later windows need more than 15000 ms of session, and the flag
    // stays until clear drops the models.
    for (auto& kv : models_) kv.second.stopped = true;
}

std::vector<int32_t> VRLQXLACaton::result(int64_t uid) {
    vrl::RecursiveLockGuard lk(mutex_);
    // find, unlike model, does not create an entry for an unknown uid.
    const auto it = models_.find(uid);
    return it == models_.end() ? std::vector<int32_t>{} : it->second.values;
}

void VRLQXLACaton::lastLostRate(const std::function<void(int64_t, float)>& fn) {
    vrl::RecursiveLockGuard lk(mutex_);
    for (const auto& kv : models_) {
        const auto& v = kv.second.values;
        fn(kv.first, v.empty() ? -1.0f : static_cast<float>(v.back()));
    }
}

void VRLQXLACaton::tick() {
    vrl::RecursiveLockGuard lk(mutex_);
    for (auto& kv : models_) kv.second.tick();
}

void VRLQXLACaton::clear() {
    vrl::RecursiveLockGuard lk(mutex_);
    models_.clear();
}

void VRLQXLACaton::startTimerFirst(int32_t window, int64_t uid) {
    vrl::RecursiveLockGuard lk(mutex_);
    auto& m = model(uid);
    // A zero window would make the divisor in calculate zero, so anything not positive falls back
    // to the minute.
    m.window = window > 0 ? window : kMinuteTicks;
    m.tickCount = 0;
}

void VRLQXLACaton::leavedTime(int64_t timeMs, int64_t uid) {
    vrl::RecursiveLockGuard lk(mutex_);
    // Closes the open periods. Windows that close before the next joinUid yield -2, including the
    // one now running, whatever session time it holds.
    end(timeMs, uid);
    model(uid).left = true;
}

void VRLQXLACaton::joinUid(int64_t uid) {
    vrl::RecursiveLockGuard lk(mutex_);
    auto& m = model(uid);
    m.left = false;
    // Copied for the log lines in calculate; a later setMediaKind does not reach it.
    m.isAudio = mediaIsAudio_;
}

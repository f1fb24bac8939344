#include "VRLSdwan/Session/VRLRequestBudget.h"

VRLRequestBudget::VRLRequestBudget(const Limits& limits)
    : limits_(limits), sessionBytes_(limits.bytesPerSession, limits.windowMs) {}

bool VRLRequestBudget::KeyFrameClock::allows(bool isThumb, int64_t nowMs, int64_t intervalMs) const {
    const int64_t last = lastMs[isThumb ? 1 : 0];
    // A clock that went back counts as a new interval.
    return last == 0 || nowMs < last || nowMs - last >= intervalMs;
}

VRLRequestBudget::Requester& VRLRequestBudget::requesterOf(long long requester) {
    auto it = requesters_.find(requester);
    if (it != requesters_.end()) {
        byAge_.splice(byAge_.end(), byAge_, it->second.age);
        return it->second;
    }
    if (requesters_.size() >= limits_.maxRequesters && !byAge_.empty()) {
        requesters_.erase(byAge_.front());
        byAge_.pop_front();
    }
    auto& r = requesters_.emplace(std::piecewise_construct, std::forward_as_tuple(requester),
                                  std::forward_as_tuple(limits_))
                  .first->second;
    r.age = byAge_.insert(byAge_.end(), requester);
    return r;
}

uint32_t VRLRequestBudget::bytesRequesters(int64_t nowMs) const {
    uint32_t n = 0;
    for (const auto& kv : requesters_) {
        const Requester& r = kv.second;
        // A clock that went back counts the request as recent.
        if (r.askedBytes && (nowMs < r.askedBytesMs || nowMs - r.askedBytesMs < limits_.windowMs)) ++n;
    }
    return n == 0 ? 1 : n;
}

bool VRLRequestBudget::takeBytes(long long requester, size_t n, int64_t nowMs) {
    const uint32_t units = n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
    vrl::LockGuard lk(mutex_);
    Requester& r = requesterOf(requester);
    r.askedBytes = true;
    r.askedBytesMs = nowMs;
    const uint32_t evenPart = limits_.bytesPerSession / bytesRequesters(nowMs);
    // The requester's own allowance first: what it may not have does not
    // come out of what the others share.
    return r.bytes.takeN(nowMs, units, evenPart) && sessionBytes_.takeN(nowMs, units);
}

bool VRLRequestBudget::takeKeyFrame(long long requester, bool isThumb, int64_t nowMs) {
    vrl::LockGuard lk(mutex_);
    KeyFrameClock& own = requesterOf(requester).keyFrames;
    if (!own.allows(isThumb, nowMs, limits_.keyFrameIntervalMs) ||
        !sessionKeyFrames_.allows(isThumb, nowMs, limits_.keyFrameIntervalMs))
        return false;
    own.mark(isThumb, nowMs);
    sessionKeyFrames_.mark(isThumb, nowMs);
    return true;
}


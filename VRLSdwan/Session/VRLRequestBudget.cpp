#include "VRLSdwan/Session/VRLRequestBudget.h"

#include <algorithm>

VRLRequestBudget::VRLRequestBudget(const Limits& limits)
    : limits_(limits),
      sessionBytes_(limits.bytesPerSession, limits.windowMs),
      pooledBytes_(limits.bytesPerRequester, limits.windowMs) {}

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
        // Ids cost nothing to invent: a flood of new ones makes room among
        // those without a standing first (the one heard from longest ago),
        // then among those of the least, so a requester's standing is not
        // pushed out with them.
        auto gone = byAge_.begin();
        for (auto it = byAge_.begin(); it != byAge_.end(); ++it) {
            const uint64_t weight = requesters_.at(*it).standing.weight;
            if (weight < requesters_.at(*gone).standing.weight) gone = it;
            if (weight == 0) break;
        }
        requesters_.erase(*gone);
        byAge_.erase(gone);
    }
    auto& r = requesters_.emplace(std::piecewise_construct, std::forward_as_tuple(requester),
                                  std::forward_as_tuple(limits_))
                  .first->second;
    r.age = byAge_.insert(byAge_.end(), requester);
    return r;
}

bool VRLRequestBudget::askedWithin(const Requester& r, int64_t nowMs, int64_t ms) {
    // A clock that went back counts the request as recent.
    return r.askedBytes && (nowMs < r.askedBytesMs || nowMs - r.askedBytesMs < ms);
}

VRLRequestBudget::Part VRLRequestBudget::partOf(const Requester& r, int64_t nowMs) const {
    long double ownWeights = 0;
    size_t owners = 0;
    uint32_t pooled = 0;
    for (const auto& kv : requesters_) {
        const Requester& o = kv.second;
        // A part of one's own is kept a while; the one shared part is split
        // among those drawing on it now, so it is whole again a window after
        // a flood of them stops.
        if (o.standing.isPooled()) {
            if (askedWithin(o, nowMs, limits_.windowMs)) ++pooled;
        } else if (askedWithin(o, nowMs, limits_.partKeptMs)) {
            ownWeights += static_cast<long double>(o.standing.weight);
            ++owners;
        }
    }
    // However many ask without a standing, they weigh as one requester of
    // the mean standing (all of it when nobody has one).
    const long double pooledWeight = pooled == 0 ? 0 : owners == 0 ? 1 : ownWeights / static_cast<long double>(owners);
    const long double total = ownWeights + pooledWeight;
    const long double weight = r.standing.isPooled() ? pooledWeight : static_cast<long double>(r.standing.weight);
    const uint32_t share = total <= 0 ? limits_.bytesPerSession
                                      : static_cast<uint32_t>(static_cast<long double>(limits_.bytesPerSession) * weight / total);
    if (!r.standing.isPooled()) return Part{share, share};
    // The one part, evenly among those drawing on it: however many the
    // greedy ones are, they cannot drain it before the others ask.
    const uint32_t pool = std::min(share, limits_.bytesPerRequester);
    return Part{pool, pool / std::max<uint32_t>(pooled, 1)};
}

bool VRLRequestBudget::takeBytes(long long requester, const Standing& standing, size_t n, int64_t nowMs) {
    const uint32_t units = n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
    vrl::LockGuard lk(mutex_);
    Requester& r = requesterOf(requester);
    r.askedBytes = true;
    r.askedBytesMs = nowMs;
    r.standing = standing;
    const Part part = partOf(r, nowMs);
    // The requester's own allowance first: what it may not have does not
    // come out of what the others share.
    if (!r.bytes.takeN(nowMs, units, part.mine)) return false;
    return (!standing.isPooled() || pooledBytes_.takeN(nowMs, units, part.group)) && sessionBytes_.takeN(nowMs, units);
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


#pragma once
// What other members may draw from this member by request: retransmitted
// bytes per second, and key frames of each stream at most once an interval.
// Each requester has its own allowance, and all of them together share one
// for the session, since a requester id costs a relay (or a member) nothing
// to invent. Of the session's bytes a requester may take no more than an
// even part among those that asked for bytes within the last window, so a
// few members asking for everything leave a part for one whose loss is real.
// The table of requesters is bounded: when it is full, the one heard from
// longest ago makes room for a new one. Safe to share between threads.

#include <cstddef>
#include <cstdint>
#include <list>
#include <tuple>
#include <unordered_map>

#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/VRLRateWindow.h"

class VRLRequestBudget {
public:
    struct Limits {
        uint32_t bytesPerRequester = 0;
        uint32_t bytesPerSession = 0;
        int64_t windowMs = 0;
        int64_t keyFrameIntervalMs = 0;
        size_t maxRequesters = 0;
    };

    explicit VRLRequestBudget(const Limits& limits);

    // Whether `requester` may draw n more retransmitted bytes at nowMs (any
    // monotonic clock).
    bool takeBytes(long long requester, size_t n, int64_t nowMs);
    // Whether a key-frame request of `requester` for the stream goes through
    // at nowMs: neither it nor anybody else had one through within the
    // interval (a key frame reaches every member).
    bool takeKeyFrame(long long requester, bool isThumb, int64_t nowMs);

private:
    static constexpr int kStreams = 2;  // main, thumbnail
    struct KeyFrameClock {
        int64_t lastMs[kStreams] = {0, 0};
        // Whether the stream's interval has passed at nowMs.
        bool allows(bool isThumb, int64_t nowMs, int64_t intervalMs) const;
        void mark(bool isThumb, int64_t nowMs) { lastMs[isThumb ? 1 : 0] = nowMs; }
    };
    struct Requester {
        explicit Requester(const Limits& l) : bytes(l.bytesPerRequester, l.windowMs) {}
        VRLRateWindow bytes;
        KeyFrameClock keyFrames;
        // Of its last request for bytes; none yet when not set.
        int64_t askedBytesMs = 0;
        bool askedBytes = false;
        std::list<long long>::iterator age;
    };
    Requester& requesterOf(long long requester) VRL_REQUIRES(mutex_);
    // Requesters that asked for bytes within the window before nowMs (at least one).
    uint32_t bytesRequesters(int64_t nowMs) const VRL_REQUIRES(mutex_);

    const Limits limits_;
    vrl::Mutex mutex_;
    VRLRateWindow sessionBytes_;
    KeyFrameClock sessionKeyFrames_ VRL_GUARDED_BY(mutex_);
    std::unordered_map<long long, Requester> requesters_ VRL_GUARDED_BY(mutex_);
    // Requester ids, the one heard from longest ago first.
    std::list<long long> byAge_ VRL_GUARDED_BY(mutex_);
};

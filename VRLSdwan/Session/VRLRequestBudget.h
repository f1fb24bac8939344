#pragma once
// What other members may draw from this member by request: retransmitted
// bytes per second, and key frames of each stream at most once an interval.
// Each requester has its own allowance, and all of them together share one
// for the session, since a requester id costs a relay (or a member) nothing
// to invent. The session's bytes are split into parts among those that asked
// for bytes within the last few seconds, and nothing cheap buys a part: a
// requester with a standing of its own (a listed member; before the list,
// one whose queues delivered media lately) has a part in proportion to its
// weight, and all requesters without one share a single part evenly, as
// large as the mean of the others' and never more than one requester's
// allowance.
// So a few members asking for everything leave a part for one whose loss is
// real, and any number of invented ids take no more than one requester
// could, even in the moment before the others ask. The table of requesters
// is bounded: when it is full, the one without a standing heard from
// longest ago makes room for a new one (when all have one, the one of the
// least). Safe to share between threads.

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
        // How long a requester's part is kept for it after its last request
        // for bytes: a burst of requests from others in between takes no
        // more than their own parts.
        int64_t partKeptMs = 0;
    };

    // Where a requester stands for the split of the session's bytes.
    struct Standing {
        // No part of its own: it shares the one part of all such requesters.
        static Standing pooled() { return Standing{}; }
        // A part of its own in proportion to `weight` (above 0) among the others that have one.
        static Standing own(uint64_t weight) { return Standing{weight}; }
        bool isPooled() const { return weight == 0; }
        uint64_t weight = 0;
    };

    explicit VRLRequestBudget(const Limits& limits);

    // Whether `requester`, standing as given, may draw n more retransmitted
    // bytes at nowMs (any monotonic clock).
    bool takeBytes(long long requester, const Standing& standing, size_t n, int64_t nowMs);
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
        Standing standing;
        std::list<long long>::iterator age;
    };
    Requester& requesterOf(long long requester) VRL_REQUIRES(mutex_);
    // Of the session's bytes: the part r draws on (the requesters without a
    // standing' one part when r has none), and what r itself may take.
    struct Part {
        uint32_t group = 0;
        uint32_t mine = 0;
    };
    // Whether r asked for bytes within ms before nowMs.
    static bool askedWithin(const Requester& r, int64_t nowMs, int64_t ms);
    // r's part among the requesters asking lately.
    Part partOf(const Requester& r, int64_t nowMs) const VRL_REQUIRES(mutex_);

    const Limits limits_;
    vrl::Mutex mutex_;
    VRLRateWindow sessionBytes_;
    // What the requesters without a part of their own draw together: one
    // requester's allowance at most.
    VRLRateWindow pooledBytes_;
    KeyFrameClock sessionKeyFrames_ VRL_GUARDED_BY(mutex_);
    std::unordered_map<long long, Requester> requesters_ VRL_GUARDED_BY(mutex_);
    // Requester ids, the one heard from longest ago first.
    std::list<long long> byAge_ VRL_GUARDED_BY(mutex_);
};

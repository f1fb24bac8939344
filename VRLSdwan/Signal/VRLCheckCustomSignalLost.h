#pragma once
// Bookkeeping with which call control notices lost custom signals: UUIDs a
// peer says it sent that have not arrived (given up after 5000 ms), and the
// gaps among the custom sequence ids received from each sender (asked for
// again twice, then given up). It sends nothing itself.
//
// Sequence ids come from the senders: each sender numbers its own, and what
// is kept of them is bounded whatever they send. A sender keeps at most
// kMaxReceivedIds received ids and kMaxMissingIds missing ones (a gap that
// would take more gives up the ids below it), and one check asks for at most
// kMaxIdsPerCheck ids over all senders, so that the state sync carrying them
// stays a small fraction of a datagram. What a sender's ids gave up is logged
// by the next check, in one line.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/thread/recursive_mutex.hpp>

#include "VRLSdwan/Utils/VRLMutex.h"

class VRLCheckCustomSignalLost {
public:
    using TimeoutCallback = std::function<void(const std::string& uuid)>;

    // How long a recorded UUID is waited for.
    static constexpr int64_t kUuidTimeoutMs = 5000;
    // Received ids kept per sender before the smallest are dropped.
    static constexpr size_t kMaxReceivedIds = 512;
    // Missing ids kept per sender.
    static constexpr size_t kMaxMissingIds = 512;
    // Ids one check returns, over all senders.
    static constexpr size_t kMaxIdsPerCheck = 512;
    // Checks that may return a missing id before it is given up.
    static constexpr int kAskAgainTimes = 2;

    VRLCheckCustomSignalLost() = default;
    ~VRLCheckCustomSignalLost();
    VRLCheckCustomSignalLost(const VRLCheckCustomSignalLost&) = delete;
    VRLCheckCustomSignalLost& operator=(const VRLCheckCustomSignalLost&) = delete;

    void addUUID(const std::string& uuid);
    void removeUUID(const std::string& uuid);
    // Reports (with the lock held: the callback may call back in) and forgets
    // UUIDs recorded more than kUuidTimeoutMs ago.
    void checkUUIDTimeOut(const TimeoutCallback& callback);
    // checkUUIDTimeOut, then whether UUIDs are still pending.
    bool checkNeedSendSyncSignal(const TimeoutCallback& callback);

    // Records id `id` received from `sender`.
    void addCustomSeqId(int64_t sender, int32_t id);
    // Ids missing between the ids received from each sender, ascending and
    // without repeats, at most kMaxIdsPerCheck; an id found missing for the
    // third time is given up and counted as received. Logs what each sender's
    // ids gave up since the last check, in one line per sender.
    std::vector<int32_t> getLostCustomSeqIds();
    // The ids the next getLostCustomSeqIds would return, changing nothing.
    std::vector<int32_t> peekLostCustomSeqIds() const;
    // Forgets the sequence ids of every sender not in `senders`.
    void keepSenders(const std::unordered_set<long long>& senders);
    // Forgets every pending UUID.
    void clear();

    // Server-aligned ms of the last custom signal received; call control
    // writes it on the signal thread and reads it on its own queue.
    std::atomic<int64_t> lastReceiveTime{0};

private:
    // What one sender's ids tell.
    struct SenderIds {
        std::set<int64_t> received;
        std::map<int32_t, int32_t> missingCounts;
        // Ids given up since the last check: from, to and how many were
        // missing; logged by the next check in one line.
        int64_t givenUpFrom = 0;
        int64_t givenUpTo = 0;
        size_t givenUp = 0;
        void giveUp(int64_t from, int64_t to, size_t count);
    };
    static void record(SenderIds& ids, int32_t id);
    // Gives up the oldest gaps while more than kMaxMissingIds ids are missing.
    static void boundMissing(SenderIds& ids);
    // Walks the gaps of `ids` in ascending order until `visit` returns false.
    template <typename Visit>
    static void forEachMissing(const SenderIds& ids, Visit visit);

    std::map<int64_t, SenderIds> senders_ VRL_GUARDED_BY(mutex_);
    std::map<std::string, int64_t> pendingUuids_ VRL_GUARDED_BY(mutex_);
    mutable vrl::RecursiveMutex mutex_;
};

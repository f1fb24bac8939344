#pragma once
// Bookkeeping with which call control notices lost custom signals: UUIDs a
// peer says it sent that have not arrived (given up after 5000 ms), and the
// gaps among the custom sequence ids received from the peer (asked for again
// twice, then given up). It sends nothing itself.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/thread/recursive_mutex.hpp>

class VRLCheckCustomSignalLost {
public:
    using TimeoutCallback = std::function<void(const std::string& uuid)>;

    // How long a recorded UUID is waited for.
    static constexpr int64_t kUuidTimeoutMs = 5000;
    // Received ids kept before the smallest are dropped.
    static constexpr size_t kMaxReceivedIds = 512;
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

    void addCustomSeqId(int32_t id);
    // Ids missing between the received ones, ascending; an id found missing
    // for the third time is given up, logged as lost and counted as received.
    std::vector<int32_t> getLostCustomSeqIds();
    // The ids the next getLostCustomSeqIds would return, changing nothing.
    std::vector<int32_t> peekLostCustomSeqIds() const;
    // Forgets every pending UUID.
    void clear();

    // Server-aligned ms of the last custom signal received; call control
    // writes it on the signal thread and reads it on its own queue.
    std::atomic<int64_t> lastReceiveTime{0};

private:
    std::set<int64_t> receivedSeqIds_;
    std::map<std::string, int64_t> pendingUuids_;
    std::map<int32_t, int32_t> missingCounts_;
    mutable boost::recursive_mutex mutex_;
};

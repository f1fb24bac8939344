#include "VRLSdwan/Signal/VRLCheckCustomSignalLost.h"

#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/NLock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLLogText.h"

VRLCheckCustomSignalLost::~VRLCheckCustomSignalLost() { clear(); }

void VRLCheckCustomSignalLost::addUUID(const std::string& uuid) {
    NLock lk(mutex_);
    if (pendingUuids_.count(uuid) != 0) return;
    pendingUuids_.emplace(uuid, vrl::KitClock::wallMs());
    // UUIDs come from peers: escaped before they reach the log.
    VRL_LOGI("custom signal add uuid %s, queue size %d", VRLLogText::escape(uuid).c_str(),
             static_cast<int>(pendingUuids_.size()));
}

void VRLCheckCustomSignalLost::removeUUID(const std::string& uuid) {
    NLock lk(mutex_);
    auto it = pendingUuids_.find(uuid);
    if (it == pendingUuids_.end()) return;
    pendingUuids_.erase(it);
    VRL_LOGI("custom signal remove uuid %s, queue size %d", VRLLogText::escape(uuid).c_str(),
             static_cast<int>(pendingUuids_.size()));
}

void VRLCheckCustomSignalLost::checkUUIDTimeOut(const TimeoutCallback& callback) {
    NLock lk(mutex_);
    const int64_t now = vrl::KitClock::wallMs();
    for (auto it = pendingUuids_.begin(); it != pendingUuids_.end();) {
        if (now - it->second <= kUuidTimeoutMs) {
            ++it;
            continue;
        }
        // A copy: the callback may remove entries of the map itself.
        const std::string uuid = it->first;
        callback(uuid);
        VRL_LOGI("custom signal timeout callback app, uuid %s, queue size %d", VRLLogText::escape(uuid).c_str(),
                 static_cast<int>(pendingUuids_.size()));
        pendingUuids_.erase(uuid);
        it = pendingUuids_.upper_bound(uuid);
    }
}

bool VRLCheckCustomSignalLost::checkNeedSendSyncSignal(const TimeoutCallback& callback) {
    NLock lk(mutex_);
    checkUUIDTimeOut(callback);
    return !pendingUuids_.empty();
}

void VRLCheckCustomSignalLost::addCustomSeqId(int32_t id) {
    NLock lk(mutex_);
    if (id == 1) {
        // The sender restarted its numbering.
        missingCounts_.clear();
        receivedSeqIds_.clear();
    } else {
        while (receivedSeqIds_.size() > kMaxReceivedIds) receivedSeqIds_.erase(receivedSeqIds_.begin());
    }
    receivedSeqIds_.insert(id);
    if (receivedSeqIds_.size() > 1) {
        const int32_t span = static_cast<int32_t>(static_cast<uint32_t>(*receivedSeqIds_.rbegin()) -
                                                  static_cast<uint32_t>(*receivedSeqIds_.begin()) + 1u);
        if (static_cast<int64_t>(receivedSeqIds_.size()) == span) {
            receivedSeqIds_.erase(receivedSeqIds_.begin(), std::prev(receivedSeqIds_.end()));
        }
    }
}

std::vector<int32_t> VRLCheckCustomSignalLost::getLostCustomSeqIds() {
    NLock lk(mutex_);
    std::vector<int32_t> result;
    if (receivedSeqIds_.empty()) return result;
    // Ids come from the peer: a jump wider than the ids we keep is not asked
    // for id by id (that could mean billions of entries); the ids below it
    // are given up at once and the record restarts at the jump's far end.
    int64_t wideGapEnd = 0;
    for (auto prev = receivedSeqIds_.begin(), it = std::next(prev); it != receivedSeqIds_.end(); prev = it, ++it) {
        if (*it - *prev - 1 > static_cast<int64_t>(kMaxReceivedIds)) {
            VRL_LOGE("custom signal ceqId:%lld-%lld lost", static_cast<long long>(*prev + 1),
                     static_cast<long long>(*it - 1));
            wideGapEnd = *it;
        }
    }
    if (wideGapEnd != 0) {
        receivedSeqIds_.erase(receivedSeqIds_.begin(), receivedSeqIds_.find(wideGapEnd));
        missingCounts_.erase(missingCounts_.begin(), missingCounts_.lower_bound(static_cast<int32_t>(wideGapEnd)));
    }
    std::vector<int32_t> lost;
    auto prev = receivedSeqIds_.begin();
    for (auto it = std::next(prev); it != receivedSeqIds_.end(); prev = it, ++it) {
        for (int64_t g = *prev + 1; g < *it; ++g) {
            const int32_t id = static_cast<int32_t>(g);
            auto count = missingCounts_.find(id);
            if (count == missingCounts_.end()) {
                result.push_back(id);
                missingCounts_[id] = 1;
            } else if (count->second < kAskAgainTimes) {
                result.push_back(id);
                ++count->second;
            } else {
                lost.push_back(id);
            }
        }
    }
    for (int32_t id : lost) {
        missingCounts_.erase(id);
        addCustomSeqId(id);
        VRL_LOGE("custom signal ceqId:%d lost", id);
    }
    return result;
}

std::vector<int32_t> VRLCheckCustomSignalLost::peekLostCustomSeqIds() const {
    NLock lk(mutex_);
    std::vector<int32_t> result;
    if (receivedSeqIds_.empty()) return result;
    // Ids below the last jump wider than the ids we keep would be given up.
    auto from = receivedSeqIds_.begin();
    for (auto prev = receivedSeqIds_.begin(), it = std::next(prev); it != receivedSeqIds_.end(); prev = it, ++it) {
        if (*it - *prev - 1 > static_cast<int64_t>(kMaxReceivedIds)) from = it;
    }
    for (auto prev = from, it = std::next(prev); it != receivedSeqIds_.end(); prev = it, ++it) {
        for (int64_t g = *prev + 1; g < *it; ++g) {
            const auto count = missingCounts_.find(static_cast<int32_t>(g));
            if (count == missingCounts_.end() || count->second < kAskAgainTimes) result.push_back(static_cast<int32_t>(g));
        }
    }
    return result;
}

void VRLCheckCustomSignalLost::clear() {
    NLock lk(mutex_);
    pendingUuids_.clear();
}

/*
 * Keeps two independent records under one recursive mutex: announced UUIDs with the time they were
 * added, and per sender the set of received sequence ids, whose holes are the missing ones. Each
 * arriving id passes through record, which files it and drops finished runs, and then
 * boundMissing, which limits the holes. getLostCustomSeqIds walks those holes, counts how often
 * each was returned and closes those asked for often enough, while peekLostCustomSeqIds does the
 * same walk without counting. Whatever is given up gathers in the sender's entry until the next
 * getLostCustomSeqIds logs it.
 */
#include "VRLSdwan/Signal/VRLCheckCustomSignalLost.h"

#include <algorithm>
#include <iterator>

#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/NLock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLLogText.h"

VRLCheckCustomSignalLost::~VRLCheckCustomSignalLost() { clear(); }

void VRLCheckCustomSignalLost::addUUID(const std::string& uuid) {
    NLock lk(mutex_);
    // A repeated add keeps the first time, so announcing a UUID again does not lengthen its wait.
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
        // Added at 10000, a UUID is still waited for at 15000 and reported at 15001.
        if (now - it->second <= kUuidTimeoutMs) {
            ++it;
            continue;
        }
        // A copy: the callback may remove entries of the map itself.
        const std::string uuid = it->first;
        callback(uuid);
        VRL_LOGI("custom signal timeout callback app, uuid %s, queue size %d", VRLLogText::escape(uuid).c_str(),
                 static_cast<int>(pendingUuids_.size()));
        // Erasing by key and searching again replaces the use of the iterator, which the callback
        // may have invalidated by removing this entry. upper_bound resumes at the next greater
        // UUID, whether or not the entry was still there.
        pendingUuids_.erase(uuid);
        it = pendingUuids_.upper_bound(uuid);
    }
}

bool VRLCheckCustomSignalLost::checkNeedSendSyncSignal(const TimeoutCallback& callback) {
    NLock lk(mutex_);
    // Takes mutex_ a second time on this thread, which works only because the mutex is recursive.
    checkUUIDTimeOut(callback);
    return !pendingUuids_.empty();
}

namespace {

// What one sender's ids gave up makes one line: a sender that makes many
// gaps does not make as many lines.
void logGivenUp(int64_t sender, int64_t from, int64_t to, size_t count) {
    if (count == 1) {
        VRL_LOGE("custom signal ceqId:%lld lost (from %lld)", static_cast<long long>(from),
                 static_cast<long long>(sender));
    } else {
        VRL_LOGE("custom signal ceqId:%lld-%lld lost (%zu ids from %lld)", static_cast<long long>(from),
                 static_cast<long long>(to), count, static_cast<long long>(sender));
    }
}

}  // namespace

void VRLCheckCustomSignalLost::SenderIds::giveUp(int64_t from, int64_t to, size_t count) {
    if (count == 0) return;
    // With givenUp at 0 the stored bounds are left over from an earlier log line, so they are
    // replaced; otherwise the range widens to cover both.
    givenUpFrom = givenUp == 0 ? from : std::min(givenUpFrom, from);
    givenUpTo = givenUp == 0 ? to : std::max(givenUpTo, to);
    givenUp += count;
}

template <typename Visit>
void VRLCheckCustomSignalLost::forEachMissing(const SenderIds& ids, Visit visit) {
    if (ids.received.size() < 2) return;
    for (auto prev = ids.received.begin(), it = std::next(prev); it != ids.received.end(); prev = it, ++it) {
        // The 64-bit counter keeps the step past an id near the int32_t maximum from overflowing.
        // The visitor must not change `received`, since the walk holds iterators into it.
        for (int64_t g = *prev + 1; g < *it; ++g) {
            if (!visit(static_cast<int32_t>(g))) return;
        }
    }
}

void VRLCheckCustomSignalLost::record(SenderIds& ids, int32_t id) {
    if (id == 1) {
        // The sender restarted its numbering.
        ids.missingCounts.clear();
        ids.received.clear();
    } else {
        while (ids.received.size() > kMaxReceivedIds) ids.received.erase(ids.received.begin());
    }
    ids.received.insert(id);
    if (ids.received.size() > 1) {
        // A set without holes has as many members as its span, and then only the largest id is
        // kept as the point to measure from. With 4 and 6 the span is 3 and the size 2, so both
        // stay and 5 is missing; once 5 arrives the set shrinks to 6. The unsigned subtraction
        // avoids signed overflow when the ids lie far apart.
        const int32_t span = static_cast<int32_t>(static_cast<uint32_t>(*ids.received.rbegin()) -
                                                  static_cast<uint32_t>(*ids.received.begin()) + 1u);
        if (static_cast<int64_t>(ids.received.size()) == span) {
            ids.received.erase(ids.received.begin(), std::prev(ids.received.end()));
        }
    }
    // Ids below the smallest one kept are no longer asked for.
    ids.missingCounts.erase(ids.missingCounts.begin(),
                            ids.missingCounts.lower_bound(static_cast<int32_t>(*ids.received.begin())));
}

void VRLCheckCustomSignalLost::boundMissing(SenderIds& ids) {
    // From the newest gap down, keep gaps while they fit; the first that does
    // not is given up with everything below it.
    size_t kept = 0;
    // For 10, 500 and 600 the upper gap of 99 fits, but the lower one of 489 would make 588. So
    // keepFrom is 500, the ids 11 to 499 are given up and 500 and 600 remain. record has just
    // inserted an id, so the set is not empty here.
    for (auto it = ids.received.rbegin(), below = std::next(it); below != ids.received.rend(); it = below, ++below) {
        const auto gap = static_cast<size_t>(*it - *below - 1);
        if (kept + gap <= kMaxMissingIds) {
            kept += gap;
            continue;
        }
        const int64_t keepFrom = *it;
        size_t givenUp = 0;
        for (auto p = ids.received.begin(), q = std::next(p); *p < keepFrom; p = q, ++q) {
            givenUp += static_cast<size_t>(*q - *p - 1);
        }
        const int64_t first = *ids.received.begin() + 1;
        ids.received.erase(ids.received.begin(), ids.received.find(keepFrom));
        ids.missingCounts.erase(ids.missingCounts.begin(),
                                ids.missingCounts.lower_bound(static_cast<int32_t>(keepFrom)));
        ids.giveUp(first, keepFrom - 1, givenUp);
        return;
    }
}

void VRLCheckCustomSignalLost::addCustomSeqId(int64_t sender, int32_t id) {
    NLock lk(mutex_);
    SenderIds& ids = senders_[sender];
    record(ids, id);
    // A single far-off id can open a gap of millions, and forEachMissing steps through gaps id by
    // id, so the limit is applied before the lock is released.
    boundMissing(ids);
}

std::vector<int32_t> VRLCheckCustomSignalLost::getLostCustomSeqIds() {
    NLock lk(mutex_);
    std::vector<int32_t> result;
    for (auto& entry : senders_) {
        SenderIds& ids = entry.second;
        std::vector<int32_t> lost;
        forEachMissing(ids, [&](int32_t g) {
            const auto count = ids.missingCounts.find(g);
            // The first check returns an id and sets its count to 1, the second raises it to 2,
            // and the third finds 2 and gives it up. An id left out because the result is full is
            // not counted, so it loses none of its turns.
            if (count != ids.missingCounts.end() && count->second >= kAskAgainTimes) {
                lost.push_back(g);
            } else if (result.size() < kMaxIdsPerCheck) {
                result.push_back(g);
                if (count == ids.missingCounts.end()) {
                    ids.missingCounts[g] = 1;
                } else {
                    ++count->second;
                }
            }
            return true;
        });
        // Closing the holes waits until the walk is over because record changes the set being
        // walked. The walk is ascending, so the first and last entries of `lost` are its bounds.
        for (const int32_t g : lost) {
            ids.missingCounts.erase(g);
            record(ids, g);
        }
        if (!lost.empty()) ids.giveUp(lost.front(), lost.back(), lost.size());
        if (ids.givenUp != 0) {
            logGivenUp(entry.first, ids.givenUpFrom, ids.givenUpTo, ids.givenUp);
            ids.givenUp = 0;
        }
    }
    std::sort(result.begin(), result.end());
    // Two senders can miss the same number; it takes two places under the limit before the repeat
    // is removed here.
    result.erase(std::unique(result.begin(), result.end()), result.end());
    return result;
}

std::vector<int32_t> VRLCheckCustomSignalLost::peekLostCustomSeqIds() const {
    NLock lk(mutex_);
    std::vector<int32_t> result;
    for (const auto& entry : senders_) {
        const SenderIds& ids = entry.second;
        forEachMissing(ids, [&](int32_t g) {
            if (result.size() >= kMaxIdsPerCheck) return false;
            const auto count = ids.missingCounts.find(g);
            if (count == ids.missingCounts.end() || count->second < kAskAgainTimes) result.push_back(g);
            return true;
        });
    }
    std::sort(result.begin(), result.end());
    result.erase(std::unique(result.begin(), result.end()), result.end());
    return result;
}

void VRLCheckCustomSignalLost::keepSenders(const std::unordered_set<long long>& senders) {
    NLock lk(mutex_);
    for (auto it = senders_.begin(); it != senders_.end();) {
        // An empty `senders` drops all entries, together with given-up ids not logged yet.
        it = senders.count(it->first) != 0 ? std::next(it) : senders_.erase(it);
    }
}

void VRLCheckCustomSignalLost::clear() {
    NLock lk(mutex_);
    // The sequence ids in senders_ stay; keepSenders is what removes them.
    pendingUuids_.clear();
}

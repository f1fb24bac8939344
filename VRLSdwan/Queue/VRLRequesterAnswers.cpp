/*
 * Finds a requester's record by linear search, or makes one, replacing the record with the oldest
 * lastTime when full; the returned reference holds only until the next call, which may move or
 * reuse records.
 */
#include "VRLSdwan/Queue/VRLRequesterAnswers.h"

#include <algorithm>

VRLRequesterAnswers::Record& VRLRequesterAnswers::of(long long requester, int64_t sentTime) {
    for (auto& r : records_)
        if (r.requester == requester) return r;
    if (records_.size() < kMaxRequesters) {
        records_.push_back({requester, 0, sentTime});
        return records_.back();
    }
    auto oldest = std::min_element(records_.begin(), records_.end(),
                                   [](const Record& a, const Record& b) { return a.lastTime < b.lastTime; });
    *oldest = {requester, 0, sentTime};
    return *oldest;
}

/*
 * Counts bytes in a ring of time steps, where a step is cleared when a later time needs its slot,
 * so old bytes drop out without a timer.
 */
#include "VRLSdwan/Queue/VRLRecentBytes.h"

#include <cstddef>

namespace {
size_t slotOf(int64_t index) {
    const int64_t k = VRLRecentBytes::kSteps;
    // The second modulo keeps negative indexes in range: -1 gives slot 4.
    return static_cast<size_t>((index % k + k) % k);
}
}  // namespace

void VRLRecentBytes::add(int64_t nowMs, uint64_t n) {
    const int64_t index = nowMs / kStepMs;
    Step& s = steps_[slotOf(index)];
    // Time 7300 has index 7 and slot 2, so it replaces what index 2 left there.
    if (!s.used || s.index != index) {
        s.used = true;
        s.index = index;
        s.bytes = 0;
    }
    s.bytes += n;
}

uint64_t VRLRecentBytes::sum(int64_t nowMs) const {
    const int64_t index = nowMs / kStepMs;
    uint64_t total = 0;
    for (const Step& s : steps_)
        if (recent(s, index)) total += s.bytes;
    return total;
}

void VRLRecentBytes::subtract(const VRLRecentBytes& other) {
    for (size_t i = 0; i < steps_.size(); ++i) {
        Step& s = steps_[i];
        const Step& o = other.steps_[i];
        // Steps of different times share a slot; only bytes of the same step may be taken away.
        if (!o.used || !s.used || s.index != o.index) continue;
        s.bytes = o.bytes < s.bytes ? s.bytes - o.bytes : 0;
    }
}

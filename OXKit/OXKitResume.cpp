#include "OXKit/OXKitResume.h"

#include <atomic>
#include <cstdlib>
#include <limits>

#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace OXKitResume {
namespace {

// No resume did its work yet.
constexpr int64_t kNever = std::numeric_limits<int64_t>::min();

// Monotonic ms of the last resume that did its work. Monotonic rather than
// wall-clock: a clock set back must not hold resumes off.
std::atomic<int64_t> lastResume{kNever};

}  // namespace

bool claim(int64_t steadyMs) {
    int64_t last = lastResume.load();
    while (last == kNever || steadyMs - last >= kMinSpacingMs) {
        if (lastResume.compare_exchange_weak(last, steadyMs)) return true;
    }
    return false;
}

bool recalibrate(int64_t measuredOffset, int64_t steadyMs, int64_t wallMs, int64_t kitNowMs) {
    const int64_t old = gDeltaOfSteadyAndWallTime().load();
    const int64_t change = measuredOffset - old;
    if (std::llabs(change) <= kOffsetToleranceMs) return false;
    VRL_LOGI("current diff of steady clock and wall clock is %lldms differ from last: curr:%lld, last:%lld. "
             "steady:%lld, wall:%lld, curr timestamp by last diff:%lld",
             static_cast<long long>(change), static_cast<long long>(measuredOffset), static_cast<long long>(old),
             static_cast<long long>(steadyMs), static_cast<long long>(wallMs), static_cast<long long>(kitNowMs));
    gDeltaOfSteadyAndWallTime().store(measuredOffset);
    return true;
}

void resetForTesting() { lastResume.store(kNever); }

}  // namespace OXKitResume

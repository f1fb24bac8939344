/*
 * Turns a call's transport figures into one network score. The score starts from the downlink loss
 * and is then multiplied down by uplink loss, jitter, round-trip time, bandwidth, jitter-buffer
 * loss, the age of the uplink estimate and the live delay. Because each step works on the result
 * of the one before and integer steps drop fractions, their order affects the result. The score is
 * stored in the record, and getNetworkQuality() reuses it.
 */
#include "VRLKit/Call/VRLCallStatus.h"

#include <algorithm>
#include <memory>
#include <cstdint>

#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/VRLNetworkState.h"
#include "VRLSdwan/Utils/VRLRandom.h"

namespace {

constexpr int32_t kFull = 100;
// Also the default of networkState, so a record whose state was never filled in scores 0.
constexpr int32_t kNotReachable = 0;
constexpr int32_t kNothingReceivedWarning = -1;
constexpr int32_t kNothingReceivedOver3s = -2;
// Below this age of the last uplink estimate the score is not lowered for it.
constexpr int64_t kUplinkGraceMs = 2500;
constexpr double kUplinkAgeStepMs = 100.0;
constexpr int32_t kTrafficOutFloorKb = 3;
constexpr int32_t kLiveDelayFloor = 20;

vrl::Mutex gTestMutex;
std::function<bool()> gReachability VRL_GUARDED_BY(gTestMutex);

// The replaceable test is copied under the lock and run after it is released, so it may itself
// call setReachabilityTestForTesting() without deadlock. The platform object is created on first
// need and shared by all records.
bool reachable() {
    std::function<bool()> test;
    {
        vrl::LockGuard lk(gTestMutex);
        test = gReachability;
    }
    if (test) return test();
    static VRLNetworkState platform;
    return platform.isReachable();
}

// The log line of a score is written the more often the worse it is.
bool shouldLog(int32_t q) {
    const uint32_t draw = vrl::Random::u32();
    if (q > 90) return draw % 30 == 0;
    if (q > 80) return draw % 10 == 0;
    if (q > 70) return draw % 2 == 0;
    return true;
}

// Applies a percentage and drops the fraction: 95 of 90 gives 8550 / 100 = 85.
int32_t scaled(int32_t factor, int32_t s) { return factor * s / kFull; }

}  // namespace

void VRLCallStatus::setReachabilityTestForTesting(std::function<bool()> test) {
    vrl::LockGuard lk(gTestMutex);
    gReachability = std::move(test);
}

// A negative value means not yet computed. Once a score is stored, later changes to the figures
// show only after calculateNetworkQuality() is called again.
int32_t VRLCallStatus::getNetworkQuality() {
    if (networkQuality >= 0) return networkQuality;
    calculateNetworkQuality();
    return networkQuality;
}

int32_t VRLCallStatus::calculateNetworkQuality() {
    if (networkState == kNotReachable || !reachable()) {
        networkQuality = 0;
        return 0;
    }
    // Downlink loss counts double: 10 leaves 80, and 50 or more leaves 1. An uplink loss of 10
    // then turns 80 into 72.
    int32_t s = lossRateDown <= 0 ? kFull : kFull - std::min(2 * lossRateDown, 99);
    if (lossRateUp > 0) s = scaled(kFull - std::min(lossRateUp, 99), s);
    if (jitterCount > 0) s = scaled(kFull - std::min(5 * jitterCount, 50), s);
    // One percent is taken off per 20 of rtt, at most 50: 200 costs 10 percent, 1000 and above
    // half.
    if (rtt > 100) s = scaled(kFull - std::min(rtt / 20, 50), s);
    // Zero, negative and 1000 or more leave the score alone. From a score of 100, a bandwidth of
    // 900 gives 80, 700 gives 70, 500 gives 66 and 300 gives 50. The factors meet at the inner
    // limits, so the score does not jump there; keep that when changing one.
    if (bandwidthDown >= 1 && bandwidthDown <= 999) {
        if (bandwidthDown >= 801) {
            s = static_cast<int32_t>(s * 0.8);
        } else if (bandwidthDown >= 667) {
            s = bandwidthDown * s / 1000;
        } else if (bandwidthDown >= 401) {
            s = static_cast<int32_t>(s * 0.66);
        } else {
            s = s * std::max(bandwidthDown, 50) / 600;
        }
    }
    // The uplink estimate counts only while more than the floor is being sent. From 100, a
    // bandwidth of 300 gives 80 and 150 gives 50; below 50 it is treated as 50.
    if (trafficOut > kTrafficOutFloorKb && bandwidthUp >= 1 && bandwidthUp <= 499) {
        if (bandwidthUp >= 241) {
            s = static_cast<int32_t>(s * 0.8);
        } else {
            s = s * std::max(bandwidthUp, 50) / 300;
        }
    }
    if (s > 40 && jitterBufferLossRate > 5) s = scaled(kFull - std::min(2 * jitterBufferLossRate, 50), s);
    // A score of 60 becomes 20, and one of 15 becomes -3, which the lower limit further down
    // raises to 1.
    if (networkState == kNothingReceivedWarning) s = s / 2 - 10;
    // Traffic is going out but there is no current uplink figure, so the score fades with the age
    // of the last one: at 7500 ms x is 50 and the score halves, and past 12500 ms it is 1. The
    // test for -1 keeps a record without any estimate from looking extremely old.
    if (trafficOut > kTrafficOutFloorKb && bandwidthUp < 0 && lastUplinkEstimateTime != -1) {
        const int64_t age = vrl::KitClock::steadyMs() - lastUplinkEstimateTime;
        if (age > kUplinkGraceMs) {
            const double x = static_cast<double>(age - kUplinkGraceMs) / kUplinkAgeStepMs;
            s = x > kFull ? 1 : static_cast<int32_t>((kFull - x) * s / kFull);
        }
    }
    if (s <= 0) s = 1;
    int32_t q = networkState == kNothingReceivedOver3s ? 0 : s;
    // A live delay of 60 keeps 70 percent, so 80 becomes 56; from 160 on the factor stays at 20
    // percent.
    if (liveDelayTime > kLiveDelayFloor) {
        q = static_cast<int32_t>(std::max(kFull - liveDelayTime / 2, kLiveDelayFloor) * q / 100.0);
    }
    if (shouldLog(q)) {
        VRL_LOGI(
            "net quality: %d. loss:%d,%d, jitter:%d, RTT:%d, bandwidth:%d,%d. jitterBufferLoss:%d. net reachable:%d. "
            "local loss:%d,local rtt:%d,liveDelaytime :%d",
            q, lossRateDown, lossRateUp, jitterCount, rtt, bandwidthDown, bandwidthUp, jitterBufferLossRate,
            networkState, localLoss, localRtt, liveDelayTime);
    }
    networkQuality = q;
    return q;
}

#pragma once
// A once-a-second snapshot of a call's transport and audio figures with the
// network score derived from them. The application reads the fields
// directly; the record is not changed once handed out.

#include <cstdint>
#include <functional>

class VRLCallStatus {
public:
    VRLCallStatus() = default;

    // The stored score, computed first when it was never computed.
    int32_t getNetworkQuality();
    // Scores the figures from 0 to 100 (0: unreachable or nothing received
    // for over 3 s; at least 1 otherwise), stores and returns the score.
    int32_t calculateNetworkQuality();

    // The platform reachability test the score consults; tests replace it.
    // An empty function restores the platform's.
    static void setReachabilityTestForTesting(std::function<bool()> test);

    int32_t trafficIn = 0;
    int32_t trafficOut = 0;
    int32_t bandwidthDown = 0;
    int32_t bandwidthUp = 0;
    int32_t rtt = 0;
    int32_t repairRate = 0;
    int32_t audioQuality = 0;
    int32_t voiceActivity = 0;
    bool denoiseOn = false;
    int32_t jitterCount = 0;
    int32_t lossRateDown = 0;
    int32_t lossRateUp = 0;
    int32_t jitterBufferLossRate = 0;
    // Playout delay the jitter buffers added on empty queues (ms); it grows
    // by one frame per repeat and is what an application watches to see the
    // mouth-to-ear latency rise.
    int32_t jitterBufferAddedDelayMs = 0;
    int32_t networkState = 0;
    int32_t liveDelayTime = 0;
    int32_t networkQuality = -1;
    int32_t localRtt = 0;
    int32_t localLoss = 0;
    int64_t lastUplinkEstimateTime = -1;  // steady-clock ms; -1 while none
};

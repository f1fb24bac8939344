#pragma once
// Network summary of one member, handed to the application through the
// session and the call manager. -1 marks a figure that is not known.

#include <cstdint>

struct VRLNetworkInfo {
    int32_t score = -1;
    int32_t avgRTT = -1;
    int32_t bandwidthDown = -1;
    int32_t bandwidthUp = -1;
    int32_t lossRateUp = -1;
    int32_t lossRateDown = -1;
    int32_t jitterBufferLoss = -1;
};

#pragma once
// A machine that is never loaded, so metrics tests and the fuzz target do not
// depend on this one's load.

#include <cstdint>
#include <string>

#include "VRLSdwan/Metrix/MetrixDeviceFacts.h"

class NeutralDevice : public MetrixDeviceFacts {
public:
    float totalCpuUsage() override { return 0; }
    float processCpuUsage() override { return 0; }
    float cpuOverride() override { return -1; }
    float totalGpuUsage() override { return 0; }
    float processGpuUsage() override { return 0; }
    int coreCount() override { return 8; }
    bool isLowEnd() override { return false; }
    uint64_t residentBytes() override { return 0; }
    uint64_t peakResidentBytes() override { return 0; }
    uint64_t virtualBytes() override { return 0; }
    std::string videoBufferCounts() override { return "(n/a)"; }
};

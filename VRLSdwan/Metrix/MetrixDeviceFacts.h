#pragma once
// The machine figures the device-load check and the metrics log read. The
// default source reads the kit's device facts; tests install their own.

#include <cstdint>
#include <memory>
#include <string>

class MetrixDeviceFacts {
public:
    virtual ~MetrixDeviceFacts() = default;
    virtual float totalCpuUsage() = 0;    // machine-wide, percent
    virtual float processCpuUsage() = 0;  // this process, percent
    virtual float cpuOverride() = 0;      // -1 when none is set
    virtual float totalGpuUsage() = 0;
    virtual float processGpuUsage() = 0;
    virtual int coreCount() = 0;
    virtual bool isLowEnd() = 0;
    virtual uint64_t residentBytes() = 0;
    virtual uint64_t peakResidentBytes() = 0;
    virtual uint64_t virtualBytes() = 0;
    // Counts of live video image buffers, "(total: a, hw: b, sw: c, pool: d)".
    virtual std::string videoBufferCounts() = 0;

    // The source every new metrics object uses.
    static std::shared_ptr<MetrixDeviceFacts> current();
    // Replaces it (null restores the default); for tests.
    static void installForTesting(std::shared_ptr<MetrixDeviceFacts> facts);
};

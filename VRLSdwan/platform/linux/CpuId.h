#pragma once
// Processor brand and instruction-set features straight from CPUID.

#include <string>

namespace vrl {
namespace platform {

// Feature numbers shared with OX_GetCPUInfo.
enum CpuFeature : int {
    kCpuSse2 = 0,
    kCpuSse3 = 1,
    kCpuSsse3 = 2,
    kCpuPopcnt = 3,
    kCpuAvx = 4,
    kCpuAvx2 = 5,
};

// True when the processor has `feature` and, for the AVX family, the
// operating system saves the wide registers. Unknown numbers and non-x86
// builds answer false.
bool cpuHasFeature(int feature);

// The brand text of the extended leaves 0x80000002-0x80000004, without the
// padding spaces; empty when the processor does not offer it.
std::string cpuBrandString();

}  // namespace platform
}  // namespace vrl

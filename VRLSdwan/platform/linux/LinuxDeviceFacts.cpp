/*
 * Answers each device question by handing it straight to the CPUID, affinity or PCI helper; this
 * class keeps no copy, so every call asks the helper again.
 */
#include "VRLSdwan/platform/linux/LinuxDeviceFacts.h"

#include "VRLSdwan/platform/linux/CpuId.h"
#include "VRLSdwan/platform/linux/HostFacts.h"
#include "VRLSdwan/platform/linux/PciDisplayDevices.h"

namespace vrl {
namespace platform {

int LinuxDeviceFacts::coreCount() { return usableCoreCount(); }
std::string LinuxDeviceFacts::cpuBrand() { return cpuBrandString(); }
bool LinuxDeviceFacts::cpuFeature(int feature) { return cpuHasFeature(feature); }
std::vector<std::string> LinuxDeviceFacts::gpuList() { return listDisplayDevices(); }

}  // namespace platform
}  // namespace vrl

#pragma once
// Device facts of the running machine: affinity mask, CPUID and sysfs.

#include "VRLSdwan/platform/linux/DeviceFactsSource.h"

namespace vrl {
namespace platform {

class LinuxDeviceFacts : public DeviceFactsSource {
public:
    int coreCount() override;
    std::string cpuBrand() override;
    bool cpuFeature(int feature) override;
    std::vector<std::string> gpuList() override;
};

}  // namespace platform
}  // namespace vrl

#pragma once
// The processor and graphics facts from which the device information makes
// its low-end decision. LinuxDeviceFacts reads the machine; tests install a
// fake (tests/support/FakeDeviceFacts.h) to decide the machine they need.

#include <string>
#include <vector>

namespace vrl {
namespace platform {

class DeviceFactsSource {
public:
    virtual ~DeviceFactsSource() = default;

    // Processors the process can use; 0 when unknown.
    virtual int coreCount() = 0;
    // The processor's brand text; empty when unknown.
    virtual std::string cpuBrand() = 0;
    // A CpuFeature number (CpuId.h): true when the processor has it.
    virtual bool cpuFeature(int feature) = 0;
    // One model text per graphics adapter; empty when there is none.
    virtual std::vector<std::string> gpuList() = 0;
};

}  // namespace platform
}  // namespace vrl

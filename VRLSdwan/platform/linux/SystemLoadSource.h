#pragma once
// CPU and memory counters from which the device information computes load
// and memory figures. LinuxSystemLoad reads /proc; tests install a fake
// (tests/support/FakeSystemLoad.h) to script the counters.

#include "VRLSdwan/platform/linux/ProcFs.h"

namespace vrl {
namespace platform {

class SystemLoadSource {
public:
    virtual ~SystemLoadSource() = default;

    // Each answers none, with errno set, when the counters cannot be read.
    virtual std::optional<MachineCpuTicks> machineCpuTicks() = 0;
    virtual std::optional<ProcessCpuSample> processCpu() = 0;
    virtual std::optional<ProcessMemory> processMemory() = 0;
    virtual std::optional<MachineMemory> machineMemory() = 0;
};

class LinuxSystemLoad : public SystemLoadSource {
public:
    std::optional<MachineCpuTicks> machineCpuTicks() override { return readMachineCpuTicks(); }
    std::optional<ProcessCpuSample> processCpu() override { return readProcessCpu(); }
    std::optional<ProcessMemory> processMemory() override { return readProcessMemory(); }
    std::optional<MachineMemory> machineMemory() override { return readMachineMemory(); }
};

}  // namespace platform
}  // namespace vrl

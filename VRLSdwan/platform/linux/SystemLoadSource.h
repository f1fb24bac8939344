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

    // Each answers false, with errno set, when the counters cannot be read.
    virtual bool machineCpuTicks(MachineCpuTicks& out) = 0;
    virtual bool processCpu(ProcessCpuSample& out) = 0;
    virtual bool processMemory(ProcessMemory& out) = 0;
    virtual bool machineMemory(MachineMemory& out) = 0;
};

class LinuxSystemLoad : public SystemLoadSource {
public:
    bool machineCpuTicks(MachineCpuTicks& out) override { return readMachineCpuTicks(out); }
    bool processCpu(ProcessCpuSample& out) override { return readProcessCpu(out); }
    bool processMemory(ProcessMemory& out) override { return readProcessMemory(out); }
    bool machineMemory(MachineMemory& out) override { return readMachineMemory(out); }
};

}  // namespace platform
}  // namespace vrl

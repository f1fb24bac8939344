#pragma once
// Readers of the kernel's process and memory counters under /proc. The parse
// functions take the file's text so that they can be checked on fixed input;
// the read functions fetch the live files.

#include <cstddef>
#include <cstdint>
#include <string>

namespace vrl {
namespace platform {

// The machine's CPU time since boot, summed over all processors, in clock
// ticks. Time spent waiting for I/O counts as idle, as `top` counts it.
struct MachineCpuTicks {
    uint64_t total = 0;
    uint64_t idle = 0;
};

// This process's CPU time and the two instants needed to turn it into a load:
// all in seconds since boot.
struct ProcessCpuSample {
    double cpuSeconds = 0;    // user + system time of every thread
    double startSeconds = 0;  // when the process started
    double nowSeconds = 0;    // when the sample was taken
};

// Resident and virtual size of this process, in bytes.
struct ProcessMemory {
    uint64_t residentBytes = 0;
    uint64_t virtualBytes = 0;
};

// Physical memory of the machine, in bytes.
struct MachineMemory {
    uint64_t freeBytes = 0;
    uint64_t totalBytes = 0;
};

// Reads at most `maxBytes` of a (pseudo) file; false when it cannot be opened
// or read. errno tells why.
bool readSmallFile(const std::string& path, std::string& out, size_t maxBytes);

// "cpu ..." line of /proc/stat.
bool parseMachineCpuTicks(const std::string& procStat, MachineCpuTicks& out);
// /proc/<pid>/stat; `ticksPerSecond` converts its clock ticks.
bool parseProcessCpu(const std::string& selfStat, long ticksPerSecond, double& cpuSeconds,
                     double& startSeconds);
// VmRSS and VmSize of /proc/<pid>/status.
bool parseProcessMemory(const std::string& selfStatus, ProcessMemory& out);
// MemFree and MemTotal of /proc/meminfo.
bool parseMachineMemory(const std::string& meminfo, MachineMemory& out);

// Live readings; false (errno set) when the file cannot be read or parsed.
bool readMachineCpuTicks(MachineCpuTicks& out);
bool readProcessCpu(ProcessCpuSample& out);
bool readProcessMemory(ProcessMemory& out);
bool readMachineMemory(MachineMemory& out);

}  // namespace platform
}  // namespace vrl

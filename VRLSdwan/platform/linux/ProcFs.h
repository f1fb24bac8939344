#pragma once
// Readers of the kernel's process and memory counters under /proc. The parse
// functions take the file's text so that they can be checked on fixed input;
// the read functions fetch the live files.

#include <cstddef>
#include <cstdint>
#include <optional>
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

// At most `maxBytes` of a (pseudo) file; none when it cannot be opened or
// read (errno tells why).
std::optional<std::string> readSmallFile(const std::string& path, size_t maxBytes);

// "cpu ..." line of /proc/stat.
std::optional<MachineCpuTicks> parseMachineCpuTicks(const std::string& procStat);
// /proc/<pid>/stat; `ticksPerSecond` converts its clock ticks. The sample's
// nowSeconds stays 0.
std::optional<ProcessCpuSample> parseProcessCpu(const std::string& selfStat, long ticksPerSecond);
// VmRSS and VmSize of /proc/<pid>/status.
std::optional<ProcessMemory> parseProcessMemory(const std::string& selfStatus);
// MemFree and MemTotal of /proc/meminfo.
std::optional<MachineMemory> parseMachineMemory(const std::string& meminfo);

// Live readings; none (errno set) when the file cannot be read or parsed.
std::optional<MachineCpuTicks> readMachineCpuTicks();
std::optional<ProcessCpuSample> readProcessCpu();
std::optional<ProcessMemory> readProcessMemory();
std::optional<MachineMemory> readMachineMemory();

}  // namespace platform
}  // namespace vrl

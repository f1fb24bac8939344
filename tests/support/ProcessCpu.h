#pragma once
// CPU time of a process (this one or another) from /proc: the whole process
// and per thread name (digits dropped, so a pool is one entry).
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace vrltest {

struct CpuSample {
    long processMs = 0;                   // every thread's, exited ones included
    std::map<std::string, long> threadMs;  // live threads by name
};

CpuSample sampleCpu(pid_t pid);
// `later` minus `earlier`, as "total_pct=<percent of one core> name=ms ...".
std::string cpuLine(const CpuSample& earlier, const CpuSample& later, long wallMs);
double cpuPercent(const CpuSample& earlier, const CpuSample& later, long wallMs);
// The share of one core of the live threads whose names start with one of
// `prefixes`.
double threadsPercent(const CpuSample& earlier, const CpuSample& later, long wallMs,
                      const std::vector<std::string>& prefixes);

}  // namespace vrltest

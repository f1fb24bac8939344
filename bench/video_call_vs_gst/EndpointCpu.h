#pragma once
// The CPU an endpoint used over the window, from two samples of its process's
// threads: the whole process less the threads named in `leaveOut` (by name
// prefix: the test's camera and meter, or the other endpoint in the same
// process).

#include <string>
#include <vector>

#include "tests/support/ProcessCpu.h"

namespace videobench {

inline long threadsMs(const vrltest::CpuSample& earlier, const vrltest::CpuSample& later,
                      const std::vector<std::string>& prefixes) {
    long ms = 0;
    for (const auto& kv : later.threadMs) {
        bool named = false;
        for (const auto& p : prefixes) named = named || kv.first.rfind(p, 0) == 0;
        if (!named) continue;
        const auto before = earlier.threadMs.find(kv.first);
        ms += kv.second - (before == earlier.threadMs.end() ? 0 : before->second);
    }
    return ms;
}

inline long endpointCpuMs(const vrltest::CpuSample& earlier, const vrltest::CpuSample& later,
                          const std::vector<std::string>& leaveOut) {
    return later.processMs - earlier.processMs - threadsMs(earlier, later, leaveOut);
}

}  // namespace videobench

/*
 * Takes snapshots of CPU time from /proc and compares them. sampleCpu runs the stat line of the
 * process and of each live thread through the same parser, and the other functions subtract an
 * earlier sample from a later one. The times are running totals, so a rate needs two samples of
 * one process and the wall time between them.
 */
#include "tests/support/ProcessCpu.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "tests/support/TestDataDir.h"

namespace vrltest {
namespace {

constexpr int kUtimeField = 14;
constexpr int kStimeField = 15;
constexpr double kPercent = 100.0;
constexpr long kMsPerSecond = 1000;

// The name and utime + stime (ms) of one /proc stat line.
bool parseStat(const std::string& stat, std::string& name, long& ms) {
    // A name may itself hold spaces and parentheses, so it runs from the first "(" to the last
    // ")". "7 (io (a) 1) S ..." gives the name "io_(a)_".
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open || close + 2 > stat.size())
        return false;
    name.clear();
    for (char c : stat.substr(open + 1, close - open - 1)) {
        if (std::isdigit(static_cast<unsigned char>(c))) continue;
        // Underscores keep a name in one piece in the space-separated line of cpuLine.
        name += c == ' ' ? '_' : c;
    }
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    // Fields after the name: state is field 3.
    for (int i = 3; i <= kStimeField && rest >> field; ++i) {
        if (i == kUtimeField) utime = std::atol(field.c_str());
        if (i == kStimeField) stime = std::atol(field.c_str());
    }
    const long ticks = sysconf(_SC_CLK_TCK);
    // Multiplying before dividing keeps the fraction of a second: 250 ticks at 100 per second give
    // 2500 ms.
    ms = ticks > 0 ? (utime + stime) * kMsPerSecond / ticks : 0;
    return true;
}

}  // namespace

CpuSample sampleCpu(pid_t pid) {
    CpuSample s;
    const std::string base = "/proc/" + std::to_string(pid);
    std::string name;
    parseStat(readFile(base + "/stat"), name, s.processMs);
    DIR* dir = opendir((base + "/task").c_str());
    if (!dir) return s;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        long ms = 0;
        // Threads called "worker1" and "worker2" add up under "worker". A thread whose line cannot
        // be parsed is left out.
        if (parseStat(readFile(base + "/task/" + e->d_name + "/stat"), name, ms)) s.threadMs[name] += ms;
    }
    closedir(dir);
    return s;
}

// 500 ms of CPU time in 2000 ms of wall time gives 25, and two fully busy threads give about 200.
// A wall time below 1 counts as 1, which avoids dividing by zero.
double cpuPercent(const CpuSample& earlier, const CpuSample& later, long wallMs) {
    return kPercent * static_cast<double>(later.processMs - earlier.processMs) / static_cast<double>(std::max(1L, wallMs));
}

double threadsPercent(const CpuSample& earlier, const CpuSample& later, long wallMs,
                      const std::vector<std::string>& prefixes) {
    long ms = 0;
    for (const auto& kv : later.threadMs) {
        const bool wanted = std::any_of(prefixes.begin(), prefixes.end(),
                                        [&](const std::string& p) { return kv.first.rfind(p, 0) == 0; });
        if (!wanted) continue;
        const auto before = earlier.threadMs.find(kv.first);
        // A name missing from the earlier sample counts from zero, so threads started in between
        // are included.
        ms += kv.second - (before == earlier.threadMs.end() ? 0 : before->second);
    }
    return kPercent * static_cast<double>(ms) / static_cast<double>(std::max(1L, wallMs));
}

std::string cpuLine(const CpuSample& earlier, const CpuSample& later, long wallMs) {
    char head[64];
    std::snprintf(head, sizeof(head), "total_pct=%.2f", cpuPercent(earlier, later, wallMs));
    std::string line = head;
    for (const auto& kv : later.threadMs) {
        const auto before = earlier.threadMs.find(kv.first);
        const long ms = kv.second - (before == earlier.threadMs.end() ? 0 : before->second);
        // Leaves out idle names, and those whose total fell because some of their threads have
        // exited.
        if (ms > 0) line += " " + kv.first + "=" + std::to_string(ms);
    }
    return line;
}

}  // namespace vrltest

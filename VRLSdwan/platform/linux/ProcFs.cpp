#include "VRLSdwan/platform/linux/ProcFs.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

namespace vrl {
namespace platform {
namespace {

// /proc files read here are a few KB; the caps only guard against surprises.
constexpr size_t kStatFileCap = 64 * 1024;
constexpr size_t kStatusFileCap = 16 * 1024;
constexpr uint64_t kBytesPerKiB = 1024;

// Field numbers (1-based) of /proc/<pid>/stat as proc(5) lists them.
constexpr size_t kFieldState = 3;
constexpr size_t kFieldUtime = 14;
constexpr size_t kFieldStime = 15;
constexpr size_t kFieldStartTime = 22;

// Columns of the "cpu" line of /proc/stat, after the label.
enum CpuColumn : size_t { kUser, kNice, kSystem, kIdle, kIowait, kIrq, kSoftirq, kSteal, kColumns };
constexpr size_t kRequiredColumns = kIdle + 1;

bool parseU64(const std::string& s, uint64_t& v) {
    if (s.empty() || s[0] < '0' || s[0] > '9') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long x = std::strtoull(s.c_str(), &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0') return false;
    v = x;
    return true;
}

// "Key:   1234 kB" lines; the value in bytes.
bool findKiBLine(const std::string& text, const char* key, uint64_t& bytes) {
    std::istringstream in(text);
    std::string line;
    const size_t keyLen = std::strlen(key);
    while (std::getline(in, line)) {
        if (line.size() <= keyLen || line.compare(0, keyLen, key) != 0 || line[keyLen] != ':') continue;
        std::istringstream fields(line.substr(keyLen + 1));
        std::string number, unit;
        fields >> number >> unit;
        uint64_t v = 0;
        if (!parseU64(number, v)) return false;
        if (unit != "kB") return false;
        if (v > UINT64_MAX / kBytesPerKiB) return false;
        bytes = v * kBytesPerKiB;
        return true;
    }
    return false;
}

double secondsSinceBoot() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

bool readSmallFile(const std::string& path, std::string& out, size_t maxBytes) {
    out.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::vector<char> buf(4096);
    bool ok = true;
    while (out.size() < maxBytes) {
        size_t want = std::min(buf.size(), maxBytes - out.size());
        ssize_t n = read(fd, buf.data(), want);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) break;
        out.append(buf.data(), static_cast<size_t>(n));
    }
    int saved = errno;
    close(fd);
    errno = saved;
    return ok;
}

bool parseMachineCpuTicks(const std::string& procStat, MachineCpuTicks& out) {
    std::istringstream in(procStat);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string label;
        fields >> label;
        if (label != "cpu") continue;
        uint64_t col[kColumns] = {};
        size_t n = 0;
        std::string word;
        while (n < kColumns && fields >> word) {
            if (!parseU64(word, col[n])) return false;
            ++n;
        }
        if (n < kRequiredColumns) return false;
        // guest time is already inside user time, so it is not added again.
        out.idle = col[kIdle] + col[kIowait];
        out.total = out.idle + col[kUser] + col[kNice] + col[kSystem] + col[kIrq] + col[kSoftirq] + col[kSteal];
        return true;
    }
    return false;
}

bool parseProcessCpu(const std::string& selfStat, long ticksPerSecond, double& cpuSeconds,
                     double& startSeconds) {
    if (ticksPerSecond <= 0) return false;
    // The command name in parentheses may hold spaces and ')': fields start
    // after the last ')'.
    size_t close = selfStat.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream in(selfStat.substr(close + 1));
    std::vector<std::string> fields;  // fields[0] is field number kFieldState
    std::string word;
    while (fields.size() <= kFieldStartTime - kFieldState && in >> word) fields.push_back(word);
    if (fields.size() <= kFieldStartTime - kFieldState) return false;
    uint64_t utime = 0, stime = 0, start = 0;
    if (!parseU64(fields[kFieldUtime - kFieldState], utime) || !parseU64(fields[kFieldStime - kFieldState], stime) ||
        !parseU64(fields[kFieldStartTime - kFieldState], start))
        return false;
    const double hz = static_cast<double>(ticksPerSecond);
    cpuSeconds = static_cast<double>(utime + stime) / hz;
    startSeconds = static_cast<double>(start) / hz;
    return true;
}

bool parseProcessMemory(const std::string& selfStatus, ProcessMemory& out) {
    ProcessMemory m;
    if (!findKiBLine(selfStatus, "VmRSS", m.residentBytes) || !findKiBLine(selfStatus, "VmSize", m.virtualBytes))
        return false;
    out = m;
    return true;
}

bool parseMachineMemory(const std::string& meminfo, MachineMemory& out) {
    MachineMemory m;
    if (!findKiBLine(meminfo, "MemFree", m.freeBytes) || !findKiBLine(meminfo, "MemTotal", m.totalBytes)) return false;
    out = m;
    return true;
}

bool readMachineCpuTicks(MachineCpuTicks& out) {
    std::string text;
    if (!readSmallFile("/proc/stat", text, kStatFileCap)) return false;
    if (!parseMachineCpuTicks(text, out)) {
        errno = EINVAL;
        return false;
    }
    return true;
}

bool readProcessCpu(ProcessCpuSample& out) {
    std::string text;
    if (!readSmallFile("/proc/self/stat", text, kStatusFileCap)) return false;
    ProcessCpuSample s;
    s.nowSeconds = secondsSinceBoot();
    if (!parseProcessCpu(text, sysconf(_SC_CLK_TCK), s.cpuSeconds, s.startSeconds)) {
        errno = EINVAL;
        return false;
    }
    out = s;
    return true;
}

bool readProcessMemory(ProcessMemory& out) {
    std::string text;
    if (!readSmallFile("/proc/self/status", text, kStatusFileCap)) return false;
    if (!parseProcessMemory(text, out)) {
        errno = EINVAL;
        return false;
    }
    return true;
}

bool readMachineMemory(MachineMemory& out) {
    std::string text;
    if (!readSmallFile("/proc/meminfo", text, kStatusFileCap)) return false;
    if (!parseMachineMemory(text, out)) {
        errno = EINVAL;
        return false;
    }
    return true;
}

}  // namespace platform
}  // namespace vrl

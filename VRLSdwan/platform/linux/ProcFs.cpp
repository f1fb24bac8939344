/*
 * Turns the kernel's text counters into numbers in two layers. The parse functions work on text
 * alone, so fixed input gives fixed results, while the live readers at the end fetch a file with a
 * size cap and pass its text to the matching parser. A missing field, a malformed number or an
 * unexpected unit gives no value instead of a partial one. Failure reaches the caller through
 * errno, left by the failed system call or set to EINVAL when the text does not parse.
 */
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
// Also the cap for /proc/self/stat and /proc/meminfo, not just the status file.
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

// Accepts plain decimal digits and nothing else. The first character is checked because strtoull
// would skip leading blanks and take a sign, turning "-1" into a huge value. errno is cleared
// first since strtoull reports overflow only there, and the end check rejects trailing text such
// as "12x". `v` is untouched on failure.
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
std::optional<uint64_t> findKiBLine(const std::string& text, const char* key) {
    std::istringstream in(text);
    std::string line;
    const size_t keyLen = std::strlen(key);
    while (std::getline(in, line)) {
        // The size test comes first so that line[keyLen] exists, and the colon keeps a key from
        // matching a longer name that starts with it.
        if (line.size() <= keyLen || line.compare(0, keyLen, key) != 0 || line[keyLen] != ':') continue;
        std::istringstream fields(line.substr(keyLen + 1));
        std::string number, unit;
        fields >> number >> unit;
        uint64_t v = 0;
        if (!parseU64(number, v)) return std::nullopt;
        if (unit != "kB") return std::nullopt;
        // Checked before multiplying, as the unsigned product would wrap silently.
        if (v > UINT64_MAX / kBytesPerKiB) return std::nullopt;
        return v * kBytesPerKiB;
    }
    return std::nullopt;
}

// CLOCK_BOOTTIME goes on counting while the machine is suspended, as the kernel's process start
// time does, so the two can be subtracted.
double secondsSinceBoot() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

// A file longer than maxBytes is cut there without an error, and an empty file gives an empty
// string, not none.
std::optional<std::string> readSmallFile(const std::string& path, size_t maxBytes) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    std::vector<char> buf(4096);
    bool ok = true;
    while (out.size() < maxBytes) {
        // The last read asks only for what is left under the cap, so the result never exceeds
        // maxBytes.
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
    // close may change errno, and callers need the value from the failed read.
    int saved = errno;
    close(fd);
    errno = saved;
    if (!ok) return std::nullopt;
    return out;
}

std::optional<MachineCpuTicks> parseMachineCpuTicks(const std::string& procStat) {
    std::istringstream in(procStat);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string label;
        fields >> label;
        // The whole word must match, which passes over the per-processor lines "cpu0", "cpu1" and
        // so on.
        if (label != "cpu") continue;
        uint64_t col[kColumns] = {};
        size_t n = 0;
        std::string word;
        while (n < kColumns && fields >> word) {
            if (!parseU64(word, col[n])) return std::nullopt;
            ++n;
        }
        // Columns after idle may be absent; they keep their initial 0 and add nothing to the sums.
        if (n < kRequiredColumns) return std::nullopt;
        MachineCpuTicks out;
        // guest time is already inside user time, so it is not added again.
        out.idle = col[kIdle] + col[kIowait];
        // For "cpu 100 0 50 800 50" idle is 800 + 50 = 850 and total is 850 + 100 + 0 + 50 = 1000.
        out.total = out.idle + col[kUser] + col[kNice] + col[kSystem] + col[kIrq] + col[kSoftirq] + col[kSteal];
        return out;
    }
    return std::nullopt;
}

std::optional<ProcessCpuSample> parseProcessCpu(const std::string& selfStat, long ticksPerSecond) {
    // sysconf answers -1 on failure, and the value is a divisor below.
    if (ticksPerSecond <= 0) return std::nullopt;
    // The command name in parentheses may hold spaces and ')': fields start
    // after the last ')'.
    size_t close = selfStat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream in(selfStat.substr(close + 1));
    std::vector<std::string> fields;  // fields[0] is field number kFieldState
    std::string word;
    while (fields.size() <= kFieldStartTime - kFieldState && in >> word) fields.push_back(word);
    // The start time sits at index 22 - 3 = 19, so at least 20 words are needed after the
    // parenthesis.
    if (fields.size() <= kFieldStartTime - kFieldState) return std::nullopt;
    uint64_t utime = 0, stime = 0, start = 0;
    if (!parseU64(fields[kFieldUtime - kFieldState], utime) || !parseU64(fields[kFieldStime - kFieldState], stime) ||
        !parseU64(fields[kFieldStartTime - kFieldState], start))
        return std::nullopt;
    const double hz = static_cast<double>(ticksPerSecond);
    ProcessCpuSample sample;
    // With 100 ticks per second, utime 250 and stime 50 give 3.0 seconds.
    sample.cpuSeconds = static_cast<double>(utime + stime) / hz;
    sample.startSeconds = static_cast<double>(start) / hz;
    return sample;
}

std::optional<ProcessMemory> parseProcessMemory(const std::string& selfStatus) {
    const auto resident = findKiBLine(selfStatus, "VmRSS");
    const auto virt = findKiBLine(selfStatus, "VmSize");
    if (!resident || !virt) return std::nullopt;
    return ProcessMemory{*resident, *virt};
}

std::optional<MachineMemory> parseMachineMemory(const std::string& meminfo) {
    const auto freeBytes = findKiBLine(meminfo, "MemFree");
    const auto totalBytes = findKiBLine(meminfo, "MemTotal");
    if (!freeBytes || !totalBytes) return std::nullopt;
    return MachineMemory{*freeBytes, *totalBytes};
}

namespace {

// Reads `path` and parses it; EINVAL when the text does not parse.
template <typename Parse>
auto readAndParse(const char* path, size_t cap, Parse parse) -> decltype(parse(std::string())) {
    auto text = readSmallFile(path, cap);
    if (!text) return std::nullopt;
    auto parsed = parse(*text);
    // Only a parse failure sets errno here; after a failed read it still holds the reason from
    // readSmallFile.
    if (!parsed) errno = EINVAL;
    return parsed;
}

}  // namespace

std::optional<MachineCpuTicks> readMachineCpuTicks() {
    return readAndParse("/proc/stat", kStatFileCap, parseMachineCpuTicks);
}

std::optional<ProcessCpuSample> readProcessCpu() {
    // The clock is read before the file, so no call comes between a failed read and the caller's
    // look at errno.
    const double now = secondsSinceBoot();
    auto sample = readAndParse("/proc/self/stat", kStatusFileCap,
                               [](const std::string& text) { return parseProcessCpu(text, sysconf(_SC_CLK_TCK)); });
    if (sample) sample->nowSeconds = now;
    return sample;
}

std::optional<ProcessMemory> readProcessMemory() {
    return readAndParse("/proc/self/status", kStatusFileCap, parseProcessMemory);
}

std::optional<MachineMemory> readMachineMemory() {
    return readAndParse("/proc/meminfo", kStatusFileCap, parseMachineMemory);
}

}  // namespace platform
}  // namespace vrl

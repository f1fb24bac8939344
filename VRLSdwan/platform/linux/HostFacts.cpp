/*
 * Reads the host's name, its machine identifier and the number of processors open to this process,
 * afresh on each call. A source that fails or holds unusable text leads to the next one, or to an
 * empty or zero answer.
 */
#include "VRLSdwan/platform/linux/HostFacts.h"

#include <limits.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

#include "VRLSdwan/platform/linux/ProcFs.h"

namespace vrl {
namespace platform {
namespace {

constexpr size_t kMachineIdDigits = 32;
constexpr size_t kMachineIdFileCap = 256;

bool isMachineId(const std::string& s) {
    if (s.size() != kMachineIdDigits) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

std::string hostName() {
    char buf[HOST_NAME_MAX + 1] = {};
    // Passing one byte less than the buffer keeps the last zero in place, so a truncated name is
    // still terminated.
    if (gethostname(buf, sizeof(buf) - 1) != 0) return std::string();
    return buf;
}

std::string machineId() {
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        auto read = readSmallFile(path, kMachineIdFileCap);
        if (!read) continue;
        std::string& text = *read;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
        // Other text, such as a placeholder or upper-case digits, is rejected here and the loop
        // tries the next path.
        if (isMachineId(text)) return text;
    }
    return std::string();
}

int usableCoreCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // This call fails when the kernel's mask is larger than cpu_set_t; the count below then stands
    // in.
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    return static_cast<int>(std::thread::hardware_concurrency());
}

}  // namespace platform
}  // namespace vrl

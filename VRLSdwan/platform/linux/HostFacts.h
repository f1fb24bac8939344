#pragma once
// Facts about the host that are read from a file or one system call.

#include <string>

namespace vrl {
namespace platform {

// gethostname(2); empty on failure.
std::string hostName();

// The systemd machine identifier (32 lower-case hex digits) from
// /etc/machine-id, else the D-Bus copy; empty when neither holds one.
std::string machineId();

// The processors this process may run on (what `nproc` prints); the online
// count when the affinity mask cannot be read; 0 when neither is known.
int usableCoreCount();

}  // namespace platform
}  // namespace vrl

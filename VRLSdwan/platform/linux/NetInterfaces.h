#pragma once
// The machine's IPv4 interface addresses.

#include <string>
#include <utility>
#include <vector>

namespace vrl {
namespace platform {

// (interface name, dotted IPv4 address) of every address whose interface is
// up and not loopback, in the order getifaddrs(3) lists them.
std::vector<std::pair<std::string, std::string>> listIPv4Addresses();

}  // namespace platform
}  // namespace vrl

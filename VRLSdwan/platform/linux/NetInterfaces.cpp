/*
 * Walks the list from getifaddrs once and copies out the IPv4 addresses of interfaces that are up
 * and not loopback; a failed call gives an empty result.
 */
#include "VRLSdwan/platform/linux/NetInterfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace vrl {
namespace platform {

std::vector<std::pair<std::string, std::string>> listIPv4Addresses() {
    std::vector<std::pair<std::string, std::string>> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        // An interface without an address has a null ifa_addr, so that test must precede the
        // family check.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name) continue;
        if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if (!inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text))) continue;
        // An interface with two addresses gives two entries under their own labels.
        out.emplace_back(a->ifa_name, text);
    }
    freeifaddrs(list);
    return out;
}

}  // namespace platform
}  // namespace vrl

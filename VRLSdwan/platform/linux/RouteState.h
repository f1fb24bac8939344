#pragma once
// What the kernel's routing netlink dumps say about reaching the network:
// links with their flags, interfaces holding an IPv4 address, and the
// interfaces the default IPv4 routes of the main table leave through.

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace vrl {
namespace platform {

struct RouteState {
    std::map<int, unsigned> linkFlags;  // interface index -> IFF_* flags
    std::set<int> withIPv4Address;      // interface indexes
    std::vector<int> defaultRouteLinks; // output interfaces of default routes

    // Reachable: a default route leaves through an interface that is up, is
    // not loopback and has an IPv4 address.
    bool reachable() const;
};

enum class NetlinkParse {
    kMore,   // all messages read; the dump goes on in the next datagram
    kDone,   // NLMSG_DONE seen
    kError,  // NLMSG_ERROR, or a malformed message
};

// Adds the RTM_NEWLINK, RTM_NEWADDR and RTM_NEWROUTE messages of one netlink
// datagram to `state`. Every length is checked before it is read; a message
// whose header does not fit ends the datagram with kError.
NetlinkParse parseRouteDump(const uint8_t* data, size_t len, RouteState& state);

}  // namespace platform
}  // namespace vrl

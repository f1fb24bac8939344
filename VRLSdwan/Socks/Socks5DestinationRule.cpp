/*
 * Decides whether the proxy may connect a given client to a given destination, and lists this
 * machine's interface addresses for that decision. Client, destination and own addresses all go
 * through plain() before they are judged, so that both spellings of an IPv4 address get the same
 * verdict. A loopback client is allowed before the destination is looked at.
 */
#include "VRLSdwan/Socks/Socks5DestinationRule.h"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace Corbalith {

namespace {

// 169.254.0.0/16.
constexpr uint32_t kLinkLocalV4Net = 0xA9FE0000u;
constexpr uint32_t kLinkLocalV4Mask = 0xFFFF0000u;

// An IPv4 address written as IPv6 (::ffff:a.b.c.d) is judged as the IPv4 one.
boost::asio::ip::address plain(const boost::asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
    }
    return a;
}

bool isLinkLocal(const boost::asio::ip::address& a) {
    if (a.is_v4()) return (a.to_v4().to_uint() & kLinkLocalV4Mask) == kLinkLocalV4Net;
    return a.to_v6().is_link_local();
}

}  // namespace

bool socks5ClientIsLocal(const boost::asio::ip::address& client) { return plain(client).is_loopback(); }

bool socks5DestinationAllowed(const boost::asio::ip::address& client, const boost::asio::ip::address& destination,
                              const OwnAddresses& own) {
    if (socks5ClientIsLocal(client)) return true;
    const boost::asio::ip::address d = plain(destination);
    if (d.is_loopback() || d.is_unspecified() || isLinkLocal(d)) return false;
    return std::none_of(own.begin(), own.end(), [&](const boost::asio::ip::address& a) { return plain(a) == d; });
}

OwnAddresses socks5OwnAddresses() {
    OwnAddresses out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // getifaddrs lists interfaces without an address too, with a null pointer here.
        if (i->ifa_addr == nullptr) continue;
        if (i->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            // The system stores the address in network order; address_v4 takes host order.
            out.emplace_back(boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            boost::asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
            out.emplace_back(boost::asio::ip::address_v6(bytes, in6->sin6_scope_id));
        }
    }
    freeifaddrs(list);
    return out;
}

}  // namespace Corbalith

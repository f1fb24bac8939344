#include "VRLSdwan/Socks/Socks5DestinationRule.h"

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

bool socks5DestinationAllowed(const boost::asio::ip::address& client, const boost::asio::ip::address& destination) {
    if (socks5ClientIsLocal(client)) return true;
    const boost::asio::ip::address d = plain(destination);
    return !d.is_loopback() && !d.is_unspecified() && !isLinkLocal(d);
}

}  // namespace Corbalith

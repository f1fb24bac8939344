#pragma once
// Which destinations the SOCKS5 proxy relays to, by who asks. A client on
// another machine (possible only when the proxy listens on every interface)
// must not reach services that trust this machine because they listen on
// its loopback, nor the unspecified address (which reaches them too) or a
// link-local neighbour. Clients on this machine may ask for anything.

#include <boost/asio/ip/address.hpp>

namespace Corbalith {

// True when `client` is this machine's own loopback.
bool socks5ClientIsLocal(const boost::asio::ip::address& client);

// True when a session of `client` may be connected to `destination`.
bool socks5DestinationAllowed(const boost::asio::ip::address& client, const boost::asio::ip::address& destination);

}  // namespace Corbalith

#pragma once
// Which destinations the SOCKS5 proxy relays to, by who asks. A client on
// another machine (possible only when the proxy listens on every interface)
// must not reach services that trust this machine because they listen on
// its loopback, nor the unspecified address (which reaches them too), a
// link-local neighbour, or this machine's own network addresses (a service
// listening there may be kept from other machines by a host firewall, which
// the proxy would bypass). Clients on this machine may ask for anything.

#include <vector>

#include <boost/asio/ip/address.hpp>

namespace Corbalith {

using OwnAddresses = std::vector<boost::asio::ip::address>;

// True when `client` is this machine's own loopback.
bool socks5ClientIsLocal(const boost::asio::ip::address& client);

// True when a session of `client` may be connected to `destination`, where
// `own` lists this machine's addresses.
bool socks5DestinationAllowed(const boost::asio::ip::address& client, const boost::asio::ip::address& destination,
                              const OwnAddresses& own);

// The addresses of every interface of this machine, IPv4 and IPv6, as they
// are now.
OwnAddresses socks5OwnAddresses();

}  // namespace Corbalith

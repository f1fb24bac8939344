#pragma once
// Address texts that members learn about each other from the relays: "ip:port"
// pieces, and the strict reading of them. Peer addresses come from outside, so
// only numeric IPv4 literals with a port in 1..65535 are ever used; anything
// else is refused without asking a resolver.

#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

// Appends the pieces of `text` between delimiters: an empty text yields none,
// an empty piece between two delimiters counts, a trailing delimiter adds none.
void split(const std::string& text, char delimiter, std::back_insert_iterator<std::vector<std::string>> output);

namespace peeraddr {

using Endpoint = boost::asio::ip::udp::endpoint;

// A numeric IPv4 literal and a decimal port 1..65535; nullopt for anything else.
std::optional<Endpoint> numericEndpoint(const std::string& ip, const std::string& port);
// The same for one "ip:port" text.
std::optional<Endpoint> numericEndpoint(const std::string& ipColonPort);
// The IP piece of an "ip:port" text; empty when the text has no single colon.
std::string ipOf(const std::string& ipColonPort);
// An address text (or a piece of one) for a log line: itself when it holds
// only what an IPv4 address and port are written with, and is no longer
// than one; otherwise just its length.
std::string forLog(const std::string& text);

}  // namespace peeraddr

/*
 * Turns "ip:port" text into endpoints without any name lookup, and makes such text fit for a log
 * line. The one-string forms cut the text with split() and want exactly two pieces; only
 * numericEndpoint() then checks what the pieces contain, while ipOf() returns the first as it
 * stands.
 */
#include "VRLSdwan/Relay/PeerAddress.h"

#include <sstream>

#include <boost/asio/ip/address_v4.hpp>

namespace {
constexpr unsigned long kMaxPort = 65535;
constexpr size_t kMaxPortDigits = 5;
// "255.255.255.255:65535"
constexpr size_t kMaxAddressText = 21;
}  // namespace

void split(const std::string& text, char delimiter, std::back_insert_iterator<std::vector<std::string>> output) {
    std::istringstream in(text);
    std::string piece;
    while (std::getline(in, piece, delimiter)) *output++ = piece;
}

namespace peeraddr {

std::optional<Endpoint> numericEndpoint(const std::string& ip, const std::string& port) {
    // At most five digits keep the value at 99999 or below, so std::stoul neither overflows nor
    // throws.
    if (port.empty() || port.size() > kMaxPortDigits) return std::nullopt;
    for (char c : port)
        if (c < '0' || c > '9') return std::nullopt;
    const unsigned long p = std::stoul(port);
    if (p == 0 || p > kMaxPort) return std::nullopt;
    boost::system::error_code ec;
    // make_address_v4 reads dotted-quad literals only; it never resolves names.
    const auto a = boost::asio::ip::make_address_v4(ip, ec);
    if (ec) return std::nullopt;
    return Endpoint(a, static_cast<unsigned short>(p));
}

std::optional<Endpoint> numericEndpoint(const std::string& ipColonPort) {
    std::vector<std::string> parts;
    split(ipColonPort, ':', std::back_inserter(parts));
    if (parts.size() != 2) return std::nullopt;
    return numericEndpoint(parts[0], parts[1]);
}

std::string ipOf(const std::string& ipColonPort) {
    std::vector<std::string> parts;
    split(ipColonPort, ':', std::back_inserter(parts));
    return parts.size() == 2 ? parts[0] : std::string();
}

std::string forLog(const std::string& text) {
    // Text that is too long or has other characters is replaced by its size: "example.com" becomes
    // "(11 bytes)".
    bool plain = text.size() <= kMaxAddressText;
    for (size_t i = 0; plain && i < text.size(); ++i) {
        const char c = text[i];
        plain = (c >= '0' && c <= '9') || c == '.' || c == ':';
    }
    return plain ? text : "(" + std::to_string(text.size()) + " bytes)";
}

}  // namespace peeraddr

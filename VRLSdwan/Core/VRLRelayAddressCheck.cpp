#include "VRLSdwan/Core/VRLRelayAddressCheck.h"

#include <arpa/inet.h>

#include <cstdint>

#include "VRLSdwan/Http/corbalith/OXCustomDNS.h"

namespace {

constexpr long kMaxPort = 65535;
constexpr size_t kMaxPortDigits = 5;

bool parsePort(const std::string& text, long& port) {
    if (text.empty() || text.size() > kMaxPortDigits) return false;
    port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        port = port * 10 + (c - '0');
    }
    return port >= 1 && port <= kMaxPort;
}

}  // namespace

bool VRLRelayAddressCheck::usable(const std::string& address, bool allowLocal) {
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    const std::string host = address.substr(0, colon);
    long port = 0;
    if (!parsePort(address.substr(colon + 1), port)) return false;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        const uint32_t a = ntohl(v4.s_addr);
        if (a == 0 || a == 0xFFFFFFFFu) return false;    // unspecified, broadcast
        if ((a >> 28) == 0xE) return false;               // multicast 224.0.0.0/4
        const bool loopback = (a >> 24) == 127;
        const bool linkLocal = (a >> 16) == 0xA9FE;       // 169.254.0.0/16
        return allowLocal || !(loopback || linkLocal);
    }
    if (!Corbalith::isValidDnsName(host)) return false;
    return allowLocal || host != "localhost";
}

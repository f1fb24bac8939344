/*
 * Splits an entry into host and port, then judges the host as a literal IPv4 address if inet_pton
 * accepts it and as a DNS name otherwise. No name is looked up.
 */
#include "VRLSdwan/Core/VRLRelayAddressCheck.h"

#include <arpa/inet.h>

#include <cstdint>

#include "VRLSdwan/Http/corbalith/OXCustomDNS.h"
#include "VRLSdwan/Utils/VRLHostPort.h"


bool VRLRelayAddressCheck::usable(const std::string& address, bool allowLocal) {
    const auto parsed = VRLHostPort::parse(address);
    if (!parsed || parsed->port == 0) return false;
    const std::string& host = parsed->host;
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

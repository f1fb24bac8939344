#pragma once
// Relay lists of a call come from the other members' invite and accept
// signals: they steer where this device sends its media. An entry is used
// only when it is "host:port" with a DNS name or a literal IPv4 address and
// a port of 1 to 65535, never a multicast, broadcast or unspecified address,
// and a loopback or link-local one only when local relays are allowed (tests
// and demos on one machine).

#include <string>

class VRLRelayAddressCheck {
public:
    static bool usable(const std::string& address, bool allowLocal);
};

#pragma once
// "host:port" texts as relays, signal servers and report collectors are
// named in the service's lists and in settings. Every such text is split
// here, so a port out of range or trailing garbage is refused the same way
// wherever an address comes from.

#include <cstdint>
#include <optional>
#include <string>

struct VRLHostPort {
    std::string host;
    uint16_t port = 0;

    // Splits at the last colon, so an unbracketed IPv6 literal keeps its
    // colons in the host. The port is one to five decimal digits up to
    // 65535 (0 included: callers that need a real port refuse it); the
    // host is not empty. Anything else is no address.
    static std::optional<VRLHostPort> parse(const std::string& text);
};

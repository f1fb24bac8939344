/*
 * Puts a table of address strings through VRLRelayAddressCheck::usable twice, once with local
 * relays refused and once with them allowed.
 */
#include <gtest/gtest.h>

#include "VRLSdwan/Core/VRLRelayAddressCheck.h"

TEST(VRLRelayAddressCheck, RemoteRelayListsAreLimitedToPlausibleRelays) {
    struct Case {
        const char* address;
        bool usable;       // local relays not allowed
        bool usableLocal;  // local relays allowed
    };
    // Loopback and link-local hosts depend on the flag; unspecified, broadcast and multicast ones
    // are refused either way. Ports 0 and 65536 sit just outside the valid range, and "+443" is a
    // form that many number parsers would accept.
    const Case cases[] = {
        {"203.0.113.7:19001", true, true},      {"relay.example.test:443", true, true},
        {"127.0.0.1:9000", false, true},        {"localhost:9000", false, true},
        {"169.254.1.2:9000", false, true},      {"0.0.0.0:9000", false, false},
        {"255.255.255.255:9000", false, false}, {"224.0.0.1:9000", false, false},
        {"239.1.2.3:9000", false, false},       {"203.0.113.7:0", false, false},
        {"203.0.113.7:65536", false, false},    {"203.0.113.7", false, false},
        {"203.0.113.7:", false, false},         {":443", false, false},
        {"bad host:443", false, false},         {"203.0.113.7:+443", false, false},
        {"[::1]:443", false, false},            {"host;rm -rf:443", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VRLRelayAddressCheck::usable(c.address, false), c.usable) << c.address;
        EXPECT_EQ(VRLRelayAddressCheck::usable(c.address, true), c.usableLocal) << c.address;
    }
}

// Addresses from the service's lists and from settings: what is taken and
// what is refused.
#include <gtest/gtest.h>

#include <string>

#include "VRLSdwan/Utils/VRLHostPort.h"

namespace {

// The text is split at its last colon, so "::1:5000" yields host "::1" and port 5000. Both parts
// must be non-empty, and the port may hold digits only, up to 65535; leading zeros are accepted,
// so "00080" reads as 80.
TEST(VRLHostPortTest, SplitsAtTheLastColonAndRefusesWhatIsNoAddress) {
    struct Case {
        // A std::string with an explicit length lets one case carry a trailing zero byte, which a
        // plain literal would lose.
        std::string text;
        bool ok;
        std::string host;
        uint16_t port;
    } cases[] = {
        {"10.0.0.1:4000", true, "10.0.0.1", 4000},
        {"relay.example:65535", true, "relay.example", 65535},
        {"p2p:0", true, "p2p", 0},
        {"::1:5000", true, "::1", 5000},
        {"host:00080", true, "host", 80},
        {"host:65536", false, "", 0},
        {"host:99999", false, "", 0},
        {"host:123456", false, "", 0},
        {"host:", false, "", 0},
        {":4000", false, "", 0},
        {"host", false, "", 0},
        {"", false, "", 0},
        {"host:40a0", false, "", 0},
        {"host:-1", false, "", 0},
        {"host:+80", false, "", 0},
        {"host:80 ", false, "", 0},
        {std::string("host:80\0", 8), false, "", 0},
    };
    for (const auto& c : cases) {
        const auto parsed = VRLHostPort::parse(c.text);
        // A mismatch ends the test here, because the lines below dereference the result.
        ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(parsed->host, c.host) << c.text;
        EXPECT_EQ(parsed->port, c.port) << c.text;
    }
}

}  // namespace

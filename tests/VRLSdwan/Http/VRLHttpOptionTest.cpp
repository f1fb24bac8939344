// The environment table: names compared exactly, custom host texts, errors.
#include <gtest/gtest.h>

#include "VRLSdwan/Http/corbalith/VRLHttpOption.h"
#include "VRLSdwan/Http/corbalith/VRLHttpSettings.h"
#include "tests/support/LogCapture.h"

namespace {

// In the custom rows the text after the colon is read as a number up to the first character that
// cannot belong to it, with leading blanks skipped, so ": 77x" gives port 77. Text without a
// number, or with one too large, falls back to 443. Case counts in the fixed names, so "Prod" is
// an error row with an empty host and port 80.
TEST(VRLHttpOptionTest, EveryEnvironmentTextMapsToItsHostAndPort) {
    VRLHttpSettings s;
    s.devHost = "dev-api.kit.test";
    s.prodHost = "api.kit.test";
    s.kelvoDevHost = "dev.kelvo.test";
    s.kelvoProdHost = "kelvo.test";
    VRLHttpSettings::set(s);
    struct Case {
        const char* env;
        const char* host;
        int port;
        bool error;
    } cases[] = {
        {"dev", "dev-api.kit.test", 1443, false},
        {"prod", "api.kit.test", 443, false},
        {"kelvodev", "dev.kelvo.test", 443, false},
        {"kelvoprod", "kelvo.test", 443, false},
        {"Prod", "", 80, true},
        {"", "", 80, true},
        {"localhost", "", 80, true},
        {"my.host.test", "my.host.test", 443, false},
        {"my.host.test:8443", "my.host.test", 8443, false},
        {"my.host.test:abc", "my.host.test", 443, false},
        {"my.host.test: 77x", "my.host.test", 77, false},
        {"my.host.test:-5", "my.host.test", -5, false},
        {"my.host.test:99999999999", "my.host.test", 443, false},
        {"127.0.0.1:1443", "127.0.0.1", 1443, false},
    };
    for (const auto& c : cases) {
        vrltest::LogCapture logs;
        EXPECT_EQ(VRLHttpOption::getSdkServerDomain(c.env), c.host) << c.env;
        EXPECT_EQ(VRLHttpOption::getSdkServerPort(c.env), c.port) << c.env;
        // The host lookup and the port lookup each log the error once, so an error row counts two
        // lines.
        EXPECT_EQ(logs.count("env is error"), c.error ? 2u : 0u) << c.env;
    }
    // The named hosts are settings: empty by default, so nothing is reached.
    VRLHttpSettings::set(VRLHttpSettings{});
    EXPECT_EQ(VRLHttpOption::getSdkServerDomain("prod"), "");
}

}  // namespace

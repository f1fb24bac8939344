// Port mapping over NAT-PMP against the test service's responder, in a
// network namespace of the test's own: the mapping is created, renewed at
// half its lifetime and deleted; natpmpc, as an outside client, gets the same
// answers from the responder.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/TestNetNamespace.h"
#include "tests/support/TestProcess.h"
#include "VRLSdwan/Relay/NatPortMapper.h"

namespace {

// Set during static initialization, so the switch comes before any test body runs; the responder
// and natpmpc, started later as child processes, inherit the namespace. When it is false, the
// tests that need the responder skip themselves.
const bool kIsolated = vrltest::enterPrivateNetNamespace();
constexpr const char* kGateway = "127.0.0.1";
constexpr const char* kExternal = "10.64.0.1";
constexpr auto kWait = std::chrono::seconds(10);

// Holds the caller until the responder prints READY, so that no request goes out while it is still
// starting.
vrltest::ChildProcess startResponder() {
    vrltest::ChildProcess p({"/usr/bin/python3", std::string(VRL_TEST_SOURCE_DIR) + "/service/natpmp_responder.py",
                             "--bind", kGateway, "--external", kExternal});
    p.waitForLine("READY", kWait);
    return p;
}

// Takes one line per call, so a test must read events in the order its requests cause them. A
// time-out gives null, and a line that is not JSON gives a discarded value instead of an
// exception.
nlohmann::json nextEvent(vrltest::ChildProcess& p) {
    std::string line;
    if (!p.readLine(line, kWait)) return nullptr;
    return nlohmann::json::parse(line, nullptr, false);
}

}  // namespace

// Needs no namespace, as both starts must be refused: one with default options, one with traffic
// allowed but a gateway name under .invalid, a domain reserved never to resolve.
TEST(NatPortMapper, NothingIsSentWithoutGatewayTraffic) {
    NatPortMapper m(NatPortMapper::Options{}, 4000);
    EXPECT_FALSE(m.start());
    NatPortMapper::Options bad;
    bad.gatewayTraffic = true;
    bad.gateway = "router.invalid";
    NatPortMapper n(bad, 4000);
    EXPECT_FALSE(n.start());
}

TEST(NatPortMapper, CreatesRenewsAtHalfLifetimeAndDeletes) {
    if (!kIsolated) GTEST_SKIP() << "needs a network namespace";
    auto responder = startResponder();
    NatPortMapper::Options o;
    o.gatewayTraffic = true;
    o.gateway = kGateway;
    o.lifetimeSec = 2;  // renewal after one second
    {
        NatPortMapper m(o, 4000);
        ASSERT_TRUE(m.start());
        EXPECT_EQ(nextEvent(responder)["event"], "address");
        const auto map = nextEvent(responder);
        EXPECT_EQ(map["event"], "map");
        EXPECT_EQ(map["proto"], "udp");
        EXPECT_EQ(map["internal"], 4000);
        EXPECT_EQ(map["lifetime"], 2);
        ASSERT_TRUE(m.waitForMappingForTesting(1, kWait));
        EXPECT_EQ(nextEvent(responder)["event"], "renew");
        const auto held = m.mapping();
        EXPECT_EQ(held.externalAddress, kExternal);
        // The responder picks the external port, so the expected value comes from its own map
        // event.
        EXPECT_EQ(held.externalPort, map["external"].get<int>());
    }
    // Leaving the block destroyed the mapper, and that alone must cause the delete; the responder
    // is declared outside the block to be there to report it.
    const auto del = nextEvent(responder);
    EXPECT_EQ(del["event"], "delete");
    EXPECT_EQ(del["internal"], 4000);
}

TEST(NatPortMapper, NatpmpcAgreesWithTheResponder) {
    if (!kIsolated) GTEST_SKIP() << "needs a network namespace";
    auto responder = startResponder();
    std::string out;
    // Public port 0 leaves the choice to the responder; 4100 is the local port and 60 the lifetime
    // in seconds.
    ASSERT_EQ(vrltest::runCommand({"natpmpc", "-g", kGateway, "-a", "0", "4100", "udp", "60"}, &out), 0) << out;
    EXPECT_NE(out.find(std::string("Public IP address : ") + kExternal), std::string::npos) << out;
    EXPECT_EQ(nextEvent(responder)["event"], "address");
    const auto map = nextEvent(responder);
    EXPECT_EQ(map["event"], "map");
    // Must match natpmpc's output letter for letter, "liftime" included.
    const std::string granted = "Mapped public port " + std::to_string(map["external"].get<int>()) +
                                " protocol UDP to local port 4100 liftime 60";
    EXPECT_NE(out.find(granted), std::string::npos) << out;
    // The kit's mapper gets what natpmpc got for the same request.
    NatPortMapper::Options o;
    o.gatewayTraffic = true;
    o.gateway = kGateway;
    {
        // Port 4100 is still mapped for natpmpc, so the same external port must come back.
        NatPortMapper m(o, 4100);
        ASSERT_TRUE(m.start());
        ASSERT_TRUE(m.waitForMappingForTesting(0, kWait));
        EXPECT_EQ(m.mapping().externalPort, map["external"].get<int>());
        EXPECT_EQ(m.mapping().lifetimeSec, 60u);
    }
    // Lifetime 0 is NAT-PMP's request to delete a mapping.
    ASSERT_EQ(vrltest::runCommand({"natpmpc", "-g", kGateway, "-a", "0", "4100", "udp", "0"}, &out), 0) << out;
}

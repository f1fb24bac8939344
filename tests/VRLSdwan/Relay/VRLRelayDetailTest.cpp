// Relay path record: address parsing and the registration view of a slot.
#include <gtest/gtest.h>

#include "VRLSdwan/Relay/VRLParticipantDetail.h"
#include "VRLSdwan/Relay/VRLRelayDetail.h"
#include "tests/support/LogCapture.h"

namespace {
std::shared_ptr<VRLRelayDetail> record(const std::string& address, bool slot = false) {
    return std::make_shared<VRLRelayDetail>(std::make_shared<const std::string>(address), 2, "", slot);
}
}  // namespace

TEST(VRLRelayDetail, AddressesAreSplitIntoHostAndPort) {
    struct Case {
        const char* address;
        const char* host;
        int port;
        bool logged;
    };
    const Case cases[] = {
        {"relay.example:7000", "relay.example", 7000, false},
        {"10.0.0.1:65535", "10.0.0.1", 65535, false},
        {"nocolon", "", 0, true},
        // A broken port names no relay at all: no half address is kept.
        {"host:", "", 0, true},
        {"host:12ab", "", 0, true},
        {"host:70000", "", 0, true},
    };
    for (const auto& c : cases) {
        vrltest::LogCapture log;
        const auto r = record(c.address);
        EXPECT_EQ(r->host, c.host) << c.address;
        EXPECT_EQ(r->port, c.port) << c.address;
        EXPECT_EQ(log.contains(std::string("incorrect relay address:") + c.address), c.logged) << c.address;
        EXPECT_EQ(r->authState, NoAuth);
        EXPECT_EQ(r->keyId, 0);
    }
}

TEST(VRLRelayDetail, AServerRelayNamedP2pIsMarkedAsASlot) {
    vrltest::LogCapture log;
    const auto r = record("p2p:3");
    EXPECT_TRUE(r->isP2pRelay);
    EXPECT_TRUE(log.contains("should not happen: server relay is a p2p relay: 2 p2p:3"));
}

TEST(VRLRelayDetail, SlotsAreRegisteredOnlyThroughAForwardingMember) {
    const auto server = record("1.2.3.4:5");
    server->registered = true;
    EXPECT_TRUE(server->isTurnRegistered());
    const auto slot = record("p2p:0", true);
    slot->registered = true;
    EXPECT_FALSE(slot->isTurnRegistered());
    auto member = std::make_shared<VRLParticipantDetail>();
    slot->setParticipant(member);
    EXPECT_FALSE(slot->isTurnRegistered());
    member->setP2pRelayEnabled(true);
    EXPECT_TRUE(slot->isTurnRegistered());
    slot->setParticipant(nullptr);
    EXPECT_FALSE(slot->isTurnRegistered());
}

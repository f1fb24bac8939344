// Keep-alive of direct paths on a settable clock: heartbeats go over idle
// paths, and a silent peer-relay path asks for a new registration.
#include <gtest/gtest.h>

#include "tests/VRLSdwan/Relay/PeerLayerTestSupport.h"
#include "VRLSdwan/Relay/VRLParticipantDetail.h"
#include "VRLSdwan/Utils/KitClock.h"

using relaytest::entry;
using relaytest::PeerMember;
using relaytest::waitUntil;
using json = nlohmann::json;

namespace {

constexpr long long kA = 1001;
constexpr long long kB = 1002;

void confirmAndOrder(PeerMember& a, PeerMember& b) {
    a.turnInfo(json::array({entry(kA, 1, a.address(), true), entry(kB, 1, b.address())}));
    b.turnInfo(json::array({entry(kB, 1, b.address(), true), entry(kA, 1, a.address())}));
    ASSERT_TRUE(waitUntil([&] { return a.layer->canp2p(kB) && b.layer->canp2p(kA); }));
    for (auto* m : {&a, &b})
        m->layer->setActiveParticipants(std::make_shared<VRLUdpSocketP2PRelayImpl::ParticipantMap>(
                                            VRLUdpSocketP2PRelayImpl::ParticipantMap{{kA, 0}, {kB, 1}}),
                                        m->info);
}

}  // namespace

TEST(PeerKeepAlive, HeartbeatsRefreshTheOtherSide) {
    vrl::ScopedManualClock clock;
    PeerMember a(kA), b(kB);
    confirmAndOrder(a, b);
    const auto ra = b.layer->participant(kA);
    vrl::KitClock::advanceMsForTesting(5000);
    const int64_t t = vrl::KitClock::wallMs();
    // Ticks 1..9 send nothing; the tenth runs the keep-alive.
    for (int i = 0; i < VRLUdpSocketP2PRelayImpl::kKeepAliveEveryTicks; ++i) EXPECT_FALSE(a.layer->onTrafficTick());
    ASSERT_TRUE(waitUntil([&] { return ra->lastRecvTime.load() >= t; }));
}

TEST(PeerKeepAlive, SilentPeerRelayPathAsksForRegistration) {
    vrl::ScopedManualClock clock;
    PeerMember a(kA), b(kB);
    confirmAndOrder(a, b);
    // b forwards for a: silence on that path beyond 30 s means re-register.
    a.layer->participant(kB)->setP2pRelayEnabled(true);
    EXPECT_FALSE(a.layer->keepNATAlive());
    vrl::KitClock::advanceMsForTesting(VRLUdpSocketP2PRelayImpl::kIdlePathMs + 1);
    EXPECT_TRUE(a.layer->keepNATAlive());

    // As peer relay itself, a member never heard from is idle at once.
    PeerMember c(1003);
    c.turnInfo(json::array({entry(1003, 1, c.address(), true), entry(kA, 1, a.address())}));
    c.layer->myself()->setP2pRelayEnabled(true);
    EXPECT_TRUE(c.layer->keepNATAlive());
}

TEST(PeerKeepAlive, NothingWithoutOwnRecord) {
    PeerMember a(kA);
    EXPECT_FALSE(a.layer->keepNATAlive());
}

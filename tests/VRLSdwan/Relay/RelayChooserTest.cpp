// The weighted relay choice: draw frequencies follow the priorities, the
// best-three pass keeps the strongest registered paths, and peer paths weigh
// their member's forwarding ratio.
#include <gtest/gtest.h>

#include <cmath>

#include "VRLSdwan/Relay/RelayChooser.h"
#include "VRLSdwan/Relay/VRLParticipantDetail.h"
#include "VRLSdwan/Relay/VRLRelayDetail.h"
#include "VRLSdwan/Utils/VRLRandom.h"

namespace {

// Builds records whose `index` equals their position in the vector, so a test can name a drawn
// path by its number. The public key is empty; `registered` is set by hand because no socket or
// relay runs here.
RelayChooser::Records servers(int n, bool registered = true) {
    RelayChooser::Records r;
    for (int i = 0; i < n; ++i) {
        r.push_back(std::make_shared<VRLRelayDetail>(
            std::make_shared<const std::string>("127.0.0.1:" + std::to_string(4000 + i)), static_cast<uint8_t>(i), "",
            false));
        r.back()->registered = registered;
    }
    return r;
}

// Value-initialises the table first, so slots beyond the list hold 0. `prio({50, 30, 20})` fills
// slots 0 to 2 and leaves the rest without priority. The list must not be longer than the table,
// as nothing checks it.
RelayChooser::Priorities prio(std::initializer_list<int> v) {
    RelayChooser::Priorities p{};
    size_t i = 0;
    for (int x : v) p[i++] = x;
    return p;
}

// `candidates` is how many leading records may be chosen, not the number that exist. `ownUid` is
// 77 throughout, so a peer member with uid 77 is this member itself and one with uid 78 is
// somebody else.
RelayChooser::Facts facts(int candidates) {
    RelayChooser::Facts f;
    f.candidates = candidates;
    f.ownUid = 77;
    return f;
}

}  // namespace

// The fixed seed makes the draws repeatable, so the statistical check below gives the same verdict
// on every run of the same generator.
TEST(RelayChooser, DrawsFollowThePriorities) {
    vrl::Random::seed(12345);
    const auto records = servers(3);
    const auto p = prio({50, 30, 20});
    RelayChooser chooser(records, p, facts(3));
    constexpr int kDraws = 100000;
    int counts[3] = {};
    for (int i = 0; i < kDraws; ++i) {
        const auto r = chooser.selectPriorRelay();
        ASSERT_TRUE(r);
        ++counts[r->index];
    }
    // Chi-square with two degrees of freedom; 13.8 is the 0.1 % critical value.
    const double expected[3] = {0.5, 0.3, 0.2};
    // Sums the squared deviation over the expected count for each path. Counts of 50300, 29900 and
    // 19800 would give 90000/50000 + 10000/30000 + 40000/20000 = 1.8 + 0.33 + 2 = 4.13, well under
    // the limit.
    double chi = 0;
    for (int i = 0; i < 3; ++i) {
        const double e = expected[i] * kDraws;
        chi += (counts[i] - e) * (counts[i] - e) / e;
    }
    EXPECT_LT(chi, 13.8) << counts[0] << " " << counts[1] << " " << counts[2];
}

TEST(RelayChooser, BestThreeKeepTheStrongestRegisteredPaths) {
    const auto records = servers(4);
    // Up to three paths may be kept, yet two are expected: 90 displaces 10 from the starting
    // three, and 30 does not stay beside 80 and 90. The result is in path order, so the 80 of path
    // 0 comes before the 90 of path 3.
    const auto p = prio({80, 30, 10, 90});
    RelayChooser chooser(records, p, facts(4));
    const auto best = chooser.selectBestRelays();
    ASSERT_EQ(best.size(), 2u);
    EXPECT_EQ(best[0]->index, 0);
    EXPECT_EQ(best[1]->index, 3);
    vrl::Random::seed(99);
    // Repeated draws, since a single one could hit a kept path by chance.
    for (int i = 0; i < 200; ++i) {
        const auto r = chooser.selectBestPriorRelay();
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->index == 0 || r->index == 3);
    }
}

TEST(RelayChooser, DegenerateSetsFallBackAsDocumented) {
    struct Case {
        const char* name;
        bool registered;
        RelayChooser::Priorities p;
        bool expectNone;
    };
    // With registered paths but no priority there is nothing to draw, so all three selections come
    // back empty. With priorities but no registered path a caller still gets record 0, so that it
    // has somewhere to send.
    const Case cases[] = {
        {"all priorities 0", true, prio({0, 0, 0}), true},
        {"nothing registered", false, prio({50, 30, 20}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto records = servers(3, c.registered);
        RelayChooser chooser(records, c.p, facts(3));
        const auto r = chooser.selectPriorRelay();
        if (c.expectNone) {
            EXPECT_FALSE(r);
            EXPECT_TRUE(chooser.selectBestRelays().empty());
            EXPECT_FALSE(chooser.selectBestPriorRelay());
        } else {
            ASSERT_TRUE(r);
            EXPECT_EQ(r->index, 0) << "record 0 stands in when none is registered";
        }
    }
    const RelayChooser::Records none;
    const auto p = prio({});
    EXPECT_FALSE(RelayChooser(none, p, facts(0)).selectPriorRelay());
}

TEST(RelayChooser, PeerPathsWeighTheirMembersRatio) {
    auto records = servers(1);
    records.push_back(std::make_shared<VRLRelayDetail>(std::make_shared<const std::string>("p2p:0"), 1, "", true));
    auto member = std::make_shared<VRLParticipantDetail>();
    member->relayRatio = 40;
    // Equal to `ownUid` in facts().
    member->uid = 77;
    member->setP2pRelayEnabled(true);
    records[1]->setParticipant(member);

    auto p = prio({100, 50});
    RelayChooser::Facts f = facts(2);
    // Priority 50 scaled by the member's ratio of 40 percent: 50 * 40 / 100 = 20.
    EXPECT_EQ(RelayChooser(records, p, f).pathWeight(records[1]), 20);

    p = prio({100, 70});
    f.marginRatio = 60;
    f.serverOnlyBytes = 100000 - 20000;
    // The ratio alone would give 70 * 40 / 100 = 28; the margin and the bytes sent by server only
    // raise the weight to 64.
    EXPECT_EQ(RelayChooser(records, p, f).pathWeight(records[1]), 64);

    // Peer slots are candidates only when counted in.
    vrl::Random::seed(5);
    // Two records but one candidate: slot 1 is never drawn although it has a priority and a weight
    // of its own.
    RelayChooser serversOnly(records, p, facts(1));
    for (int i = 0; i < 50; ++i) EXPECT_EQ(serversOnly.selectPriorRelay()->index, 0);
}

// Audio pairs are drawn from the best three paths, which start as paths 0, 1
// and 2 and give way only to a strictly higher priority: with equal
// priorities a peer slot behind three server relays never joins them, while
// behind two server relays the first peer slot is one of the three.
TEST(RelayChooser, APeerSlotJoinsTheBestThreeOnlyByAHigherPriority) {
    struct Case {
        const char* name;
        int serverCount;
        RelayChooser::Priorities priorities;
        bool peerAmongBest;
    };
    const Case cases[] = {
        {"three servers, equal priorities", 3, prio({100, 100, 100, 100}), false},
        {"three servers, one of them weaker", 3, prio({100, 100, 94, 100}), true},
        {"two servers, equal priorities", 2, prio({100, 100, 100}), true},
    };
    for (const auto& c : cases) {
        auto records = servers(c.serverCount);
        // The peer slot follows the servers directly, so its index equals the server count and
        // `facts` must count one more candidate.
        const auto peerIndex = static_cast<uint8_t>(c.serverCount);
        records.push_back(
            std::make_shared<VRLRelayDetail>(std::make_shared<const std::string>("p2p:0"), peerIndex, "", true));
        auto member = std::make_shared<VRLParticipantDetail>();
        // A ratio of 50 would halve the peer's 100 to 50 as a weight, yet it is expected to
        // displace the server with 94: the best three are compared by priority, not by weight.
        member->relayRatio = 50;
        member->uid = 78;
        member->setP2pRelayEnabled(true);
        records.back()->setParticipant(member);
        const auto best = RelayChooser(records, c.priorities, facts(c.serverCount + 1)).selectBestRelays();
        bool found = false;
        for (const auto& r : best) found = found || r->index == peerIndex;
        EXPECT_EQ(found, c.peerAmongBest) << c.name;
    }
}

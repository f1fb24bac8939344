#include <gtest/gtest.h>

#include "tests/VRLSdwan/Metrix/MetrixTestSupport.h"

using namespace metrixtest;

namespace {

class RelayPriorityTest : public ::testing::Test {
protected:
    vrl::ScopedManualClock clock;
    // 3 server relays and 8 peer slots
    std::shared_ptr<VRLMetrix> m = makeMetrix(1, 3, 11);

    // Uplink reports on path `tid` with the given loss.
    void uplinkLoss(int tid, int loss) {
        auto up = VRLMetrixDataUp::init();
        up->tid = static_cast<uint8_t>(tid);
        up->expected = 100;
        up->received = static_cast<int16_t>(100 - (loss - 1));
        m->getMemberMetrixOf(1)->reportDataUp(up);
    }
    std::vector<int> weights() {
        vrl::KitClock::advanceMsForTesting(1001);
        auto w = m->suggestedRelayPriority();
        return std::vector<int>(w->begin(), w->begin() + 4);
    }
};

TEST_F(RelayPriorityTest, SmoothingChainOfTheWorkedExample) {
    // path 1 has 50 points more loss than path 0, path 2 five points more
    const int chain[] = {34, 12, 4, 2, 1};
    for (int step = 0; step < 5; ++step) {
        uplinkLoss(0, 1);
        uplinkLoss(1, 51);
        uplinkLoss(2, 6);
        const auto w = weights();
        EXPECT_EQ(w[0], 100);
        EXPECT_EQ(w[1], chain[step]);
        if (step == 0) {
            EXPECT_EQ(w[2], 87);
        }
    }
}

TEST_F(RelayPriorityTest, CallsWithinASecondReturnTheStoredWeights) {
    const auto first = m->suggestedRelayPriority();
    ASSERT_TRUE(first);
    uplinkLoss(0, 90);
    vrl::KitClock::advanceMsForTesting(500);
    EXPECT_EQ(*m->suggestedRelayPriority(), *first);
}

TEST_F(RelayPriorityTest, OwnDelaysAndPeerPreference) {
    auto perf = VRLMetrixDataRelayPerformance::init();
    perf->targetUid = 1;
    perf->values = {0, 50, 0, 100};  // path 3 is the first peer slot
    m->getMemberMetrixOf(1)->reportDataRelayPerformance(perf);
    const auto w = weights();
    EXPECT_EQ(w[0], 100);
    EXPECT_EQ(w[1], (100 + 2 * 64) / 3);  // 50 ms slower: s 80, w 64
    EXPECT_EQ(w[3], (100 + 2 * (64 * 64 / 100)) / 3);  // 100 ms slower scored as 90: s 64
    EXPECT_EQ(m->relayPriorityConfidenceLevel(), 0);
    EXPECT_NE(m->relayPriorityText().find("Relay: "), std::string::npos);
}

TEST_F(RelayPriorityTest, ConfidenceFromContributors) {
    auto run = [&](int contributors, int silent) {
        auto mm = makeMetrix(1, 3, 11);
        for (int i = 0; i < contributors + silent; ++i) {
            const long long uid = 100 + i;
            mm->putHitchhikeData(shared_const_buffer::EMPTY(), uid);
            if (i < contributors) {
                auto perf = VRLMetrixDataRelayPerformance::init();
                perf->targetUid = 1;
                perf->values = {0, 0, 0};
                mm->getMemberMetrixOf(uid)->reportDataRelayPerformance(perf);
            }
        }
        mm->putHitchhikeData(shared_const_buffer::EMPTY(), 8049999);  // counted in neither
        mm->suggestedRelayPriority();
        return mm->relayPriorityConfidenceLevel();
    };
    EXPECT_EQ(run(3, 20), 1);
    EXPECT_EQ(run(2, 20), 0);
    EXPECT_EQ(run(5, 5), 2);
}

TEST_F(RelayPriorityTest, ConcentrationAndCollapsedServers) {
    auto mm = makeMetrix(1, 4, 12);
    mm->setActiveParticipants(participants({1, 2, 3}));
    // path 3 much worse in loss: its weight falls; 3 best at 100 concentrate traffic
    for (int step = 0; step < 3; ++step) {
        for (int tid = 0; tid < 4; ++tid) {
            auto up = VRLMetrixDataUp::init();
            up->tid = static_cast<uint8_t>(tid);
            up->expected = 100;
            up->received = static_cast<int16_t>(tid == 3 ? 87 : 100);  // 14 points more loss
            mm->getMemberMetrixOf(1)->reportDataUp(up);
        }
        vrl::KitClock::advanceMsForTesting(1001);
        mm->suggestedRelayPriority();
    }
    // 13 points more loss: s 74, w 54; smoothed 69, 46, 35 and each time
    // concentrated below the third best (100): 39, 17, 10
    const auto w = *mm->suggestedRelayPriority();
    EXPECT_EQ(w[0], 100);
    EXPECT_EQ(w[3], 10);

    // every server relay far slower than a peer slot: they decay to 0, then
    // the server relays get weight 1 each
    auto dead = makeMetrix(1, 2, 10);
    auto perf = VRLMetrixDataRelayPerformance::init();
    perf->targetUid = 1;
    perf->values = {1000, 1000, 0};
    dead->getMemberMetrixOf(1)->reportDataRelayPerformance(perf);
    for (int step = 0; step < 8; ++step) {
        vrl::KitClock::advanceMsForTesting(1001);
        dead->suggestedRelayPriority();
    }
    const auto d = *dead->suggestedRelayPriority();
    EXPECT_EQ(d[0], 1);
    EXPECT_EQ(d[1], 1);
    EXPECT_EQ(dead->relayPriority().size(), 2u);
}

}  // namespace

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "tests/VRLSdwan/Metrix/MetrixTestSupport.h"
#include "VRLSdwan/Metrix/MetrixBitratePolicy.h"
#include "VRLSdwan/Utils/VRLRandom.h"

using namespace metrixtest;
using Policy = vrl::metrix::BitratePolicy;

namespace {

// Uplink reports that give the own record an uplink loss of `loss` percent.
void ownUplinkLoss(VRLMetrix& m, int loss) {
    auto up = VRLMetrixDataUp::init();
    up->expected = 100;
    up->received = static_cast<int16_t>(100 - (loss - 1));
    up->bandwidth = 0;
    m.getMemberMetrixOf(m.myUid())->reportDataUp(up);
}

// A member whose downlink report shows `loss` percent at a high bandwidth.
void memberDownLoss(VRLMetrix& m, long long uid, int loss, int bandwidth = 1000) {
    m.putHitchhikeData(shared_const_buffer::EMPTY(), uid);
    auto d = VRLMetrixDataDown::init();
    d->bandwidth = bandwidth;
    d->expected = {100};
    d->received = {static_cast<int16_t>(100 - loss)};
    m.getMemberMetrixOf(uid)->reportDataDown(d);
}

class RepairRateTest : public ::testing::Test {
protected:
    vrl::ScopedManualClock clock;
    std::shared_ptr<VRLMetrix> m = makeMetrix(1);
};

TEST_F(RepairRateTest, FollowsItsTargetWithWeightAFifth) {
    ownUplinkLoss(*m, 2);
    memberDownLoss(*m, 2, 4);
    memberDownLoss(*m, 3, 10);
    m->setDecisionStateForTesting(400, 20, 800);
    EXPECT_EQ(m->suggestedRepairRate(), 19);
    EXPECT_EQ(m->getAverageLossRateDown(), 8);
    EXPECT_EQ(m->recentLossUp.load(), 2);
}

TEST_F(RepairRateTest, RisesFastBelowThePermittedBitrateAndStopsAt90) {
    ownUplinkLoss(*m, 82);  // with the default down loss 10: g = 92 + 8 = 100
    m->setDecisionStateForTesting(400, 20, 800);
    EXPECT_EQ(m->suggestedRepairRate(), 84);
    EXPECT_EQ(m->repairRateJump(), 80);
    vrl::KitClock::advanceMsForTesting(300);
    EXPECT_EQ(m->suggestedRepairRate(), 84);  // within 500 ms: stored value
    vrl::KitClock::advanceMsForTesting(300);
    EXPECT_EQ(m->suggestedRepairRate(), 90);
}

TEST_F(RepairRateTest, ServiceMembersDoNotLowerIt) {
    ownUplinkLoss(*m, 2);
    memberDownLoss(*m, 2, 4);
    memberDownLoss(*m, 3, 10);
    memberDownLoss(*m, 8091234, 90);
    m->setDecisionStateForTesting(400, 20, 800);
    EXPECT_EQ(m->suggestedRepairRate(), 19);
}

TEST(BitratePolicy, WorkedExamples) {
    const struct {
        int h, permitted;
    } permit[] = {{1000, 910}, {500, 460}, {100, 100}, {-5, 0}};
    for (const auto& c : permit) EXPECT_EQ(Policy::permittedMaximum(c.h), c.permitted) << c.h;

    EXPECT_EQ(Policy::payloadPercent(20), 63);
    EXPECT_EQ(Policy::payloadTarget(910, 20), 573);

    int w = 0;
    EXPECT_EQ(Policy::silenceTarget(800, 2000, w), 400);
    EXPECT_EQ(w, 32);

    const int steps = Policy::totalSteps(800, false, 60000);
    EXPECT_TRUE(steps == 4 || steps == 5);
    bool halved = false;
    EXPECT_EQ(Policy::nextTotal(5000, 800, 4, 910, halved), 1300);
    EXPECT_EQ(Policy::totalSteps(3500, false, 60000), 20);
    EXPECT_EQ(Policy::totalSteps(3500, true, 3000), 5);
    EXPECT_EQ(Policy::nextTotal(100, 3000, 20, 1000, halved), 1550);  // (100 + 6000)/3 > 1350
    EXPECT_TRUE(halved);

    EXPECT_EQ(Policy::audioUnderSoftLimit(120, 150), 75);
    EXPECT_EQ(Policy::audioUnderSoftLimit(120, 80), 120);

    EXPECT_EQ(Policy::sizeCap(414720, 5000), 1140);
    EXPECT_EQ(Policy::sizeCap(414719, 5000), 1140);
    EXPECT_EQ(Policy::sizeCap(300000, 5000), 830);
    EXPECT_EQ(Policy::sizeCap(0, 600), 600);
    EXPECT_EQ(Policy::sizeCap(3000000, 600), 600);

    EXPECT_DOUBLE_EQ(Policy::softFactor(0), 1.0);
    EXPECT_NEAR(Policy::softFactor(622), 0.4883, 1e-9);
    EXPECT_DOUBLE_EQ(Policy::softFactor(1), 0.25);
}

class BitrateTest : public ::testing::Test {
protected:
    vrl::ScopedManualClock clock;
    std::shared_ptr<VRLMetrix> m = makeMetrix(1);
};

TEST_F(BitrateTest, TwoParticipantsWithoutLayoutShareTheDownlink) {
    m->setActiveParticipants(participants({1, 2}));
    memberDownLoss(*m, 2, 0, 300);
    m->suggestedBitrate();
    // share = (300 - 12 - 80) / 1 = 208, the main candidate; permitted from min(208, 800)
    EXPECT_EQ(m->maxPermitBitrate(), Policy::permittedMaximum(208));
}

TEST_F(BitrateTest, WithoutViewFiguresAMainStreamAbove200IsCut) {
    // member 2 has no layout: it counts for the main stream but does not show this member
    m->setActiveParticipants(participants({1, 2}));
    memberDownLoss(*m, 2, 0, 5000);
    EXPECT_EQ(m->suggestedBitrate(), 101);

    // member 3 shows this member, but with no area: no view figures
    auto shown = makeMetrix(1);
    shown->setActiveParticipants(participants({1, 3}));
    memberDownLoss(*shown, 3, 0, 5000);
    auto layout = VRLMetrixDataUILayout::init();
    layout->setFlag(VRLMetrixDataUILayout::kForeground);
    layout->screenWidth = 1280;
    layout->screenHeight = 720;
    layout->members = {{1, 0, 0, 0, 0, 0}, {4, 0, 0, 640, 360, 0}};
    shown->getMemberMetrixOf(3)->reportDataUILayout(layout);
    EXPECT_EQ(shown->suggestedBitrate(), 201);
}

TEST_F(BitrateTest, SecondCallWithin500msAnswersTheStoredResult) {
    const int first = m->suggestedBitrate();
    vrl::KitClock::advanceMsForTesting(300);
    m->setDecisionStateForTesting(100, 20, 50);
    EXPECT_EQ(m->suggestedBitrate(), first);
    EXPECT_EQ(m->totalBitrate(), 50);  // nothing recomputed
}

TEST_F(BitrateTest, WithoutViewFiguresTheMainStreamIsCapped) {
    // nobody shows this member: main 101 for a large budget
    m->setDecisionStateForTesting(2000, 0, 3000);
    m->suggestedBitrate();
    EXPECT_EQ(m->suggestedBitrate(), 12);  // no participant map: nobody shows this member
    EXPECT_EQ(m->suggestedThumbBitrate(), 12);
}

// Random member states: every output stays finite and in range.
TEST(BitrateProperty, RandomStatesKeepOutputsInRange) {
    vrl::ScopedManualClock clock;
    ScopedDevice quiet(std::make_shared<NeutralDevice>());
    std::mt19937 rnd(99);
    vrl::Random::seed(7);
    auto pick = [&](int lo, int hi) { return lo + static_cast<int>(rnd() % static_cast<uint32_t>(hi - lo + 1)); };
    for (int iter = 0; iter < 10000; ++iter) {
        auto m = makeMetrix(1);
        const int n = pick(0, 6);
        auto map = std::make_shared<VRLMetrix::ParticipantMap>();
        (*map)[1] = 0;
        for (int i = 0; i < n; ++i) {
            const long long uid = pick(0, 9) == 0 ? 8040000 + i : 100 + i;
            (*map)[uid] = i + 1;
            m->putHitchhikeData(shared_const_buffer::EMPTY(), uid);
            auto rec = m->getMemberMetrixOf(uid);
            auto d = VRLMetrixDataDown::init();
            d->bandwidth = pick(-50, 30000);
            d->jitter = static_cast<int8_t>(pick(-128, 127));
            d->expected = {static_cast<int16_t>(pick(-100, 32767))};
            d->received = {static_cast<int16_t>(pick(-32768, 32767))};
            if (pick(0, 3) != 0) rec->reportDataDown(d);
            if (pick(0, 2) != 0) {
                auto l = VRLMetrixDataUILayout::init();
                l->flags = static_cast<uint16_t>(pick(0, 31));
                l->screenWidth = static_cast<int16_t>(pick(-10, 4000));
                l->screenHeight = static_cast<int16_t>(pick(-10, 3000));
                const int k = pick(0, 4);
                for (int j = 0; j < k; ++j)
                    l->members.push_back({j == 0 ? 1 : 200 + j, static_cast<int16_t>(pick(-100, 2000)), 0,
                                          static_cast<int16_t>(pick(-20, 1920)), static_cast<int16_t>(pick(-20, 1080)),
                                          static_cast<uint8_t>(pick(0, 7))});
                rec->reportDataUILayout(l);
            }
        }
        m->setActiveParticipants(map);
        auto own = m->getMemberMetrixOf(1);
        for (int j = pick(0, 8); j > 0; --j) {
            auto up = VRLMetrixDataUp::init();
            up->bandwidth = static_cast<uint32_t>(pick(0, 50000));
            up->expected = static_cast<int16_t>(pick(-10, 32767));
            up->received = static_cast<int16_t>(pick(-32768, 32767));
            up->tid = static_cast<uint8_t>(pick(0, 20));
            own->reportDataUp(up);
        }
        m->softBitrateLimit = pick(-10, 3000);
        m->bandwidthUpperLimit = pick(0, 30000);
        m->setDecisionStateForTesting(pick(0, 30000), pick(0, 90), pick(0, 30000));
        vrl::KitClock::advanceMsForTesting(pick(0, 9000));
        const int main = m->suggestedBitrate();
        const int rr = m->suggestedRepairRate();
        ASSERT_GE(rr, 0);
        ASSERT_LE(rr, 90);
        ASSERT_GE(main, 12) << iter;
        ASSERT_GE(m->suggestedThumbBitrate(), 12) << iter;
        ASSERT_GE(m->suggestedAudioBitrate(), 0) << iter;
        // audio stays within 400, or within the budget when nobody shows this member
        ASSERT_LE(m->suggestedAudioBitrate(), std::max(400, m->totalBitrate())) << iter;
        ASSERT_GE(m->maxPermitBitrate(), 0) << iter;
        ASSERT_GE(m->totalBitrate(), 0) << iter;
        const auto w = m->suggestedRelayPriority();
        ASSERT_TRUE(w);
        for (int v : *w) {
            ASSERT_GE(v, 0);
            ASSERT_LE(v, 100);
        }
        ASSERT_GE(m->relayPriorityConfidenceLevel(), 0);
        ASSERT_LE(m->relayPriorityConfidenceLevel(), 2);
    }
}

}  // namespace

namespace {

// Member `viewer` draws member 1 at w x h on a 1920 x 1080 screen, unmuted.
void showsMe(VRLMetrix& m, long long viewer, int16_t w, int16_t h) {
    auto layout = VRLMetrixDataUILayout::init();
    layout->setFlag(VRLMetrixDataUILayout::kForeground);
    layout->screenWidth = 1920;
    layout->screenHeight = 1080;
    layout->members = {{viewer, 0, 0, 320, 180, 0}, {1, 0, 0, w, h, 0}};
    m.getMemberMetrixOf(viewer)->reportDataUILayout(layout);
}

}  // namespace

TEST_F(BitrateTest, SilenceWhileOthersTalkLowersTheTargetUntilDataArrives) {
    m->setActiveParticipants(participants({1, 2}));
    memberDownLoss(*m, 2, 0, 5000);
    showsMe(*m, 2, 1280, 720);
    MetrixUdpMessageFacts f;
    f.type = 20;
    m->recordReceivedForTesting(f, vrl::KitClock::serverMs());
    const int before = m->suggestedBitrate();
    EXPECT_FALSE(m->noReceivedWarning());

    vrl::KitClock::advanceMsForTesting(2000);
    const int silent = m->suggestedBitrate();
    EXPECT_TRUE(m->noReceivedWarning());
    EXPECT_LT(silent, before);

    vrl::KitClock::advanceMsForTesting(501);
    m->recordReceivedForTesting(f, vrl::KitClock::serverMs());
    m->suggestedBitrate();
    EXPECT_FALSE(m->noReceivedWarning());
}

TEST_F(BitrateTest, TheMainStreamFollowsHowBigOthersDrawMe) {
    auto mainFor = [](int16_t w, int16_t h) {
        auto v = makeMetrix(1);
        v->setActiveParticipants(participants({1, 2}));
        memberDownLoss(*v, 2, 0, 5000);
        showsMe(*v, 2, w, h);
        // Keep the stream alive meanwhile, so silence plays no part.
        MetrixUdpMessageFacts f;
        f.type = 20;
        int main = 0;
        for (int i = 0; i < 6; ++i) {
            v->recordReceivedForTesting(f, vrl::KitClock::serverMs());
            main = v->suggestedBitrate();
            vrl::KitClock::advanceMsForTesting(501);
        }
        return main;
    };
    const int full = mainFor(1920, 1080);
    const int small = mainFor(320, 180);
    EXPECT_GT(full, 221) << "a full-screen view keeps a high main bitrate";
    EXPECT_LT(small, full) << "a small view caps the main stream by its size";
}

// The viewer's layout arrives before its first downlink figure (or its
// reports carry none while the stream is thin): a viewer that draws this
// member in a two-member call still wants the main stream. Only a layout that
// is interrupted, in the background or without this member means nobody
// watches (main and thumbnail 12, which stops the capture).
TEST_F(BitrateTest, AViewerWithoutADownlinkFigureStillWatches) {
    using Layout = VRLMetrixDataUILayout;
    enum class Figure { None, Unmeasured, Measured };
    const struct {
        const char* name;
        uint16_t flags;
        long long drawn;
        Figure figure;
        bool watched;
    } cases[] = {
        {"no report yet", Layout::kForeground, 1, Figure::None, true},
        {"reports without a figure", Layout::kForeground, 1, Figure::Unmeasured, true},
        {"measured", Layout::kForeground, 1, Figure::Measured, true},
        {"in the background", 0, 1, Figure::None, false},
        {"interrupted", Layout::kForeground | Layout::kInterrupted, 1, Figure::None, false},
        {"draws somebody else", Layout::kForeground, 3, Figure::None, false},
    };
    for (const auto& c : cases) {
        auto v = makeMetrix(1);
        v->setActiveParticipants(participants({1, 2}));
        v->putHitchhikeData(shared_const_buffer::EMPTY(), 2);
        if (c.figure != Figure::None) {
            auto d = VRLMetrixDataDown::init();
            d->bandwidth = c.figure == Figure::Measured ? 5000 : -1;
            d->expected = {100};
            d->received = {100};
            v->getMemberMetrixOf(2)->reportDataDown(d);
        }
        auto layout = Layout::init();
        layout->setFlag(c.flags);
        layout->screenWidth = 1920;
        layout->screenHeight = 1080;
        layout->members = {{c.drawn, 0, 0, 1920, 1080, 0}};
        v->getMemberMetrixOf(2)->reportDataUILayout(layout);
        for (int decision = 0; decision < 4; ++decision) {
            const int main = v->suggestedBitrate();
            const int thumb = v->suggestedThumbBitrate();
            if (c.watched) {
                EXPECT_GT(main, 12) << c.name << ", decision " << decision;
                EXPECT_GT(thumb, 12) << c.name << ", decision " << decision;
            } else {
                EXPECT_EQ(main, 12) << c.name << ", decision " << decision;
                EXPECT_EQ(thumb, 12) << c.name << ", decision " << decision;
            }
            vrl::KitClock::advanceMsForTesting(501);
        }
    }
}

// A viewer draws this member across its whole 1920x1080 screen, the uplink
// and the viewer's downlink measure 5000 kbit/s without loss, and traffic
// keeps arriving. The engine's maximum (1500 kbit/s) is the soft limit. The
// total starts at 800 and climbs towards its target a fifth of the gap per
// decision, while the uplink estimate (from 800, a fifth of the way to 5000
// per decision) and the repair rate (from 20 towards 2) raise the target:
// totals 831, 940, 1099, 1283, 1484, 1679, 1870, 2052. With the view's
// figures the main stream is 0.8 of the total, so it passes 1500 (a total of
// 1875) at the eighth decision.
TEST_F(BitrateTest, AFullScreenViewerLetsTheMainStreamClimbToTheEnginesMaximum) {
    constexpr int kEngineMaximum = 1500;
    constexpr int kDecisionsToClimb = 8;
    constexpr int kMeasuredKbps = 5000;
    m->setActiveParticipants(participants({1, 2}));
    m->softBitrateLimit = kEngineMaximum;
    memberDownLoss(*m, 2, 0, kMeasuredKbps);
    showsMe(*m, 2, 1920, 1080);
    MetrixUdpMessageFacts f;
    f.type = 20;
    int decisions = 0, main = 0;
    while (decisions < 3 * kDecisionsToClimb && main < kEngineMaximum) {
        m->recordReceivedForTesting(f, vrl::KitClock::serverMs());
        // Fresh reports each round (a repeated downlink report is ignored).
        memberDownLoss(*m, 2, 0, kMeasuredKbps + decisions % 2);
        auto up = VRLMetrixDataUp::init();
        up->expected = 100;
        up->received = 100;
        up->bandwidth = kMeasuredKbps;
        m->getMemberMetrixOf(1)->reportDataUp(up);
        main = m->suggestedBitrate();
        ++decisions;
        vrl::KitClock::advanceMsForTesting(501);
    }
    EXPECT_GE(main, kEngineMaximum);
    EXPECT_LE(decisions, kDecisionsToClimb);
}

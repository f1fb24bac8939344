/*
 * Feeds hand-made reports to one member's metrics object and checks its answers. The fixture puts
 * a manual clock under the member, and its helpers build downlink and uplink items stamped a given
 * number of milliseconds in the past. A test reports items, then asks for bandwidth, loss, jitter,
 * round-trip times or events. Earlier reports count in later answers, so a case that needs an
 * empty history makes its own member.
 */
#include <gtest/gtest.h>

#include "tests/VRLSdwan/Metrix/MetrixTestSupport.h"
#include "VRLSdwan/Metrix/VRLMetrixMember.h"
#include "tests/support/LogCapture.h"

using namespace metrixtest;

namespace {

class MemberTest : public ::testing::Test {
protected:
    // Declared before m, so the manual clock is in place when init() runs. Limits tested to the
    // millisecond, such as 9999 against 10000, need time to stand still between stamping and
    // asking.
    vrl::ScopedManualClock clock;
    std::shared_ptr<VRLMetrixMember> m = VRLMetrixMember::init();

    // An item stamped `ageMs` ago.
    template <typename T>
    std::shared_ptr<T> aged(std::shared_ptr<T> item, int64_t ageMs) {
        item->timestamp = vrl::KitClock::serverMs() - ageMs;
        return item;
    }
    std::shared_ptr<VRLMetrixDataDown> down(int bandwidth, int jitter, int64_t age, std::vector<int16_t> e = {},
                                            std::vector<int16_t> r = {}) {
        auto d = VRLMetrixDataDown::init();
        d->bandwidth = bandwidth;
        d->jitter = static_cast<int8_t>(jitter);
        d->bytes = static_cast<int32_t>(age + bandwidth * 7 + jitter);  // distinct reports
        d->expected = e;
        d->received = r;
        return aged(d, age);
    }
    std::shared_ptr<VRLMetrixDataUp> up(uint32_t bw, int received, int64_t age, int expected = 0, int tid = 0) {
        auto u = VRLMetrixDataUp::init();
        u->bandwidth = bw;
        u->received = static_cast<int16_t>(received);
        u->expected = static_cast<int16_t>(expected);
        u->tid = static_cast<uint8_t>(tid);
        return aged(u, age);
    }
};

// A figure counts while it is younger than 10 s. Jitter pulls the answer down, here from 1400 to
// 672, while a jitter of 0 gives 300 back unchanged.
TEST_F(MemberTest, BandwidthDownAgeAndJitterDamping) {
    m->reportDataDown(down(1400, 0, 10000));
    EXPECT_EQ(m->bandwidthDown(), -1);
    auto m2 = VRLMetrixMember::init();
    m2->reportDataDown(down(1400, 24, 9999));  // 24 in the newest band: jitter 8
    EXPECT_EQ(m2->jitterCount(), 8);
    EXPECT_EQ(m2->bandwidthDown(), 672);
    auto m3 = VRLMetrixMember::init();
    m3->reportDataDown(down(300, 0, 10));
    EXPECT_EQ(m3->bandwidthDown(), 300);
}

// A round without an estimate (-1) leaves the last fresh figure standing; a
// member with only rounds like that, or only stale figures, has none.
TEST_F(MemberTest, BandwidthDownSkipsRoundsWithoutAnEstimate) {
    const struct {
        const char* name;
        std::vector<std::pair<int, int64_t>> reports;  // (bandwidth, age ms), oldest first
        int expected;
    } cases[] = {
        {"estimate, then a round without", {{1500, 3000}, {-1, 1000}}, 1500},
        {"two rounds without after an estimate", {{900, 5000}, {-1, 3000}, {-1, 10}}, 900},
        {"the newest estimate wins", {{900, 5000}, {1200, 3000}, {-1, 10}}, 1200},
        {"only rounds without", {{-1, 3000}, {-1, 10}}, -1},
        {"the estimate is stale", {{1500, 10000}, {-1, 10}}, -1},
    };
    for (const auto& c : cases) {
        auto r = VRLMetrixMember::init();
        for (const auto& [bandwidth, age] : c.reports) r->reportDataDown(down(bandwidth, 0, age));
        EXPECT_EQ(r->bandwidthDown(), c.expected) << c.name;
    }
}

// The same jitter weighs less with age: 24 x 1 / 24 = 1 at 35 s and 24 x 8 / 24 = 8 at 5 s, which
// add up to 9.
TEST_F(MemberTest, JitterBands) {
    m->reportDataDown(down(100, 24, 35000));
    EXPECT_EQ(m->jitterCount(), 1);
    m->reportDataDown(down(101, 24, 5000));
    EXPECT_EQ(m->jitterCount(), 9);
}

TEST_F(MemberTest, LossDownCapsAndPerRelay) {
    const struct {
        int bandwidth, loss;
    } cases[] = {{150, 10}, {50, 5}, {550, 10}};
    // The raw loss is 10 of 100 in all three cases, yet bandwidth 50 answers 5 where the others
    // answer 10.
    for (const auto& c : cases) {
        auto r = VRLMetrixMember::init();
        r->reportDataDown(down(c.bandwidth, 0, 100, {100}, {90}));
        EXPECT_EQ(r->lossRateDown(), c.loss) << c.bandwidth;
    }
    auto cap = VRLMetrixMember::init();
    cap->reportDataDown(down(550, 0, 100, {100}, {10}));
    EXPECT_EQ(cap->lossRateDown(), 40);
    auto relay = VRLMetrixMember::init();
    // 2 of 4 lost answers 25 here, not 50. Relay 1 has no counts in the report, so it answers -1.
    relay->reportDataDown(down(550, 0, 100, {4}, {2}));
    EXPECT_EQ(relay->lossRateDownOfRelay(0), 25);
    EXPECT_EQ(relay->lossRateDownOfRelay(1), -1);
}

TEST_F(MemberTest, UplinkLossAndBandwidth) {
    // All 100 expected messages arrived and the answer is still 1. With 120 of 100 it is 0, so a
    // surplus does not turn the rate negative.
    m->reportDataUp(up(500, 100, 100, 100));
    EXPECT_EQ(m->lossRateUp(), 1);
    auto over = VRLMetrixMember::init();
    over->reportDataUp(up(500, 120, 100, 100));
    EXPECT_EQ(over->lossRateUp(), 0);

    // 8 samples: the 2 highest bandwidths are left out; equal weights.
    auto eight = VRLMetrixMember::init();
    const uint32_t bws[] = {100, 200, 300, 400, 5000, 6000, 250, 350};
    for (uint32_t b : bws) eight->reportDataUp(up(b, 40, 0));
    // 1600 / 6 = 266 in whole numbers; with 5000 and 6000 the mean would be 12600 / 8 = 1575.
    EXPECT_EQ(eight->bandwidthUp(), (100 + 200 + 300 + 400 + 250 + 350) / 6);
    auto three = VRLMetrixMember::init();
    for (uint32_t b : {100u, 200u, 300u}) three->reportDataUp(up(b, 40, 0));
    three->reportDataUp(up(9000, 29, 0));  // too few received: ignored
    EXPECT_EQ(three->bandwidthUp(), 200);
}

TEST_F(MemberTest, RelayPerformanceMergesOlderItems) {
    auto older = VRLMetrixDataRelayPerformance::init();
    older->values = {40, 0};
    m->reportDataRelayPerformance(aged(older, 2500));
    auto newest = VRLMetrixDataRelayPerformance::init();
    newest->values = {32767, 5};
    m->reportDataRelayPerformance(aged(newest, 0));
    // Entry 0 is 32767 in the newest item, so the older 40 is used with 100 added. Entry 1 keeps
    // the newest 5 although the older item had 0, and entry 2, which neither item has, reads
    // 32767.
    auto p = m->relayPerformance();
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)[0], 140);
    EXPECT_EQ((*p)[1], 5);
    EXPECT_EQ((*p)[2], 32767);
    auto stale = VRLMetrixMember::init();
    stale->reportDataRelayPerformance(aged(VRLMetrixDataRelayPerformance::init(), 13000));
    EXPECT_FALSE(stale->relayPerformance());
}

TEST_F(MemberTest, RoundTripTimes) {
    auto r = VRLMetrixDataRTT::init();
    r->rtts = {30, 10, -1, 20, 50};
    m->reportDataRTT(aged(r, 0));
    // Not the plain mean of the four values that are not negative, which would be 110 / 4 = 27.
    EXPECT_EQ(m->avgRTT(), 20);
    auto stale = VRLMetrixMember::init();
    stale->reportDataRTT(aged(r, 6000));
    vrltest::LogCapture log;
    // Each of the 41 questions must answer -1, but the log line may appear only once or twice.
    for (int i = 0; i < 41; ++i) {
        auto all = stale->RTT();
        EXPECT_EQ(all[0], -1);
    }
    EXPECT_LE(log.count("rtt because too old"), 2u);
    EXPECT_GE(log.count("rtt because too old"), 1u);
}

TEST_F(MemberTest, SameDownlinkReportStoredOnce) {
    auto d = down(700, 12, 0);
    m->reportDataDown(d);
    // Another object with the same content, so comparing pointers would not find the repeat.
    // Stored again, it would make the jitter 8 x 36 / 24 = 12.
    m->reportDataDown(VRLMetrixDataDown::initWithData(d->toData()));  // repeated in band
    m->reportDataDown(down(900, 12, 0));
    EXPECT_EQ(m->jitterCount(), 8 * 24 / 24);  // two stored reports of 12
}

TEST_F(MemberTest, LayoutEventsInOrderAndOnlyOnChange) {
    auto delegate = std::make_shared<RecordingDelegate>();
    m->setUid(5);
    m->setDelegate(delegate);
    auto l1 = VRLMetrixDataUILayout::init();  // camera off, mic open
    m->reportDataUILayout(l1);
    auto l2 = VRLMetrixDataUILayout::init();
    l2->setFlag(VRLMetrixDataUILayout::kCameraOn);
    // Differs from l1 in the camera flag alone, so the open mic is not raised a second time.
    m->reportDataUILayout(l2);
    const auto events = delegate->take();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].second, VRLDeviceStatusEventCameraOff);
    EXPECT_EQ(events[1].second, VRLDeviceStatusEventMicOpen);
    EXPECT_EQ(events[2].second, VRLDeviceStatusEventCameraOn);
    EXPECT_EQ(events[2].first, 5);
}

TEST_F(MemberTest, ExtensionBeforeLayoutIsIgnored) {
    vrltest::LogCapture log;
    m->reportDataUILayoutExtra(buf(unhex("060009010120000000")));
    EXPECT_TRUE(log.contains("uilayout extra should be followed by UIlayout"));
    EXPECT_FALSE(m->lastUILayout());
}

TEST_F(MemberTest, ViewOfMeRaises201AtMostOnce) {
    auto delegate = std::make_shared<RecordingDelegate>();
    m->setUid(9);
    auto layout = VRLMetrixDataUILayout::init();
    layout->members.push_back({1, 0, 0, 320, 240, 0});
    m->reportDataUILayout(layout);  // no delegate yet: no events
    auto first = m->getOrRefreshLastMemberUIOfMe(1);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->width, 320);
    m->setDelegate(delegate);
    m->reportDataUILayout(layout);
    // Throws away what the repeated layout itself raised, so the later count covers just the two
    // questions below.
    delegate->take();
    auto a = m->getOrRefreshLastMemberUIOfMe(1);
    auto b = m->getOrRefreshLastMemberUIOfMe(1);
    EXPECT_EQ(a, b);
    const auto events = delegate->take();
    ASSERT_EQ(events.size(), 1u);  // the hash was reset while no delegate was there
    EXPECT_EQ(events[0].second, VRLDeviceStatusEventUIOfMeChanged);
}

TEST_F(MemberTest, NackCountsAndDescription) {
    // Kind 1 counts as asked for, kind 2 as received. The replied bytes come from the two items of
    // kind 2: 2 x 1000 = 2000.
    for (int kind : {1, 2, 2}) {
        auto n = VRLMetrixDataNack::init();
        n->kind = static_cast<uint8_t>(kind);
        n->bytesAnswered = 1000;
        m->reportDataNack(n);
    }
    int bytes = 0;
    EXPECT_EQ(m->askForNackLastSecond(), 1);
    EXPECT_EQ(m->receivedNackLastSecondWithBytesReply(bytes), 2);
    EXPECT_EQ(bytes, 2000);
    // After 3 s the items have left the one-second window but are still inside the five-second
    // one.
    vrl::KitClock::advanceMsForTesting(3000);
    EXPECT_EQ(m->receivedNackLastFiveSecond(), 2);
    EXPECT_EQ(m->askForNackLastSecond(), 0);

    m->reportDataDown(down(300, 0, 0, {10}, {9}));
    m->reportHitchHike(40, 100);
    const std::string text = m->description(0);
    EXPECT_NE(text.find("下行带宽:300kbps"), std::string::npos) << text;
    EXPECT_NE(text.find("Hitchhike:40/100"), std::string::npos);
    EXPECT_EQ(m->networkInfo()->bandwidthDown, 300);
}

}  // namespace

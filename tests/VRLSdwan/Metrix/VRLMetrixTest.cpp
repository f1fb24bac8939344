/*
 * Exercises VRLMetrix, which keeps per-member network records, derives bitrate and bandwidth
 * figures from them and queues items to travel with outgoing data. Tests feed it reports,
 * participant lists or sent-message facts, then read the getters or a snapshot of the pending
 * queue. Results that depend on time are driven by advancing a manual clock, so caching, grace
 * periods and sending slots are reached without real waiting.
 */
#include <gtest/gtest.h>

#include "tests/VRLSdwan/Metrix/MetrixTestSupport.h"
#include "tests/support/LogCapture.h"

using namespace metrixtest;

namespace {

class MetrixTest : public ::testing::Test {
protected:
    // Declared before m so that the metric is created under the manual clock and destroyed before
    // the clock is released.
    vrl::ScopedManualClock clock;
    std::shared_ptr<VRLMetrix> m = makeMetrix(1);
};

TEST_F(MetrixTest, NewObjectAnswersTheCreationValues) {
    EXPECT_EQ(m->suggestedThumbBitrate(), 40);
    EXPECT_EQ(m->suggestedAudioBitrate(), 40);
    EXPECT_EQ(m->maxPermitBitrate(), 1000);
    EXPECT_EQ(m->getAverageLossRateDown(), 0);
    // Creation counts as a receive; the equality holds because the manual clock hasn't moved
    // since.
    EXPECT_EQ(m->lastReceiveTimestamp(), vrl::KitClock::serverMs());
    EXPECT_FALSE(m->noReceivedOver3s());
    EXPECT_EQ(m->meRTT(), -1);
    EXPECT_EQ(m->bandwidthDown(), -1);
    EXPECT_EQ(m->trafficOut(), 0);
    EXPECT_FLOAT_EQ(m->maxPermitBitrateExceeded(), 0.0f);
    // The own id, 1, has a record from the start, with its score still unknown (-1); other ids
    // answer null.
    EXPECT_EQ(m->networkInfo(12345), nullptr);
    ASSERT_TRUE(m->networkInfo(1));
    EXPECT_EQ(m->networkInfo(1)->score, -1);
}

TEST_F(MetrixTest, ParticipantCountSetsTheBandwidthLimit) {
    const struct {
        int count, limit;
    } cases[] = {{1, 10000}, {4, 10000}, {5, 10800}, {10, 14800}, {17, 20000}, {40, 20000}};
    for (const auto& c : cases) {
        auto map = std::make_shared<VRLMetrix::ParticipantMap>();
        for (int i = 0; i < c.count; ++i) (*map)[100 + i] = i;
        m->setActiveParticipants(map);
        EXPECT_EQ(m->bandwidthUpperLimit.load(), c.limit) << c.count;
    }
    // the own record survives a map without the own id
    EXPECT_TRUE(m->getMemberMetrixOf(1));
}

TEST_F(MetrixTest, ParticipantsRemoveOldRecordsAndKeepThreeMbps) {
    // Even empty data creates a record for its sender, which gives the participant list below
    // something to remove.
    m->putHitchhikeData(shared_const_buffer::EMPTY(), 7);
    m->putHitchhikeData(shared_const_buffer::EMPTY(), 8);
    ASSERT_TRUE(m->getMemberMetrixOf(7));
    m->setActiveParticipants(participants({1, 8, 9}));
    EXPECT_FALSE(m->getMemberMetrixOf(7));
    EXPECT_TRUE(m->getMemberMetrixOf(8));

    // Shrinking a big call brings the limit back (the reduction it then keeps
    // is checked with a loaded device in DeviceLoadTest).
    auto loaded = makeMetrix(2);
    for (int i = 0; i < 40; ++i) loaded->setActiveParticipants(participants({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    // drive the reduction through a big call, then shrink it
    loaded->setActiveParticipants(participants({1, 2, 3}));
    EXPECT_EQ(loaded->bandwidthUpperLimit.load(), 10000);
}

TEST_F(MetrixTest, NetworkInfoIsQueuedWhenItChangedEnough) {
    auto countInfo = [&] {
        int n = 0;
        for (const auto& i : m->pendingItemsSnapshotForTesting()) n += i->type == VRLMetrixDataTypeNetworkInfo ? 1 : 0;
        return n;
    };
    m->reportNetworkInfo(45, 3);
    ASSERT_EQ(countInfo(), 1);
    // Fetching outgoing data empties the queue, so the next count shows just what later reports
    // added.
    m->getHitchhikeDataOfLength(1000);
    ASSERT_EQ(countInfo(), 0);
    // 50 is 5 away from the queued 45 and isn't enough; 56 is 11 away from it and is queued.
    m->reportNetworkInfo(50, 3);
    EXPECT_EQ(countInfo(), 0);
    m->reportNetworkInfo(56, 3);
    EXPECT_EQ(countInfo(), 1);
    m->getHitchhikeDataOfLength(1000);
    // After a minute an unchanged score is queued again.
    vrl::KitClock::advanceMsForTesting(60000);
    m->reportNetworkInfo(56, 3);
    EXPECT_EQ(countInfo(), 1);
    // The cast is unchecked and relies on the network info item being at the front.
    auto item = std::static_pointer_cast<VRLMetrixDataNetworkInfo>(m->pendingItemsSnapshotForTesting().front());
    EXPECT_EQ(item->score, 56);
    EXPECT_EQ(item->jitterBufferLoss, 3);
}

TEST_F(MetrixTest, AverageRttIsCachedForASecondAndSmoothed) {
    auto rtt = VRLMetrixDataRTT::init();
    rtt->rtts = {100, 100, 100};
    m->getMemberMetrixOf(1)->reportDataRTT(rtt);
    const int first = m->avgRTT();
    EXPECT_EQ(first, 100 + -1);  // own 100 plus the unknown others (-1)
    auto faster = VRLMetrixDataRTT::init();
    faster->rtts = {10, 10, 10};
    m->getMemberMetrixOf(1)->reportDataRTT(faster);
    vrl::KitClock::advanceMsForTesting(500);
    EXPECT_EQ(m->avgRTT(), first);
    vrl::KitClock::advanceMsForTesting(600);
    // The new raw value is 10 + -1 = 9, weighted one part to four of the old: (9 + 4 * 99) / 5 =
    // 81. The read at 500 ms didn't renew the cache, otherwise 600 ms more would not have expired
    // it.
    EXPECT_EQ(m->avgRTT(), (9 + 4 * first) / 5);
}

TEST_F(MetrixTest, TrafficStoppedNeedsTwoParticipantsAndGrace) {
    m->setActiveParticipants(participants({1}));
    vrl::KitClock::advanceMsForTesting(9000);
    // Nine silent seconds don't count as stopped traffic when nobody else is in the call.
    EXPECT_FALSE(m->noReceivedOver3s());

    auto two = makeMetrix(3);
    two->setActiveParticipants(participants({3, 4}));
    vrl::KitClock::advanceMsForTesting(6000);
    two->recordReceivedForTesting(MetrixUdpMessageFacts{}, vrl::KitClock::serverMs());  // keep-alive
    two->reachabilityChanged();
    vrl::KitClock::advanceMsForTesting(4000);
    // Four seconds without a message already exceed three, but the grace still holds; four more
    // end it.
    EXPECT_FALSE(two->noReceivedOver3s());
    vrl::KitClock::advanceMsForTesting(4000);
    EXPECT_TRUE(two->noReceivedOver3s());
}

TEST_F(MetrixTest, QueueKeepsOneLayoutAtTheFront) {
    auto rtt = VRLMetrixDataRTT::init();
    auto rtt2 = VRLMetrixDataRTT::init();
    auto l1 = VRLMetrixDataUILayout::init();
    auto l2 = VRLMetrixDataUILayout::init();
    m->reportDataUILayout(l1);
    m->reportDataUILayout(l2);
    const auto q = m->pendingItemsSnapshotForTesting();
    // The second layout replaces the first instead of queuing behind it.
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q.front(), l2);
}

TEST_F(MetrixTest, InitialNetworkClass) {
    m->setInitNet(1);
    EXPECT_EQ(m->totalBitrate(), 800);
    EXPECT_EQ(m->reportedBandwidthDown(), 800);
    auto weak = makeMetrix(5);
    weak->setInitNet(2);
    // Class 2 starts with different values for the two getters, 40 and 80, while class 1 has 800
    // for both.
    EXPECT_EQ(weak->totalBitrate(), 40);
    EXPECT_EQ(weak->reportedBandwidthDown(), 80);
    auto weak3 = makeMetrix(6);
    weak3->setInitNet(3);
    EXPECT_EQ(weak3->totalBitrate(), 100);
}

// Every stream datagram sent counts towards the last second's bytes, the
// first of each 100-ms slot too: a sender of one datagram a slot had
// counted none of them. The ten slots before the current one make the
// second.
TEST_F(MetrixTest, SentBytesOfTheLastSecond) {
    constexpr int kSlotMs = 100;
    constexpr int kSecondMs = 1000;
    const struct {
        int perSlot;
        int bytes;
        int trafficOut;
    } rows[] = {{1, 1000, 0}, {2, 2000, 1}, {5, 5000, 4}};
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.perSlot << " a slot");
        const auto sender = makeMetrix(1);
        MetrixUdpMessageFacts msg;
        msg.type = 20;
        // The 28 bytes on top match an IPv4 header of 20 and a UDP header of 8.
        msg.internalSize = 72;  // 100 bytes on the wire
        // Through a whole second and into the first slot of the next.
        for (int t = 0; t <= kSecondMs; t += kSlotMs / r.perSlot) {
            msg.sentTime = static_cast<uint16_t>(t);
            sender->processSendUmsg(msg);
        }
        // This message neither adds bytes nor moves the window. Had it opened a slot at 1100 ms,
        // the row of two a slot would lose the first slot's 200 bytes, gain the 100 sent at 1000
        // ms and show 1900.
        msg.type = 5;  // not a stream type
        msg.sentTime = static_cast<uint16_t>(kSecondMs + kSlotMs);
        sender->processSendUmsg(msg);
        EXPECT_EQ(sender->bytesSendLastSecond(), r.bytes);
        EXPECT_EQ(sender->trafficOut(), r.trafficOut);
    }
}

}  // namespace

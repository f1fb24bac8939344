/*
 * Tests the metrics items that travel in the spare bytes of audio groups. On the sending side,
 * queued items are drained into a block of a given free length; on the receiving side, a block is
 * split into items that update the record kept for its sender. The first tests look at each side
 * alone, with hand-built queues and blocks. The ChannelPair tests then join two metrix objects,
 * passing what one drains straight to the other, and check the resulting records and delegate
 * events.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/VRLSdwan/Metrix/MetrixTestSupport.h"
#include "VRLSdwan/Utils/NLock.h"
#include "tests/support/LogCapture.h"

using namespace metrixtest;

namespace {

// A relay-performance item of exactly `bytes` bytes, addressed to `target`.
std::shared_ptr<VRLMetrixDataRelayPerformance> perfItem(int bytes, long long target = 2) {
    // The size formula is 11 + 2n, so bytes has to be odd and at least 11: 39 gives 14 values and
    // 15 gives 2.
    auto p = VRLMetrixDataRelayPerformance::init();
    p->targetUid = target;
    p->setRelayCount((bytes - 11) / 2);
    return p;
}

struct DrainCase {
    int space, items, bytes, taken;
};

TEST(HitchhikeDrain, OvershootRules) {
    vrl::ScopedManualClock clock;
    // Relay-performance items are 11 + 2n bytes: 39 and 199 stand for 40 and 200.
    const DrainCase cases[] = {{0, 1, 39, 1}, {100, 7, 39, 3}, {0, 12, 39, 7}, {0, 20, 199, 10}};
    for (const auto& c : cases) {
        auto m = makeMetrix(1);
        for (int i = 0; i < c.items; ++i) m->enqueueItemForTesting(perfItem(c.bytes));
        const auto block = m->getHitchhikeDataOfLength(c.space);
        EXPECT_EQ(block.size(), static_cast<size_t>(c.taken * c.bytes)) << c.space << "/" << c.items;
        EXPECT_EQ(m->pendingItemsSnapshotForTesting().size(), static_cast<size_t>(c.items - c.taken));
    }
}

TEST(HitchhikeDrain, LastDownlinkReportRepeatsWhenItFits) {
    vrl::ScopedManualClock clock;
    auto m = makeMetrix(1);
    auto down = VRLMetrixDataDown::init();
    down->setRelayCount(2);  // 22 bytes
    m->enqueueItemForTesting(down);
    EXPECT_EQ(m->getHitchhikeDataOfLength(0).size(), 22u);
    // The queue is empty by now, so these 22 bytes are the remembered report being sent again; the
    // next call offers only 20 and gets nothing.
    EXPECT_EQ(m->getHitchhikeDataOfLength(30).size(), 22u);
    EXPECT_EQ(m->getHitchhikeDataOfLength(20).size(), 0u);
    m->enqueueItemForTesting(perfItem(39));
    // The queued item goes first and leaves 30 - 39 = -9, so the 22-byte report is not repeated
    // behind it.
    EXPECT_EQ(m->getHitchhikeDataOfLength(30).size(), 39u);  // space went negative
}

TEST(HitchhikeRead, BlocksAreParsedIntoTheSendersRecord) {
    vrl::ScopedManualClock clock;
    auto m = makeMetrix(1);
    vrltest::LogCapture log;
    // Blocks of zeros, shorter or longer than one item header, still create the sender's record
    // and must not log an error.
    m->putHitchhikeData(buf({0, 0, 0}), 7);
    m->putHitchhikeData(buf({0, 0, 0, 0, 0, 0}), 8);
    EXPECT_TRUE(m->getMemberMetrixOf(7));
    EXPECT_TRUE(m->getMemberMetrixOf(8));
    EXPECT_TRUE(log.records().empty());

    auto down = VRLMetrixDataDown::init();
    down->bandwidth = 321;
    auto mine = perfItem(15, 1);
    auto other = perfItem(15, 99);
    auto up = VRLMetrixDataUp::init();
    std::vector<uint8_t> block;
    for (const auto& item : std::vector<shared_const_buffer>{down->toData(), mine->toData(), other->toData()})
        block.insert(block.end(), item.bytes(), item.bytes() + item.size());
    block.insert(block.end(), {2, 0, 19});  // an uplink report does not travel in band
    const auto upBytes = up->toData();
    // The uplink form has no length field, so its first three bytes are replaced by a type and
    // length header. The total stays 3 + 16 = 19, which lets the reader step over the unknown type
    // and reach the broken item behind it.
    block.insert(block.end(), upBytes.bytes() + 3, upBytes.bytes() + upBytes.size());
    block.insert(block.end(), {1, 0, 60, 0, 0});  // announces more than is left
    m->putHitchhikeData(buf(block), 7);
    auto rec = m->getMemberMetrixOf(7);
    EXPECT_EQ(rec->bandwidthDown(), 321);
    EXPECT_TRUE(rec->relayPerformance());
    EXPECT_TRUE(log.contains("unknown data type in hitchhike data"));
    EXPECT_TRUE(log.contains("error dataLen:60"));
}

TEST(HitchhikeRead, UnlistedSendersAreIgnored) {
    vrl::ScopedManualClock clock;
    auto m = makeMetrix(1);
    m->setActiveParticipants(participants({1, 2}));
    // Sender 3 is refused because a participant list has been set; without one, as in the test
    // above, senders 7 and 8 were accepted.
    m->putHitchhikeData(VRLMetrixDataDown::init()->toData(), 3);
    EXPECT_FALSE(m->getMemberMetrixOf(3));
    m->putHitchhikeData(VRLMetrixDataDown::init()->toData(), 2);
    EXPECT_TRUE(m->getMemberMetrixOf(2));
}

// Two members exchanging blocks through a fake audio channel.
class ChannelPair : public ::testing::Test {
protected:
    vrl::ScopedManualClock clock;
    std::shared_ptr<VRLMetrix> a = makeMetrix(1);
    std::shared_ptr<VRLMetrix> b = makeMetrix(2);
    std::shared_ptr<RecordingDelegate> da = std::make_shared<RecordingDelegate>();
    std::shared_ptr<RecordingDelegate> db = std::make_shared<RecordingDelegate>();

    void SetUp() override {
        a->setDelegate(da);
        b->setDelegate(db);
    }
    // One audio group each way with `space` free bytes.
    void exchange(int space) {
        // The sender number passed with each block must be the uid of the metrix that produced it,
        // 1 for a and 2 for b, since the block is filed under that number.
        b->putHitchhikeData(a->getHitchhikeDataOfLength(space), 1);
        a->putHitchhikeData(b->getHitchhikeDataOfLength(space), 2);
    }
};

TEST_F(ChannelPair, MembersConvergeOnLayoutNetworkInfoAndMeasures) {
    auto la = VRLMetrixDataUILayout::init();
    la->setFlag(VRLMetrixDataUILayout::kCameraOn | VRLMetrixDataUILayout::kForeground);
    la->members.push_back({2, 0, 0, 640, 360, 2});
    la->decoderCapacity = std::make_shared<OXVideoDecoderCapacity>();
    a->reportDataUILayout(la);
    a->reportNetworkInfo(80, 4);
    auto lb = VRLMetrixDataUILayout::init();
    lb->setFlag(VRLMetrixDataUILayout::kMuted);
    b->reportDataUILayout(lb);
    b->reportNetworkInfo(60, 1);
    // measures of a: its downlink report and its RTT item
    auto rtt = VRLMetrixDataRTT::init();
    rtt->rtts = {30, 40};
    a->enqueueItemForTesting(rtt);

    exchange(60);  // three items of a need more than one small group
    exchange(60);
    exchange(60);

    auto aAtB = b->getMemberMetrixOf(1);
    auto bAtA = a->getMemberMetrixOf(2);
    ASSERT_TRUE(aAtB && bAtA);
    ASSERT_TRUE(aAtB->lastUILayout());
    // Comparing the serialized bytes covers the whole layout as it travels, including the member
    // list.
    EXPECT_EQ(bytesOf(aAtB->lastUILayout()->toData()), bytesOf(la->toData()));
    EXPECT_EQ(aAtB->lastUILayout()->members[0].forcedStreamType, 2);
    ASSERT_TRUE(aAtB->getNetworkInfo());
    EXPECT_EQ(aAtB->getNetworkInfo()->score, 80);
    // The mean of the two values sent, (30 + 40) / 2.
    EXPECT_EQ(aAtB->avgRTT(), 35);
    ASSERT_TRUE(bAtA->lastUILayout());
    EXPECT_TRUE(bAtA->lastUILayout()->isMuted());
    EXPECT_EQ(bAtA->getNetworkInfo()->score, 60);

    const auto atB = db->take();
    // b's own events come first, because reportDataUILayout ran before the first exchange. Its
    // layout has the muted flag but no camera flag, hence camera off and mic muted.
    const std::vector<std::pair<long long, VRLDeviceStatusEvent>> ownB = {{2, VRLDeviceStatusEventCameraOff},
                                                                          {2, VRLDeviceStatusEventMicMuted}};
    const std::vector<std::pair<long long, VRLDeviceStatusEvent>> fromA = {{1, VRLDeviceStatusEventCameraOn},
                                                                           {1, VRLDeviceStatusEventMicOpen}};
    std::vector<std::pair<long long, VRLDeviceStatusEvent>> expected = ownB;
    expected.insert(expected.end(), fromA.begin(), fromA.end());
    // Full equality also shows that the later exchanges raise no event a second time.
    EXPECT_EQ(atB, expected);
}

TEST_F(ChannelPair, EventsAreRaisedOutsideTheMetricsLock) {
    std::atomic<int> reentered{0};
    // The delegate calls back into the metrics from another thread and waits
    // for it: that deadlocks if the event came with the metrics lock held.
    db->onEventHook = [&](VRLDeviceStatusEvent, long long uid) {
        // A separate thread is needed because a recursive lock would let the calling thread in
        // again and hide the problem. A failure here shows as a hang in join, not as a failed
        // expectation.
        std::thread t([&, uid] {
            b->getMemberMetrixOf(uid);
            b->pendingItemsSnapshotForTesting();
            reentered.fetch_add(1);
        });
        t.join();
    };
    auto la = VRLMetrixDataUILayout::init();
    la->members.push_back({2, 0, 0, 640, 360, 0});
    a->reportDataUILayout(la);
    exchange(200);
    // One layout from a raises two events at b, one for the camera and one for the microphone.
    EXPECT_EQ(reentered.load(), 2);
}

}  // namespace

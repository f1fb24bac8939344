#include <gtest/gtest.h>

#include <functional>

#include "tests/VRLSdwan/Metrix/MetrixTestSupport.h"
#include "VRLSdwan/Utils/VRLSampledLog.h"
#include "tests/support/LogCapture.h"

using namespace metrixtest;

namespace {

// Filler of extra fields, and how its bytes would read in a log line.
constexpr uint8_t kFill = 0x55;
constexpr char kFillInHex[] = "55555555";

class ReceivedTest : public ::testing::Test {
protected:
    vrl::ScopedManualClock clock;
    std::shared_ptr<VRLMetrix> m = makeMetrix(1, 3, 11);

    // Records one stream message `at` ms after the start, as the strand would.
    void receive(int64_t at, uint8_t tid, uint16_t tseq, int wire, long long from = 9, uint16_t sent = 0) {
        MetrixUdpMessageFacts f;
        f.type = 20;
        f.tid = tid;
        f.tseq = tseq;
        f.internalSize = wire - MetrixUdpMessageFacts::kWireOverhead;
        f.from = from;
        f.sentTime = sent;
        m->recordReceivedForTesting(f, start + at);
    }
    std::shared_ptr<VRLMetrixDataDown> lastDown() {
        for (const auto& i : m->pendingItemsSnapshotForTesting())
            if (i->type == VRLMetrixDataTypeDown) return std::static_pointer_cast<VRLMetrixDataDown>(i);
        return nullptr;
    }
    const int64_t start = vrl::KitClock::serverMs();
};

TEST_F(ReceivedTest, ComputationRunsAtThe33rdRecordOrWhenTheRingIsFull) {
    for (int i = 0; i < 32; ++i) receive(600, 0, static_cast<uint16_t>(i), 100);
    EXPECT_FALSE(lastDown());
    receive(600, 0, 32, 100);
    EXPECT_TRUE(lastDown());

    auto full = makeMetrix(2);
    for (int i = 0; i < 1000; ++i) {
        MetrixUdpMessageFacts f;
        f.type = 20;
        f.tseq = static_cast<uint16_t>(i / 2);
        full->recordReceivedForTesting(f, start + 1 + i / 10);
    }
    int downs = 0;
    for (const auto& i : full->pendingItemsSnapshotForTesting()) downs += i->type == VRLMetrixDataTypeDown ? 1 : 0;
    EXPECT_EQ(downs, 1);
}

TEST_F(ReceivedTest, ExpectedAndReceivedPerServerPath) {
    // Sequences 100..110 in pairs, 22 records, plus 11 filler records on path 1.
    int64_t t = 501;
    for (int s = 100; s <= 110; ++s) {
        receive(t, 0, static_cast<uint16_t>(s), 200);
        receive(t + 1, 0, static_cast<uint16_t>(s), 200);
        t += 10;
    }
    for (int k = 0; k < 11; ++k) receive(t + k, 1, static_cast<uint16_t>(500 + k), 100);
    auto d = lastDown();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->expected[0], 21);
    EXPECT_EQ(d->received[0], 22);
}

TEST_F(ReceivedTest, PacketPairsGiveTheDownlinkEstimate) {
    // Pairs of 1200 bytes with 1000 bytes between, 10 ms apart: 2200 bytes/10 ms.
    int64_t t = 501;
    for (int s = 0; s < 11; ++s) {
        receive(t, 0, static_cast<uint16_t>(s), 1200);
        receive(t + 5, 1, static_cast<uint16_t>(1000 + s), 1000);
        receive(t + 12, 0, static_cast<uint16_t>(s), 1200);
        t += 30;
    }
    auto d = lastDown();
    ASSERT_TRUE(d);
    EXPECT_GT(d->bandwidth, 0);
    EXPECT_EQ(d->bandwidth, m->reportedBandwidthDown());
    // smoothing from 800 toward the raw estimate: (4 x 800 + min(raw, 6800)) / 5
    const int raw = static_cast<int>((2200ull * 11 * 1000 / (12 * 11)) / 128);
    EXPECT_EQ(d->bandwidth, (4 * 800 + std::min(raw, 6800)) / 5);

    auto single = makeMetrix(3);
    std::swap(m, single);
    receive(501, 0, 1, 1200);
    receive(520, 0, 1, 1200);
    for (int k = 0; k < 31; ++k) receive(530 + k, 1, static_cast<uint16_t>(k), 100);
    ASSERT_TRUE(lastDown());
    EXPECT_EQ(lastDown()->bandwidth, -1);
    EXPECT_EQ(m->reportedBandwidthDown(), 800);
}

TEST_F(ReceivedTest, PairsCloserThanTheFilterKeepTheEstimate) {
    // Five seconds of pairs 2200 bytes apart (1200 + 1000 of other traffic),
    // i.e. more than the 800 kbit/s start for every gap that is measured.
    struct Case {
        int gapMs;
        bool moves;
    };
    const Case cases[] = {{0, false}, {1, false}, {5, false}, {10, false}, {12, true}, {20, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gapMs);
        m = makeMetrix(1, 3, 11);
        const int startEstimate = m->reportedBandwidthDown();
        int lowest = startEstimate;
        for (int64_t t = 501, s = 0; t < 501 + 5000; t += 30, ++s) {
            receive(t, 0, static_cast<uint16_t>(s), 1200);
            receive(t + c.gapMs / 2, 1, static_cast<uint16_t>(1000 + s), 1000);
            receive(t + c.gapMs, 0, static_cast<uint16_t>(s), 1200);
            lowest = std::min(lowest, m->reportedBandwidthDown());
        }
        EXPECT_GE(lowest, startEstimate) << "pairs that carry more never pull the estimate down";
        if (c.moves)
            EXPECT_GT(m->reportedBandwidthDown(), startEstimate);
        else
            EXPECT_EQ(m->reportedBandwidthDown(), startEstimate);
    }
}

TEST_F(ReceivedTest, SequenceJumpRestartsThePathCount) {
    vrltest::LogCapture log;
    for (int k = 0; k < 20; ++k) receive(501 + k, 3, static_cast<uint16_t>(10 + k), 100);
    for (int k = 0; k < 13; ++k) receive(530 + k, 3, static_cast<uint16_t>(500 + k), 100);
    auto d = lastDown();
    ASSERT_TRUE(d);
    EXPECT_TRUE(log.contains("p2p: reset count of umsg from tid:3"));
    EXPECT_EQ(d->received[3], 12);
}

// The sender picks the transport sequence numbers: 2,000 messages that jump
// back and forth on one path write a few lines per interval, not one each.
TEST_F(ReceivedTest, SequenceJumpsOnEveryMessageWriteAFewLinesPerInterval) {
    constexpr int kDatagrams = 2000;
    constexpr size_t kFewLines = 2;
    constexpr uint16_t kFar = 1000;  // beyond the jump a path takes as normal
    vrltest::LogCapture log;
    for (int k = 0; k < kDatagrams; ++k)
        receive(501, 3, static_cast<uint16_t>(k % 2 == 0 ? k : k + kFar), 100);
    EXPECT_GE(log.count("p2p: reset count of umsg"), 1u);
    EXPECT_LE(log.count("p2p: reset count of umsg"), kFewLines);
}

TEST_F(ReceivedTest, PathIndexesBeyondTheTablesAreIgnored) {
    for (int k = 0; k < 40; ++k) receive(501 + k, static_cast<uint8_t>(16 + k % 3), static_cast<uint16_t>(k), 100);
    EXPECT_FALSE(lastDown());
}

TEST_F(ReceivedTest, UplinkReportsFromTheExtraField) {
    auto own = m->getMemberMetrixOf(1);
    auto up = VRLMetrixDataUp::init();
    up->bandwidth = 1300;
    up->received = 100;
    up->expected = 100;
    up->tid = 4;  // a peer path with 3 server relays
    MetrixUdpMessageFacts f;
    f.type = 20;
    f.extra = up->toDataForMsgExtra();
    m->readUplinkReports(f);
    m->bandwidthUpperLimit = 500;
    up->tid = 0;
    f.extra = up->toDataForMsgExtra();
    m->readUplinkReports(f);
    // the relay-path report counts: 1300 -> 1200 -> capped at 2 x 500
    EXPECT_EQ(own->bandwidthUp(), 1000);

    vrltest::LogCapture log;
    f.extra = buf({1, 0, 0, 2});
    m->readUplinkReports(f);
    vrl::KitClock::advanceMsForTesting(VRLSampledLog::kIntervalMs);  // past the line's sampling
    f.extra = buf({1, 0, 30, 2, 0, 0});
    m->readUplinkReports(f);
    EXPECT_EQ(log.count("error with extra item size"), 2u);
    f.extra = buf({9, 0, 1, 0});
    m->readUplinkReports(f);
    EXPECT_TRUE(log.contains("unknown extra type 9"));
}

// The extra field is read before the datagram is deciphered, and the sender
// picks the sequence numbers that make a loss look abnormal: 2,000 datagrams
// of each kind write a line or two per interval, and never the field's bytes.
TEST_F(ReceivedTest, MalformedExtrasAndAbnormalLossWriteAFewLinesPerInterval) {
    constexpr int kDatagrams = 2000;
    constexpr size_t kFewLines = 2;
    constexpr size_t kAllLines = 16;
    constexpr size_t kLongField = 1000;
    // Past the once-per-10-s abnormal-loss line of any metrics in this process.
    constexpr int64_t kLater = 60000;
    auto extraOf = [](std::vector<uint8_t> head, size_t fill) {
        head.insert(head.end(), fill, kFill);
        return [head] { return buf(head); };
    };
    auto implausibleRtt = [] {
        auto up = VRLMetrixDataUp::init();
        up->sentTime = static_cast<uint16_t>(vrl::KitClock::serverMs());  // an echo of "now": 0 ms
        return up->toDataForMsgExtra();
    };
    struct Case {
        const char* name;
        std::function<shared_const_buffer()> extra;  // none: lossy media instead
        const char* line;
    };
    const Case cases[] = {
        {"item longer than the field", extraOf({7, 0x05, 0xFF}, kLongField), "error with extra item size"},
        {"unknown kind", extraOf({9, 0x03, 0xE8}, kLongField), "unknown extra type 9"},
        {"unknown metrics item", extraOf({1, 0x03, 0xE8, 9}, kLongField - 1), "unknown extra metrix type 9"},
        {"short uplink report", extraOf({1, 0, 3, VRLMetrixDataTypeUp}, 2), "解析失败"},
        {"uplink report of an implausible time", implausibleRtt, "数据不合理"},
        {"media of abnormal loss", nullptr, "Abnormal lossrate"},
    };
    vrltest::LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vrl::KitClock::advanceMsForTesting(VRLSampledLog::kIntervalMs);
        log.clear();
        for (int k = 0; k < kDatagrams; ++k) {
            if (!c.extra) {
                // Every tenth sequence number of a server path arrives.
                receive(kLater + k, 0, static_cast<uint16_t>(k * 10), 100);
            } else {
                MetrixUdpMessageFacts f;
                f.type = 20;
                f.from = 11;
                f.extra = c.extra();
                m->readUplinkReports(f);
            }
        }
        EXPECT_GE(log.count(c.line), 1u);
        EXPECT_LE(log.count(c.line), kFewLines);
        EXPECT_LE(log.records().size(), kAllLines);
        EXPECT_FALSE(log.contains(kFillInHex)) << "the field's bytes";
    }
}

TEST(PolicyLimit, FewBandsGiveNoLimitAndAgeNothing) {
    auto m = makeMetrix(1);
    VRLBandStatStruct_t bands[VRLMetrix::kBands] = {};
    for (int i = 0; i < 7; ++i) bands[10 + i] = {50, 10, 1};
    EXPECT_EQ(m->findPolicyBandwidthLimit(bands), 0);
    EXPECT_EQ(bands[10].count, 10);
}

TEST(PolicyLimit, LossRisingAboveABandGivesItsLimit) {
    auto m = makeMetrix(1);
    VRLBandStatStruct_t bands[VRLMetrix::kBands] = {};
    // no loss up to band 29, heavy loss from band 30
    for (int i = 0; i < 30; ++i) bands[i] = {0, 10, 0};
    for (int i = 30; i < 40; ++i) bands[i] = {60, 10, 0};
    const int limit = m->findPolicyBandwidthLimit(bands);
    // the knee search finds where the loss starts to climb, below the step
    EXPECT_GE(limit, 200 * 15);
    EXPECT_LE(limit, 200 * 30);
    EXPECT_FLOAT_EQ(m->leastSquareMethodOf(bands, 5, 5), -10000.0f);
    EXPECT_FLOAT_EQ(m->leastSquareMethodOf(bands, 0, 4), -10000.0f);  // fewer than 5 entries
    EXPECT_FLOAT_EQ(m->leastSquareMethodOf(bands, 0, 10), 0.0f);
}

}  // namespace

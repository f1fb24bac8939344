// The received-statistics stages on worked examples: each expectation is
// worked out by hand in its comment.
#include <gtest/gtest.h>

#include <vector>

#include "VRLSdwan/Metrix/MetrixReceivedStages.h"

namespace {

using namespace vrl::metrix;

VRLReceivedUmsgRecord rec(uint8_t tid, uint16_t tseq, uint16_t size, int64_t arrival, int64_t from = 0,
                          uint16_t sent = 0) {
    VRLReceivedUmsgRecord r;
    r.tid = tid;
    r.tseq = tseq;
    r.size = size;
    r.arrival = arrival;
    r.from = from;
    r.sentTime = sent;
    return r;
}

TEST(ReceivedStages, ScanPairsServerCopiesAndCountsEachPath) {
    // Path 0 is a server path (every message twice), path 1 a peer path.
    std::vector<VRLReceivedUmsgRecord> r = {
        rec(0, 10, 100, 0), rec(0, 10, 100, 5),  // pair: 100 bytes in 5 ms
        rec(1, 50, 200, 6), rec(0, 11, 100, 10), rec(1, 51, 200, 12),
        rec(0, 11, 100, 20),  // pair of seq 11: 200 + 100 bytes in 10 ms
        rec(0, 11, 100, 25),  // a third copy: a duplicate
    };
    const ReceivedScan s = scanReceived(r.data(), static_cast<int>(r.size()), 300, 1);
    EXPECT_EQ(s.maxTid, 1);
    EXPECT_EQ(s.counts[0], 5);
    EXPECT_EQ(s.counts[1], 2);
    EXPECT_EQ(s.duplicates[0], 1);
    EXPECT_EQ(s.lowSeq[0], 10);
    EXPECT_EQ(s.highSeq[0], 11);
    EXPECT_EQ(s.lowSeq[1], 50);
    EXPECT_EQ(s.highSeq[1], 51);
    ASSERT_EQ(s.samples.size(), 2u);
    EXPECT_EQ(s.samples[0].bytesBetween, 100u);
    EXPECT_EQ(s.samples[0].gapMs, 5);
    EXPECT_EQ(s.samples[1].bytesBetween, 300u);
    EXPECT_EQ(s.samples[1].gapMs, 10);
    // The first 17 records count no bytes and no jitter.
    EXPECT_EQ(s.bytes, 0);
    EXPECT_EQ(s.jitter, 0);

    // Expected per path: 2 x (11 - 10), plus 1 on a server path; received:
    // counted minus duplicates.
    VRLMetrixDataDown down;
    down.setRelayCount(2);
    fillPathCounts(s, 1, down);
    EXPECT_EQ(down.expected[0], 3);
    EXPECT_EQ(down.received[0], 4);
    EXPECT_EQ(down.expected[1], 2);
    EXPECT_EQ(down.received[1], 2);
}

TEST(ReceivedStages, JitterBytesAndSequenceJumps) {
    // 20 records 10 ms apart but one 130 ms gap before record 18.
    std::vector<VRLReceivedUmsgRecord> r;
    for (int i = 0; i < 20; ++i) r.push_back(rec(0, static_cast<uint16_t>(100 + i), 100, i < 18 ? i * 10 : 300 + i));
    ReceivedScan s = scanReceived(r.data(), 20, 50, 0);
    EXPECT_EQ(s.jitter, 1);
    EXPECT_EQ(s.bytes, 300);  // records 17, 18, 19
    EXPECT_TRUE(s.samples.empty());  // no server path

    // A jump of more than 80 restarts the path: 100, 300 (reset), 301.
    std::vector<VRLReceivedUmsgRecord> j = {rec(0, 100, 10, 0), rec(0, 300, 10, 1), rec(0, 301, 10, 2)};
    s = scanReceived(j.data(), 3, 300, 0);
    EXPECT_EQ(s.counts[0], 1);
    EXPECT_EQ(s.lowSeq[0], 301);
    EXPECT_EQ(s.highSeq[0], 301);

    // max(300, 10 x span / (n / 2))
    EXPECT_EQ(jitterGapMs(1000, 40), 500);
    EXPECT_EQ(jitterGapMs(100, 40), 300);
}

TEST(ReceivedStages, PairBandwidthKeepsOnlyTellingSamples) {
    EXPECT_FALSE(pairBandwidthKbps({}));
    EXPECT_FALSE(pairBandwidthKbps({{1000, 20}}));
    // Mean gap 95 / 4, doubled: 47. Kept: 1000 B / 20 ms and 2000 B / 40 ms;
    // dropped: a 5 ms gap and a 200-byte sample. 3000 B in 60 ms = 50000 B/s
    // = 390 kbit/s (x 1000 / 128).
    EXPECT_EQ(pairBandwidthKbps({{1000, 20}, {2000, 40}, {500, 5}, {200, 30}}), 390);
    // Nothing kept: no estimate, as with too few samples.
    EXPECT_FALSE(pairBandwidthKbps({{100, 10}, {100, 10}}));
    EXPECT_FALSE(pairBandwidthKbps({{3000, 1}, {3000, 5}, {3000, 10}}));
    EXPECT_EQ(pairBandwidthKbps({{4000000000000ull, 11}, {4000000000000ull, 12}}), INT32_MAX);
}

TEST(ReceivedStages, DownlinkRisesSlowlyAndFallsFast) {
    const struct {
        int64_t raw, previous, reported;
    } cases[] = {
        {1000, 800, 840},     // (4 x 800 + 1000) / 5
        {20000, 1000, 2200},  // rise capped at +6000: (4000 + 7000) / 5
        {500, 800, 700},      // (500 + 2 x 800) / 3
        {800, 800, 800},
    };
    for (const auto& c : cases) EXPECT_EQ(smoothDownlinkKbps(c.raw, c.previous), c.reported) << c.raw;
}

TEST(ReceivedStages, LossAndBandIndex) {
    VRLMetrixDataDown down;
    down.setRelayCount(2);
    down.expected = {10, 0};
    down.received = {8, 0};
    LossFigures f = lossOf(down, 1);
    EXPECT_EQ(f.percent, 20);
    // 25600 B in 1 s = 200 kbit/s; scaled by 10 / 8 = 250: band 1.
    EXPECT_EQ(downBandIndex(25600, 1000, f), 1);
    EXPECT_EQ(downBandIndex(128, 0, LossFigures{}), 5);  // span 0 counts as 1 ms: 1000 kbit/s
    EXPECT_EQ(downBandIndex(INT32_MAX, 1, LossFigures{}), VRLMetrix::kBands - 1);

    down.expected = {0, 0};
    down.received = {0, 0};
    f = lossOf(down, 1);  // nothing either way counts as 1 of 1
    EXPECT_EQ(f.expected, 1);
    EXPECT_EQ(f.received, 1);
    EXPECT_EQ(f.percent, 0);
    down.expected = {5, 0};
    down.received = {6, 0};
    EXPECT_EQ(lossOf(down, 1).percent, -20);
}

TEST(ReceivedStages, SenderPathDelaysRelativeToTheFastestPath) {
    std::vector<VRLReceivedUmsgRecord> r;
    // Sender 7: path 0 without delay, path 1 with 5, 5, 7 and 9 ms (mean 6).
    const int arrivals1[] = {1045, 1055, 1067, 1079};
    for (int i = 0; i < 4; ++i) {
        r.push_back(rec(0, 0, 0, 1000 + 10 * i, 7, static_cast<uint16_t>(100 + 10 * i)));
        r.push_back(rec(1, 0, 0, arrivals1[i], 7, static_cast<uint16_t>(140 + 10 * i)));
    }
    // Sender 8 has too few records; a record without a sent time is ignored.
    for (int i = 0; i < 7; ++i) r.push_back(rec(0, 0, 0, 2000 + i, 8, static_cast<uint16_t>(1 + i)));
    r.push_back(rec(0, 0, 0, 3000, 7, 0));
    std::array<int, VRLMetrix::kPaths> counts{};
    counts[2] = 3;  // path 2 carried other messages
    const auto out = senderPathDelays(r.data(), static_cast<int>(r.size()), 3, counts);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].from, 7);
    EXPECT_EQ(out[0].values, (std::vector<int16_t>{0, 6, VRLMetrixDataRelayPerformance::kSilent,
                                                   VRLMetrixDataRelayPerformance::kIdle}));
}

}  // namespace

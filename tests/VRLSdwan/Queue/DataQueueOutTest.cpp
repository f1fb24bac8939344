/*
 * Tests the sending side of the data queue: how a transfer is cut into symbols, and which packets
 * a nack gets back. In the nack tests raptorData sends a frame and keeps it by sequence number,
 * then processDataNack returns the packets to send again, or none. A manual clock steps the waits
 * exactly.
 */
#include <gtest/gtest.h>

#include "tests/VRLSdwan/Queue/QueueTestSupport.h"
#include "VRLSdwan/Fec/VRLRaptorPacket.h"
#include "VRLSdwan/Queue/VRLDataQueueOut.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "tests/support/LogCapture.h"

using namespace queuetest;

namespace {
const shared_const_buffer kCtx = bytes("abc");
VRLNackPacket ask(short seq, uint8_t tries, std::vector<uint64_t> maps = {}) {
    VRLNackPacket n;
    n.seqid = seq;
    n.tries = tries;
    // Read before the move below empties the vector.
    n.blockCount = static_cast<uint8_t>(maps.size());
    n.maps = std::move(maps);
    return n;
}
}  // namespace

// T is L / K rounded up: 239 bytes in 2 symbols need 120 each, while 240 bytes take 3 symbols of
// 80.
TEST(DataQueueOut, CutsTransfersBySize) {
    struct Case {
        size_t L;
        int K, T;
    } cases[] = {{100, 2, 50}, {239, 2, 120}, {240, 3, 80}, {419, 3, 140}, {420, 4, 105}, {5000, 5, 1000}};
    for (const auto& c : cases) {
        int K = 0, T = 0;
        VRLDataQueueOut::layout(c.L, K, T);
        EXPECT_EQ(K, c.K) << c.L;
        EXPECT_EQ(T, c.T) << c.L;
    }
}

TEST(DataQueueOut, BroadcastAndUnicastHistoriesAreApart) {
    vrl::ScopedManualClock clock;  // a fresh interval for the sampled lines
    VRLDataQueueOut q;
    q.raptorData(pattern(50, 1), kCtx, 3, false);
    vrltest::LogCapture logs;
    auto n = ask(3, 1);
    EXPECT_TRUE(q.processDataNack(n, 5, true).empty());
    EXPECT_TRUE(logs.contains("seq已过期，seqid:3 from:5"));
    q.raptorData(pattern(60, 2), kCtx, 3, true);
    auto again = q.processDataNack(n, 5, true);
    ASSERT_FALSE(again.empty());
    // A size of 65 identifies the unicast frame; the broadcast one would give 2 + 3 + 50 = 55.
    EXPECT_EQ(VRLRaptorPacket::packetWithData(again[0])->ttsize, 2u + 3u + 60u);
}

TEST(DataQueueOut, AnswersBackOffFourfoldThenResendWholeFrames) {
    vrl::ScopedManualClock clock;
    VRLDataQueueOut q;
    const auto sent = q.raptorData(pattern(3000, 1), kCtx, 9, false);
    // r = 50 without round-trip figures: waits 0, 200, 800, 3200, then 6400.
    const int64_t waits[] = {0, 200, 800, 3200, 6400, 6400, 6400};
    // After the first answer the wait is 50 * 4 = 200 and grows fourfold, with 12800 capped at
    // 6400. An ask 1 ms early must not restart the wait, or the next one would fail too.
    for (size_t i = 0; i < 7; ++i) {
        if (waits[i] > 0) {
            vrl::KitClock::advanceMsForTesting(waits[i] - 1);
            auto early = ask(9, 1, {0x1});
            EXPECT_TRUE(q.processDataNack(early, 2, false).empty()) << i;
            vrl::KitClock::advanceMsForTesting(1);
        }
        auto n = ask(9, 1, {0x1});
        const auto again = q.processDataNack(n, 2, false);
        EXPECT_EQ(again.size(), sent.size() - 1) << "all but the held symbol, answer " << i;
    }
    // The eighth answer re-sends everything, whatever the bitmaps say.
    vrl::KitClock::advanceMsForTesting(6400);
    auto n = ask(9, 1, {0x1});
    EXPECT_EQ(q.processDataNack(n, 2, false).size(), sent.size());
}

TEST(DataQueueOut, OldFramesLeaveOneAtATime) {
    vrl::ScopedManualClock clock;
    VRLDataQueueOut q;
    q.raptorData(pattern(10, 1), kCtx, 1, false);
    q.raptorData(pattern(10, 2), kCtx, 2, false);
    vrl::KitClock::advanceMsForTesting(121000);
    // Sending this frame drops frame 1 alone, so frame 2, just as old, is still answered.
    q.raptorData(pattern(10, 3), kCtx, 3, false);
    auto first = ask(1, 1), second = ask(2, 1);
    EXPECT_TRUE(q.processDataNack(first, 2, false).empty());
    EXPECT_FALSE(q.processDataNack(second, 2, false).empty()) << "only one leaves per new frame";
}

/*
 * Drives the send queues by hand: a frame is cut into packets and kept, a request for it is passed
 * in, and the packets, key flag and log lines that come back are checked. Frames have to be built
 * first, because a request is answered from what the queue kept. Answers depend on how often and
 * how recently a frame was answered, so the pacing tests set the clock themselves. Log captures
 * are opened before the calls whose lines they look for.
 */
#include <gtest/gtest.h>

#include "tests/VRLSdwan/Queue/QueueTestSupport.h"
#include <functional>

#include "VRLSdwan/Fec/VRLRaptorPacket.h"
#include "VRLSdwan/Queue/VRLDataQueueOut.h"
#include "VRLSdwan/Queue/VRLVideoQueueOut.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLDeviceInfo.h"
#include "VRLSdwan/Utils/VRLSampledLog.h"
#include "tests/support/FakeDeviceFacts.h"
#include "tests/support/LogCapture.h"

using namespace queuetest;

namespace {
// Six bytes long, which the transfer size of 300 worked out in CutsTransfersBySize counts on.
const shared_const_buffer kCtx = bytes("ctx6by");

// Leaves blockCount and maps at their defaults, so the request describes no block and asks for the
// frame as a whole.
VRLNackPacket wholeFrame(short seq) {
    VRLNackPacket n;
    n.seqid = seq;
    n.tries = 1;
    return n;
}
}  // namespace

TEST(VideoQueueOut, CutsTransfersBySize) {
    struct Case {
        size_t L;
        int K, T;
    } cases[] = {{300, 3, 100}, {420, 4, 105}, {4096, 4, 1024}, {4097, 5, 820}, {10000, 10, 1000}};
    // T is L divided by K, rounded up. 4096 and 4097 lie on either side of a step: four symbols of
    // 1024 hold the first exactly, while the second takes five of 820, which span 4100 bytes.
    for (const auto& c : cases) {
        int K = 0, T = 0;
        VRLVideoQueueOut::layout(c.L, K, T);
        EXPECT_EQ(K, c.K) << c.L;
        EXPECT_EQ(T, c.T) << c.L;
    }
    VRLVideoQueueOut q;
    auto packets = q.raptorVideoData(pattern(292, 1), kCtx, 5, false);  // 2 + 6 + 292 = 300
    ASSERT_FALSE(packets.empty());
    auto p = VRLRaptorPacket::packetWithData(packets[0]);
    EXPECT_EQ(p->symSize, 100);
    EXPECT_EQ(p->seqid, 5);
}

TEST(VideoQueueOut, RefusesAnEmptyContextWithoutThrowing) {
    vrltest::LogCapture logs;
    VRLVideoQueueOut q;
    EXPECT_TRUE(q.raptorVideoData(pattern(100, 1), shared_const_buffer(), 1, true).empty());
    EXPECT_TRUE(logs.contains("should not happen: send video context len ==0"));
    VRLNackPacket n = wholeFrame(1);
    bool key = false;
    EXPECT_TRUE(q.processNack(n, key, 9).empty()) << "nothing was kept";
}

TEST(VideoQueueOut, AnswersAreCountedPacedAndAged) {
    vrl::ScopedManualClock clock;
    vrltest::ScopedDeviceFacts machine(vrltest::FakeDeviceFacts::notLowEnd());
    vrltest::LogCapture logs;
    VRLVideoQueueOut q;
    const auto sent = q.raptorVideoData(pattern(500, 1), kCtx, 10, false);
    const auto key = q.raptorVideoData(pattern(500, 2), kCtx, 11, true);
    // Starts as true so that the check for false below proves processNack writes the flag.
    bool isKey = true;
    VRLNackPacket n = wholeFrame(10);
    EXPECT_EQ(q.processNack(n, isKey, 9).size(), sent.size()) << "whole frame, repair included";
    EXPECT_FALSE(isKey);
    // g = 40 without round-trip figures: the second answer needs 40 + 50 ms.
    vrl::KitClock::advanceMsForTesting(89);
    EXPECT_TRUE(q.processNack(n, isKey, 9).empty());
    vrl::KitClock::advanceMsForTesting(1);
    EXPECT_FALSE(q.processNack(n, isKey, 9).empty());
    // The gap grows by 50 ms per answer: the third needs 40 + 2 * 50 = 140 ms after the second.
    vrl::KitClock::advanceMsForTesting(140);
    EXPECT_FALSE(q.processNack(n, isKey, 9).empty());
    // A full second exceeds any gap due here, so this refusal comes from the count: an ordinary
    // frame is answered three times.
    vrl::KitClock::advanceMsForTesting(1000);
    EXPECT_TRUE(q.processNack(n, isKey, 9).empty());
    EXPECT_TRUE(logs.contains("tries>2, skip nack process"));

    // A key frame answers four times.
    VRLNackPacket k = wholeFrame(11);
    // The gaps of 300 ms exceed the 90, 140, 190 and 240 ms that pacing could ask for. The calls
    // fall at 1230 to 2130 ms and the refused fifth at 2430, still under 2.5 s, so the count alone
    // decides.
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(q.processNack(k, isKey, 9).empty()) << i;
        EXPECT_TRUE(isKey);
        vrl::KitClock::advanceMsForTesting(300);
    }
    EXPECT_TRUE(q.processNack(k, isKey, 9).empty());

    // A first request 2600 ms after the frame comes too late.
    q.raptorVideoData(pattern(500, 3), kCtx, 12, false);
    // Frame 12 has had no answer yet, so neither count nor pacing can refuse it; its age does.
    vrl::KitClock::advanceMsForTesting(2600);
    VRLNackPacket late = wholeFrame(12);
    EXPECT_TRUE(q.processNack(late, isKey, 9).empty());
    EXPECT_TRUE(logs.contains("processNack , time>2.5s. 12 from:9"));
}

TEST(VideoQueueOut, SelectsMissingSymbolsOfDescribedBlocksOnly) {
    VRLVideoQueueOut q;
    const auto sent = q.raptorVideoData(pattern(9000, 1), kCtx, 20, false);  // 9 symbols of ~1001
    bool isKey = false;
    VRLNackPacket n;
    n.seqid = 20;
    n.tries = 1;
    n.blockCount = 1;
    // Bit n stands for esi n. 0x1FF sets bits 0 to 8 and taking out 0x4 leaves 0x1FB, so the
    // answer may hold symbol 2 and repair symbols from 9 up, and nothing the requester already
    // has.
    n.maps = {0x1FF ^ 0x4};  // holds all sources but esi 2: 8 of 9 held, not complete
    auto again = q.processNack(n, isKey, 9);
    ASSERT_FALSE(again.empty());
    for (const auto& b : again) {
        auto p = VRLRaptorPacket::packetWithData(b);
        EXPECT_TRUE(p->esi == 2 || p->esi >= 9) << p->esi;
    }
    // Eleven symbols held (two more than needed): the block counts as complete.
    VRLNackPacket full;
    full.seqid = 20;
    full.tries = 2;
    full.blockCount = 1;
    full.maps = {0x7FF};
    vrl::KitClock::advanceMsForTesting(0);
    // Frame 20 was answered a moment ago, so an empty result for it could come from pacing. A new
    // frame of the same layout ties the refusal to the bitmap.
    q.raptorVideoData(pattern(9000, 1), kCtx, 21, false);
    full.seqid = 21;
    EXPECT_TRUE(q.processNack(full, isKey, 9).empty());
    // The request is changed in place: the map of a block that counts as complete is overwritten
    // with all ones. Callers that reuse a packet get the altered map.
    EXPECT_EQ(full.maps[0], ~uint64_t{0});
}

TEST(VideoQueueOut, KeepsTheLast120Frames) {
    vrl::ScopedManualClock clock;  // a fresh interval for the sampled lines
    vrltest::LogCapture logs;
    VRLVideoQueueOut q;
    // Frames 0 to 120 are one more than the queue holds, so 0 is pushed out and 1 is the oldest
    // left. Asking for both pins the limit from each side.
    for (int s = 0; s < 121; ++s) q.raptorVideoData(pattern(50, s), kCtx, static_cast<short>(s), false);
    bool isKey = false;
    VRLNackPacket n = wholeFrame(0);
    EXPECT_TRUE(q.processNack(n, isKey, 4).empty());
    EXPECT_TRUE(logs.contains("processNack, seq expired, seqid:0 from:4"));
    VRLNackPacket kept = wholeFrame(1);
    EXPECT_FALSE(q.processNack(kept, isKey, 4).empty());
}

// Any member (and before the participant list any id) sends requests at its
// own rate: 2,000 of each kind the send queues refuse or answer write about
// one line per kind and interval, and nothing else on the way writes one for
// each.
TEST(SendQueues, RequestsAnyoneCanSendWriteAFewLinesPerInterval) {
    constexpr int kRequests = 2000;
    constexpr int64_t kStepMs = 1;
    // The run lasts 2000 * 1 ms; the added one allows for an interval that the run touches only in
    // part.
    constexpr size_t kLinesPerRow = kRequests * kStepMs / VRLSampledLog::kIntervalMs + 1;
    // Places that may write for one kind: the refusal, the answer, the answer's bitmaps.
    constexpr size_t kPlaces = 3;
    constexpr short kKept = 7;
    constexpr short kNeverSent = 99;
    constexpr long long kRequester = 9;
    constexpr long long kFirstInvented = 1000;
    vrl::ScopedManualClock clock;
    vrltest::ScopedDeviceFacts machine(vrltest::FakeDeviceFacts::notLowEnd());
    // Claims one held symbol in each of two blocks, so neither block looks complete.
    auto dataAsk = [](short seq) {
        VRLNackPacket n;
        n.seqid = seq;
        n.tries = 1;
        n.blockCount = 2;
        n.maps = {0x1, 0x1};
        return n;
    };
    struct Case {
        const char* name;
        std::function<void(VRLVideoQueueOut&, VRLDataQueueOut&, int)> ask;
        const char* line;
    };
    const Case cases[] = {
        {"video, a frame not kept",
         [](VRLVideoQueueOut& v, VRLDataQueueOut&, int) {
             VRLNackPacket n = wholeFrame(kNeverSent);
             bool key = false;
             v.processNack(n, key, kRequester);
         },
         "processNack, seq expired"},
        {"data, a frame not kept",
         [&](VRLVideoQueueOut&, VRLDataQueueOut& d, int) {
             VRLNackPacket n = dataAsk(kNeverSent);
             d.processDataNack(n, kRequester, false);
         },
         "seq已过期"},
        {"a request of the wrong length",
         [](VRLVideoQueueOut&, VRLDataQueueOut&, int) {
             // The length is given explicitly because the literal begins with a zero byte and
             // would otherwise end there as an empty string.
             VRLNackPacket::packetWithData(bytes(std::string("\x00\x07\x01\x01\x00", 5)));
         },
         "invalid nack packet"},
        {"video, one kept frame again and again",
         [](VRLVideoQueueOut& v, VRLDataQueueOut&, int) {
             VRLNackPacket n = wholeFrame(kKept);
             bool key = false;
             v.processNack(n, key, kRequester);
         },
         "tries>2, skip nack process"},
        {"data, one kept frame again and again",
         [&](VRLVideoQueueOut&, VRLDataQueueOut& d, int) {
             VRLNackPacket n = dataAsk(kKept);
             d.processDataNack(n, kRequester, false);
         },
         "< rtt"},
        {"data, one kept frame for ever new requesters",
         [&](VRLVideoQueueOut&, VRLDataQueueOut& d, int i) {
             VRLNackPacket n = dataAsk(kKept);
             // A new requester id on each turn gets past the pacing that stops the single
             // requester of the row above, so this row exercises the answering path.
             d.processDataNack(n, kFirstInvented + i, false);
         },
         "process Data Nack for"},
    };
    vrltest::LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VRLVideoQueueOut video;
        VRLDataQueueOut data;
        video.raptorVideoData(pattern(5000, 1), kCtx, kKept, false);
        data.raptorData(pattern(5000, 2), bytes("abc"), kKept, false);
        // Moves past the interval used by the previous row, whose lines could otherwise suppress
        // the first one here. The clear after it drops what building the frames logged.
        vrl::KitClock::advanceMsForTesting(VRLSampledLog::kIntervalMs);
        log.clear();
        for (int i = 0; i < kRequests; ++i) {
            c.ask(video, data, i);
            vrl::KitClock::advanceMsForTesting(kStepMs);
        }
        // The lower bound shows that the row really reaches its line; without it a request dropped
        // earlier would pass as quiet.
        EXPECT_GE(log.count(c.line), 1u);
        EXPECT_LE(log.count(c.line), kLinesPerRow);
        EXPECT_LE(log.records().size(), kPlaces * kLinesPerRow);
    }
}

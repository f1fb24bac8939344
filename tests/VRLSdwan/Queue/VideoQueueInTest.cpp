#include <gtest/gtest.h>

#include <functional>
#include <random>

#include <boost/asio/io_context.hpp>

#include "tests/VRLSdwan/Queue/QueueTestSupport.h"
#include "VRLSdwan/Fec/VRLRaptorPacket.h"
#include "VRLSdwan/Queue/VRLVideoFrame.h"
#include "VRLSdwan/Queue/VRLDataFrame.h"
#include "VRLSdwan/Queue/VRLReceiveBudget.h"
#include "VRLSdwan/Fec/VRLRaptor.h"
#include "VRLSdwan/Queue/VRLVideoQueueIn.h"
#include "VRLSdwan/Queue/VRLVideoQueueOut.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLSampledLog.h"
#include "tests/support/FakeDeviceFacts.h"
#include "tests/support/LogCapture.h"

using namespace queuetest;

namespace {
const shared_const_buffer kCtx = bytes("vctx06");

class VideoInTest : public ::testing::Test {
protected:
    vrl::ScopedManualClock clock;
    vrltest::ScopedDeviceFacts machine{vrltest::FakeDeviceFacts::notLowEnd()};
    boost::asio::io_context io;
    std::shared_ptr<RecordingDelegate> d = std::make_shared<RecordingDelegate>();
    std::shared_ptr<VRLVideoQueueIn> q = std::make_shared<VRLVideoQueueIn>(nullptr, 42, d, io);
    VRLVideoQueueOut out;

    std::vector<shared_const_buffer> frame(short seq, bool key, size_t size = 900) {
        return out.raptorVideoData(pattern(size, seq), kCtx, seq, key);
    }
    void feed(const std::vector<shared_const_buffer>& packets, bool key, bool thumb = false) {
        for (const auto& p : packets) onStrand(*q, [&] { q->processVideoPayload(p, key, thumb); });
    }
};
}  // namespace

TEST_F(VideoInTest, WaitsForAKeyFrameAndAsksAtMostEvery501Ms) {
    feed(frame(1, false), false);
    ASSERT_EQ(d->iframeAsks.size(), 1u) << "one per 501 ms, however many packets";
    EXPECT_FALSE(d->iframeAsks[0].second);
    vrl::KitClock::advanceMsForTesting(500);
    feed(frame(2, false), false);
    EXPECT_EQ(d->iframeAsks.size(), 1u);
    vrl::KitClock::advanceMsForTesting(1);
    feed(frame(3, false), false);
    EXPECT_EQ(d->iframeAsks.size(), 2u);
    EXPECT_TRUE(d->frames.empty());

    feed(frame(4, true), true);
    ASSERT_EQ(d->seqs(), std::vector<short>{4});
    EXPECT_EQ(d->frames[0].context, "vctx06");
    EXPECT_EQ(d->frames[0].payload, pattern(900, 4).toString());
    EXPECT_FALSE(q->waitingForIFrame());
}

TEST_F(VideoInTest, ReassemblesOutOfOrderAndDeliversInOrder) {
    feed(frame(10, true), true);
    auto f11 = frame(11, false), f12 = frame(12, false);
    std::reverse(f12.begin(), f12.end());
    feed(f12, false);
    EXPECT_EQ(d->seqs(), std::vector<short>{10}) << "12 waits for 11";
    feed({f11.back(), f11[0], f11[1], f11[2]}, false);
    EXPECT_EQ(d->seqs(), (std::vector<short>{10, 11, 12}));
    feed(f11, false);  // late copies of a delivered frame
    EXPECT_EQ(d->seqs().size(), 3u);
}

TEST_F(VideoInTest, StreamModesFilterPayloads) {
    q->setVideoRequestMode(VRLVideoQueueIn::kModeThumb);
    ASSERT_EQ(d->iframeAsks.size(), 1u);
    EXPECT_TRUE(d->iframeAsks[0].second) << "a changed mode asks for the thumbnail key frame at once";
    feed(frame(1, true), true, false);
    EXPECT_TRUE(d->frames.empty()) << "main refused in thumbnail mode";
    feed(frame(2, true), true, true);
    EXPECT_EQ(d->seqs(), std::vector<short>{2});
    q->setVideoRequestMode(VRLVideoQueueIn::kModeNone);
    feed(frame(3, false), false, true);
    EXPECT_EQ(d->seqs().size(), 1u);
}

TEST_F(VideoInTest, RefusedFrameRestartsFromAKeyFrame) {
    d->acceptVideo = false;
    const auto f1 = frame(1, true);
    feed({f1[0], f1[1], f1[2], f1[3]}, true);  // exactly its source symbols
    ASSERT_EQ(d->seqs(), std::vector<short>{1});
    EXPECT_TRUE(q->waitingForIFrame());
    EXPECT_EQ(d->iframeAsks.size(), 1u);
}

TEST_F(VideoInTest, StaleFrontClearsToTheNextKeyFrame) {
    feed(frame(1, true), true);
    auto f2 = frame(2, false);
    feed({f2[0]}, false);  // frame 2 stays incomplete
    vrl::KitClock::advanceMsForTesting(2001);
    feed(frame(3, true), true);
    EXPECT_EQ(d->seqs(), (std::vector<short>{1, 3})) << "stale 2 dropped, key frame 3 taken";
}

TEST_F(VideoInTest, LossyStreamIsRepairedThroughRetransmission) {
    std::mt19937 rng(1234);
    std::bernoulli_distribution lost(0.10);
    const int frames = 200;
    for (int s = 0; s < frames; ++s) {
        for (const auto& p : frame(static_cast<short>(s), s % 50 == 0, 700 + static_cast<size_t>(s) * 13 % 3000))
            if (!lost(rng)) onStrand(*q, [&] { q->processVideoPayload(p, s % 50 == 0, false); });
        vrl::KitClock::advanceMsForTesting(33);
        // Close the loop: every request goes through the send queue, and its
        // answer crosses the same lossy link.
        std::vector<Nack> asks;
        {
            std::lock_guard<std::mutex> lk(d->mutex);
            asks.swap(d->nacks);
        }
        for (auto& a : asks) {
            bool key = false;
            for (const auto& p : out.processNack(a.nack, key, 42))
                if (!lost(rng)) onStrand(*q, [&] { q->processVideoPayload(p, key, false); });
        }
    }
    const auto got = d->seqs();
    ASSERT_GT(got.size(), 190u);
    for (size_t i = 1; i < got.size(); ++i) EXPECT_GT(got[i], got[i - 1]) << "in order";
    for (const auto& f : d->frames)
        EXPECT_EQ(f.payload, pattern(700 + static_cast<size_t>(f.seq) * 13 % 3000, f.seq).toString());
}

TEST_F(VideoInTest, RetransmissionRequestsArePacedAndEndAfterFive) {
    feed(frame(1, true), true);
    const auto f2 = frame(2, false);
    feed({f2[0]}, false);  // frame 2 stays incomplete
    short next = 3;
    std::vector<int64_t> askedAt;
    const int64_t start = vrl::KitClock::steadyMs();
    // Later frames keep arriving every 10 ms; each payload may draw a request for 2.
    for (int i = 0; i < 150; ++i) {
        const auto f = frame(next, false, 300);
        feed({f[0]}, false);  // later frames stay incomplete too, keeping 2 at the front
        ++next;
        for (const auto& n : d->nacks)
            if (n.nack.seqid == 2) askedAt.push_back(vrl::KitClock::steadyMs() - start);
        d->nacks.clear();
        vrl::KitClock::advanceMsForTesting(10);
        if (onStrand(*q, [&] { return q->queuedFramesForTesting(); }) == 0) break;
    }
    // base 40 (no round-trip figures) + t * 50 after the previous request or packet.
    ASSERT_GE(askedAt.size(), 4u);
    EXPECT_LE(askedAt.size(), 5u) << "at most five requests per frame";
    for (size_t i = 1; i < askedAt.size(); ++i)
        EXPECT_GE(askedAt[i] - askedAt[i - 1], 40 + static_cast<int64_t>(i) * 50) << i;
}

// A frame that never arrived is asked for (as a whole) only once the stream
// has handed a frame over: before that its number is all a sender that
// invents ids has given.
TEST_F(VideoInTest, FramesThatNeverArrivedAreAskedForOnlyOnceTheStreamDelivered) {
    constexpr size_t kHeldSymbols = 4;
    auto wholeFrameAsks = [&] {
        size_t n = 0;
        for (const auto& a : d->nacks) n += a.nack.blockCount == 0;
        d->nacks.clear();
        return n;
    };
    // Key frame 1 delivered, frame 2 lost, 3 to 6 incomplete.
    feed(frame(1, true), true);
    for (short s = 3; s <= 6; ++s) feed({frame(s, false)[0]}, false);
    EXPECT_GT(wholeFrameAsks(), 0u);

    // Key frame 1 incomplete and dropped for room: 2 is then the front, one ahead of a frame that never arrived.
    const size_t symbol = VRLReceiveBudget::packetBytes(*VRLRaptorPacket::packetWithData(frame(1, true)[0]));
    auto budget = std::make_shared<VRLReceiveBudget>(kHeldSymbols * symbol);
    q = std::make_shared<VRLVideoQueueIn>(nullptr, 43, d, io, budget);
    feed({frame(1, true)[0]}, true);
    for (short s = 2; s <= 8; ++s) feed({frame(s, false)[0]}, false);
    EXPECT_EQ(wholeFrameAsks(), 0u);
    EXPECT_TRUE(d->frames.size() == 1u && d->frames[0].uid == 42);
}

// Reassembly keeps only what the encoder can send for a block: symbol ids
// below what its size and the highest repair rate give, at most twice its
// source symbols plus a little, and duplicates of any id found by index.
TEST(FecFrameBounds, BlocksKeepOnlySymbolsTheEncoderCouldSend) {
    constexpr uint16_t kT = 100;
    constexpr uint32_t kSource = 64;  // two blocks of 32
    constexpr uint16_t kFirstHighEsi = 64;
    constexpr uint16_t kLastEsi = 10064;
    auto symbol = [](uint8_t sbn, uint16_t esi) {
        return VRLRaptorPacket::packetWithData(rawSymbol(30000, kSource * kT, kT, 2, sbn, esi));
    };
    VRLVideoFrame video;
    VRLDataFrame data;
    for (uint16_t esi = kFirstHighEsi; esi < kLastEsi; ++esi) {
        video.addPacket(symbol(0, esi));
        data.addPacket(symbol(0, esi));
    }
    const size_t perBlock = 2 * (kSource / 2) + VRLFecFrame::kExtraSymbolsPerBlock;
    EXPECT_EQ(video.packets.size(), perBlock);
    EXPECT_EQ(data.packets.size(), perBlock);
    for (const auto& p : video.packets) EXPECT_LT(p->esi, VRLRaptor::maxSymbolCount(kSource / 2));
    EXPECT_EQ(video.state, VRLFecFrame::kCollecting);

    // Block 1 takes its own share; a repeated high id is a duplicate.
    VRLDataFrame fresh;
    EXPECT_TRUE(fresh.addPacket(symbol(1, 100)));
    EXPECT_FALSE(fresh.addPacket(symbol(1, 100)));
    EXPECT_TRUE(fresh.addPacket(symbol(0, 100)));
    EXPECT_FALSE(fresh.addPacket(symbol(1, static_cast<uint16_t>(VRLRaptor::maxSymbolCount(kSource / 2)))));
}

// A member (or anyone with its relay's address) picks every header and sends
// as fast as it likes: whatever the video queue makes of 2,000 such
// datagrams, it writes a few lines per interval.
TEST_F(VideoInTest, HostileDatagramsWriteAFewLinesPerInterval) {
    constexpr int kDatagrams = 2000;
    constexpr int64_t kSpacingMs = 1;  // 2,000 datagrams span two intervals
    constexpr size_t kFewLines = 3;    // one per interval touched
    constexpr size_t kAllLines = 30;
    constexpr uint16_t kSymbol = 200;
    constexpr uint8_t kBlocks = VRLVideoFrame::kManyBlocks + 1;
    std::mt19937 rng(64);
    std::uniform_int_distribution<int> anySeq(-32768, 32767);
    auto rising = [](int i) { return static_cast<short>(i + 2); };
    // One symbol of a two-block frame: the frame never completes.
    auto half = [&](short seq) { return rawSymbol(seq, 2 * kSymbol, kSymbol, 2, 0, 0); };
    struct Case {
        const char* name;
        std::function<shared_const_buffer(int)> datagram;
        const char* line;  // the line this class used to write each time
        bool writes = true;  // whether it still reaches that line at all
    };
    const Case cases[] = {
        {"scattered sequence numbers", [&](int) { return half(static_cast<short>(anySeq(rng))); },
         "clear inQueue when"},
        {"whole frames with an empty context",
         [&](int i) { return rawSymbol(rising(i), kSymbol, kSymbol, 1, 0, 0, '\0'); }, "video context ==0"},
        // The frame's first header had one block: these are another
        // transfer's, refused without a line.
        {"symbols naming a block the frame lacks", [&](int) { return rawSymbol(1, 2 * kSymbol, kSymbol, 2, 1, 0); },
         "bad packet for video", false},
        {"frames claiming many blocks", [&](int i) { return rawSymbol(rising(i), kBlocks * 10, 10, kBlocks, 0, 0); },
         "Too many blocks for video"},
        {"frames that never complete", [&](int i) { return half(rising(i)); }, "clear inQueue when reach max size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        q = std::make_shared<VRLVideoQueueIn>(nullptr, 42, d, io);
        // A key frame of two source symbols in one block, of which one came.
        onStrand(*q, [&] { q->processVideoPayload(rawSymbol(1, 2 * kSymbol, kSymbol, 1, 0, 0), true, false); });
        vrl::KitClock::advanceMsForTesting(VRLSampledLog::kIntervalMs);
        vrltest::LogCapture log;
        for (int i = 0; i < kDatagrams; ++i) {
            onStrand(*q, [&] { q->processVideoPayload(c.datagram(i), true, false); });
            vrl::KitClock::advanceMsForTesting(kSpacingMs);
        }
        EXPECT_GE(log.count(c.line), c.writes ? 1u : 0u);
        EXPECT_LE(log.count(c.line), c.writes ? kFewLines : 0u);
        // Nor does anything else on the way write a line for each.
        EXPECT_LE(log.records().size(), kAllLines);
        std::lock_guard<std::mutex> lk(d->mutex);
        d->nacks.clear();
        d->iframeAsks.clear();
    }
}

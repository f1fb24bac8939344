#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "tests/VRLSdwan/Queue/QueueTestSupport.h"
#include "VRLSdwan/Fec/VRLRaptor.h"
#include "VRLSdwan/Fec/VRLRaptorPacket.h"
#include "VRLSdwan/Queue/VRLAudioQueueIn.h"
#include "VRLSdwan/Queue/VRLAudioQueueOut.h"
#include "VRLSdwan/Queue/VRLVideoQueueIn.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLSampledLog.h"
#include "tests/support/LogCapture.h"

using namespace queuetest;

namespace {
const uint8_t kCtx[3] = {0xA5, 0x12, 0x0B};  // extension bit, 10 ms, volume 11
shared_const_buffer ctx() { return shared_const_buffer(kCtx, 3); }

std::vector<shared_const_buffer> sendGroup(VRLAudioQueueOut& q, short first, const std::vector<size_t>& sizes) {
    std::vector<shared_const_buffer> out;
    for (size_t i = 0; i < sizes.size(); ++i) {
        out = q.groupAndRaptorAudioData(pattern(sizes[i], first + static_cast<int>(i)), ctx(),
                                        static_cast<short>(first + static_cast<int>(i)));
        if (i + 1 < sizes.size()) {
            EXPECT_TRUE(out.empty());
        }
    }
    return out;
}

struct AudioRx {
    boost::asio::io_context io;
    std::shared_ptr<RecordingDelegate> d = std::make_shared<RecordingDelegate>();
    std::shared_ptr<VRLAudioQueueIn> q = std::make_shared<VRLAudioQueueIn>(nullptr, 7, d, io);
};
}  // namespace

TEST(AudioQueueOut, GroupLayoutTakesTheLongestFrame) {
    VRLAudioQueueOut q;
    const auto packets = sendGroup(q, 40, {100, 80, 120, 90});
    // Room 4*120-390 = 90, T = 4 + 120; without metrics the least repair: one packet.
    ASSERT_EQ(packets.size(), 5u);
    for (const auto& p : packets) EXPECT_EQ(p.size(), 11u + 124u);
    auto first = VRLRaptorPacket::packetWithData(packets[0]);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->seqid, 40);
    EXPECT_EQ(first->ttsize, 496u);
    // Slot 0: word = 0xA0 nibble << 8 | 100, then context bytes 1 and 2.
    EXPECT_EQ(first->data.data()[0], 0xA0);
    EXPECT_EQ(first->data.data()[1], 100);
    EXPECT_EQ(first->data.data()[2], 0x12);
    EXPECT_EQ(first->data.data()[3], 0x0B);
}

TEST(AudioQueueOut, SequenceBreaksAndOversizedFramesDropTheGroup) {
    vrltest::LogCapture logs;
    VRLAudioQueueOut q;
    EXPECT_TRUE(q.groupAndRaptorAudioData(pattern(20, 1), ctx(), 7).empty());
    EXPECT_TRUE(q.groupAndRaptorAudioData(pattern(20, 1), ctx(), 8).empty());
    EXPECT_TRUE(q.groupAndRaptorAudioData(pattern(20, 1), ctx(), 10).empty());
    EXPECT_TRUE(logs.contains("seqid for audio is not continuous. first:7, len:2,curr:10"));
    auto packets = sendGroup(q, 11, {20, 20, 20, 20});
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(VRLRaptorPacket::packetWithData(packets[0])->seqid, 11);

    // Sequences wrap within a group.
    packets = sendGroup(q, -2, {10, 10, 10, 10});
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(VRLRaptorPacket::packetWithData(packets[0])->seqid, -2);

    // A frame the 12-bit length cannot describe is refused with its group.
    EXPECT_TRUE(q.groupAndRaptorAudioData(pattern(20, 1), ctx(), 100).empty());
    EXPECT_TRUE(q.groupAndRaptorAudioData(pattern(4096, 1), ctx(), 101).empty());
    EXPECT_TRUE(q.groupAndRaptorAudioData(pattern(20, 1), ctx(), 102).empty()) << "starts a new group";
    EXPECT_TRUE(q.groupAndRaptorAudioData(pattern(20, 1), ctx(), 103).empty());
    EXPECT_TRUE(q.groupAndRaptorAudioData(pattern(20, 1), ctx(), 104).empty());
    EXPECT_FALSE(q.groupAndRaptorAudioData(pattern(20, 1), ctx(), 105).empty());
}

TEST(AudioQueueIn, DeliversOnArrivalAndRecoversTheRestOnce) {
    VRLAudioQueueOut out;
    const std::vector<size_t> sizes{30, 50, 40, 45};
    const auto packets = sendGroup(out, 200, sizes);
    ASSERT_EQ(packets.size(), 5u);
    AudioRx rx;
    onStrand(*rx.q, [&] { rx.q->processAudioPayload(packets[0]); });
    onStrand(*rx.q, [&] { rx.q->processAudioPayload(packets[2]); });
    EXPECT_EQ(rx.d->seqs(), (std::vector<short>{200, 202}));
    onStrand(*rx.q, [&] { rx.q->processAudioPayload(packets[2]); });  // duplicate
    EXPECT_EQ(rx.d->seqs().size(), 2u);
    onStrand(*rx.q, [&] { rx.q->processAudioPayload(packets[3]); });
    EXPECT_EQ(rx.d->seqs(), (std::vector<short>{200, 202, 203})) << "three packets: no decode yet";
    onStrand(*rx.q, [&] { rx.q->processAudioPayload(packets[4]); });  // the repair symbol completes the group
    EXPECT_EQ(rx.d->seqs(), (std::vector<short>{200, 202, 203, 201}));
    onStrand(*rx.q, [&] { rx.q->processAudioPayload(packets[1]); });
    EXPECT_EQ(rx.d->seqs().size(), 4u) << "decoded group takes nothing more";
    for (const auto& f : rx.d->frames) {
        const int i = f.seq - 200;
        EXPECT_EQ(f.payload, pattern(sizes[static_cast<size_t>(i)], 200 + i).toString());
        EXPECT_EQ(f.context, std::string("\xA0\x12\x0B", 3)) << "low nibble of byte 0 not carried";
        EXPECT_EQ(f.uid, 7);
    }
}

TEST(AudioQueueIn, RefusesSlotsWhoseLengthOutrunsTheSymbol) {
    vrltest::LogCapture logs;
    VRLAudioQueueOut out;
    auto packets = sendGroup(out, 1, {10, 10, 10, 10});
    std::string bad = packets[0].toString();
    bad[VRLRaptorPacket::kHeaderSize + 1] = static_cast<char>(0xFF);  // length 0x0FF > symbol
    AudioRx rx;
    onStrand(*rx.q, [&] { rx.q->processAudioPayload(bytes(bad)); });
    EXPECT_TRUE(rx.d->frames.empty());
    EXPECT_TRUE(logs.contains("source audio packet with wrong len"));
    onStrand(*rx.q, [&] { rx.q->processAudioPayload(bytes("short")); });
    EXPECT_TRUE(logs.contains("raptor packet==nil for wrong message payload of audio"));
}

TEST(AudioQueueIn, KeepsFiftyGroupsAndOpensOlderOnesOnlyWithRoom) {
    VRLAudioQueueOut out;
    AudioRx rx;
    std::vector<std::vector<shared_const_buffer>> groups;
    for (int g = 0; g < 51; ++g) groups.push_back(sendGroup(out, static_cast<short>(100 + 4 * g), {8, 8, 8, 8}));
    for (int g = 1; g < 51; ++g) onStrand(*rx.q, [&] { rx.q->processAudioPayload(groups[static_cast<size_t>(g)][4]); });
    EXPECT_EQ(onStrand(*rx.q, [&] { return rx.q->groupCountForTesting(); }), 50u);
    onStrand(*rx.q, [&] { rx.q->processAudioPayload(groups[0][4]); });  // older than every group, queue full
    EXPECT_EQ(onStrand(*rx.q, [&] { return rx.q->groupCountForTesting(); }), 50u);
    EXPECT_TRUE(rx.d->frames.empty()) << "repair symbols alone deliver nothing";
    auto next = sendGroup(out, static_cast<short>(100 + 4 * 51), {8, 8, 8, 8});
    onStrand(*rx.q, [&] { rx.q->processAudioPayload(next[0]); });
    EXPECT_EQ(onStrand(*rx.q, [&] { return rx.q->groupCountForTesting(); }), 50u) << "a 51st group pushes the oldest out";
}

// A sender controls the group header: a group decodes at most once whatever
// follows, and a header naming more source symbols than a group holds is
// refused before it costs a decode.
TEST(AudioQueueIn, AForgedGroupCostsAtMostOneDecode) {
    constexpr uint16_t kT = 100;
    constexpr int kHighRepair = 90;
    constexpr size_t kExtra = 20;
    struct Case {
        const char* name;
        std::vector<shared_const_buffer> symbols;
    };
    // Four slots whose length words outrun the symbol: the decode succeeds,
    // every slot read fails. Only repair symbols go in, so nothing is
    // handed over on arrival.
    std::vector<shared_const_buffer> badSlots;
    for (const auto& p : VRLRaptor::encode(bytes(std::string(4 * kT, '\xFF')), kT, kHighRepair))
        if (!p->isSourceSymbol()) badSlots.push_back(p->toData());
    // 1024 source symbols in 32 blocks: decodable after 1024 symbols.
    constexpr uint32_t kBigK = 1024;
    constexpr uint8_t kBigBlocks = 32;
    std::vector<shared_const_buffer> bigGroup;
    for (uint32_t i = 0; i < kBigK + kExtra; ++i)
        bigGroup.push_back(rawSymbol(9, kBigK * 10, 10, kBigBlocks, static_cast<uint8_t>(i % kBigBlocks),
                                     static_cast<uint16_t>(32 + i / kBigBlocks)));
    const Case cases[] = {{"slots that never read", badSlots}, {"a header of 1024 symbols", bigGroup}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(c.symbols.size(), 4 + kExtra / 4);
        AudioRx rx;
        for (const auto& s : c.symbols) onStrand(*rx.q, [&] { rx.q->processAudioPayload(s); });
        EXPECT_LE(onStrand(*rx.q, [&] { return rx.q->decodeAttemptsForTesting(); }), 1u);
        EXPECT_TRUE(rx.d->frames.empty());
    }
}

// Each forged group costs one decode, and a sender can start a new group
// with every sequence number: 2,000 of them on the test clock write a few
// lines per interval, not one each.
TEST(AudioQueueIn, ForgedGroupsWriteAFewLinesPerInterval) {
    constexpr uint16_t kT = 100;
    constexpr int kRepairRate = 90;  // percent: enough repair symbols to feed five
    constexpr size_t kRepairFed = 5;  // enough for the four source symbols
    constexpr int kGroups = 2000;
    constexpr int64_t kSpacingMs = 1;  // 2,000 groups span two intervals
    constexpr size_t kFewLines = 3;    // one per interval touched
    // Four slots whose length words outrun the symbol: every decode succeeds
    // and every slot read fails.
    const auto encoded = VRLRaptor::encode(bytes(std::string(4 * kT, '\xFF')), kT, kRepairRate);
    vrl::ScopedManualClock clock;
    AudioRx rx;
    vrl::KitClock::advanceMsForTesting(VRLSampledLog::kIntervalMs);
    vrltest::LogCapture logs;
    for (int g = 0; g < kGroups; ++g) {
        size_t fed = 0;
        for (const auto& p : encoded) {
            if (p->isSourceSymbol() || fed == kRepairFed) continue;
            p->seqid = static_cast<int16_t>(g + 1);
            onStrand(*rx.q, [&] { rx.q->processAudioPayload(p->toData()); });
            ++fed;
        }
        vrl::KitClock::advanceMsForTesting(kSpacingMs);
    }
    EXPECT_GE(onStrand(*rx.q, [&] { return rx.q->decodeAttemptsForTesting(); }), static_cast<uint64_t>(kGroups / 2))
        << "the groups were not decoded";
    EXPECT_GE(logs.count("incorrect audio payload len"), 1u);
    EXPECT_LE(logs.count("incorrect audio payload len"), kFewLines);
    EXPECT_TRUE(rx.d->frames.empty());
}

// A sender picks every header: a group whose first header leaves a block
// that never fills must neither keep whatever symbols follow nor decode on
// each of them, whatever the later headers claim.
TEST(AudioQueueIn, AGroupThatCannotDecodeHoldsFewSymbolsAndNeverDecodes) {
    constexpr uint16_t kT = 1400;
    constexpr uint32_t kK = 8;  // the largest group a header may name
    constexpr short kSeq = 1000;
    constexpr size_t kFed = 500;
    struct Case {
        const char* name;
        uint8_t laterBlocks;  // block count of the later packets' own headers
        uint32_t laterTtsize;
    };
    // Block 1 of two never gets a symbol; the later packets name more blocks
    // (so blocks 2-7 look legal to their own header), the same two, or
    // another transfer size.
    const Case cases[] = {
        {"later headers name eight blocks", 8, kK * kT},
        {"later headers equal the first", 2, kK * kT},
        {"later headers name another size", 2, kK * kT - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AudioRx rx;
        onStrand(*rx.q, [&] { rx.q->processAudioPayload(rawSymbol(kSeq, kK * kT, kT, 2, 0, kK)); });
        size_t fed = 1;
        for (uint16_t esi = kK + 1; fed < kFed; ++esi)
            for (uint8_t sbn = 0; sbn < c.laterBlocks && fed < kFed; ++sbn) {
                if (sbn == 1) continue;
                onStrand(*rx.q, [&] { rx.q->processAudioPayload(
                    rawSymbol(kSeq, c.laterTtsize, kT, c.laterBlocks, sbn, static_cast<uint16_t>(esi % 82),
                              static_cast<char>(esi))); });
                ++fed;
            }
        EXPECT_EQ(onStrand(*rx.q, [&] { return rx.q->groupCountForTesting(); }), 1u);
        EXPECT_LE(onStrand(*rx.q, [&] { return rx.q->heldSymbolsForTesting(); }), VRLRaptor::maxSymbolCount(kK));
        EXPECT_EQ(onStrand(*rx.q, [&] { return rx.q->decodeAttemptsForTesting(); }), 0u);
        EXPECT_TRUE(rx.d->frames.empty());
    }
}

// The receive queues' state belongs to their strand: a payload handed to a
// queue from any other thread stops the process in debug and sanitizer
// builds instead of racing with the strand's work.
TEST(ReceiveQueueStrandDeathTest, PayloadsOffTheStrandStop) {
#if defined(VRL_STRAND_CHECKS)
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    AudioRx rx;
    auto video = std::make_shared<VRLVideoQueueIn>(nullptr, 8, rx.d, rx.io);
    EXPECT_DEATH(rx.q->processAudioPayload(bytes("short")),
                 "processAudioPayload must run on VRLAudioQueueIn::strand_");
    EXPECT_DEATH(video->processVideoPayload(bytes("short"), true, false),
                 "processVideoPayload must run on VRLVideoQueueIn::strand_");
    // On the strand the same call is served (no payload is logged here: the
    // refusal lines are sampled per interval, and other tests count them).
    EXPECT_EQ(onStrand(*rx.q, [&] { return rx.q->groupCountForTesting(); }), 0u);
#else
    GTEST_SKIP() << "strand checks are compiled out of release builds";
#endif
}

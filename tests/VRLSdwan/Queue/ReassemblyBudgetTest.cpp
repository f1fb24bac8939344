// Reassembly memory on the receive side. A sender picks every FEC header, so
// what one queue, and the queues of a session together, hold is bounded by
// byte budgets rather than by what the headers claim; the largest frames the
// kit itself sends still arrive whole.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "tests/VRLSdwan/Queue/QueueTestSupport.h"
#include "VRLSdwan/Fec/VRLRaptorPacket.h"
#include "VRLSdwan/Queue/VRLAudioQueueIn.h"
#include "VRLSdwan/Queue/VRLAudioQueueOut.h"
#include "VRLSdwan/Queue/VRLDataFrame.h"
#include "VRLSdwan/Queue/VRLDataQueueIn.h"
#include "VRLSdwan/Queue/VRLDataQueueOut.h"
#include "VRLSdwan/Queue/VRLReceiveBudget.h"
#include "VRLSdwan/Queue/VRLVideoQueueIn.h"
#include "VRLSdwan/Queue/VRLVideoQueueOut.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "tests/support/FakeDeviceFacts.h"

using namespace queuetest;

namespace {

enum class Kind { kVideo, kBroadcast, kUnicast, kAudio };

// One receive queue of any kind, fed on the test's thread.
struct BudgetRx {
    BudgetRx(boost::asio::io_context& io, std::shared_ptr<RecordingDelegate> d, Kind kind, long long uid,
             std::shared_ptr<VRLReceiveBudget> session)
        : kind(kind) {
        switch (kind) {
        case Kind::kVideo: video = std::make_shared<VRLVideoQueueIn>(nullptr, uid, d, io, session); break;
        case Kind::kAudio: audio = std::make_shared<VRLAudioQueueIn>(nullptr, uid, d, io, session); break;
        default: data = VRLDataQueueIn::init(nullptr, uid, d, io, session); break;
        }
    }
    void feed(const shared_const_buffer& p, bool key = true) {
        switch (kind) {
        case Kind::kVideo: onStrand(*video, [&] { video->processVideoPayload(p, key, false); }); break;
        case Kind::kAudio: onStrand(*audio, [&] { audio->processAudioPayload(p); }); break;
        default: data->processDataPayload(p, kind == Kind::kUnicast); break;
        }
    }
    size_t held() const {
        if (video) return onStrand(*video, [&] { return video->heldBytesForTesting(); });
        if (audio) return onStrand(*audio, [&] { return audio->heldBytesForTesting(); });
        return data->heldBytesForTesting();
    }
    // One small frame of the queue's kind, complete, handed over at once
    // (data: once its stream's first delivery wait is over, see settle()).
    void feedTiny(short seq) {
        constexpr size_t kTiny = 16;
        switch (kind) {
        case Kind::kVideo: {
            VRLVideoQueueOut out;
            for (const auto& p : out.raptorVideoData(pattern(kTiny, seq), bytes("vctx06"), seq, true)) feed(p);
            break;
        }
        case Kind::kAudio: {
            VRLAudioQueueOut out;
            std::vector<shared_const_buffer> group;
            for (short s = 0; s < 4; ++s)
                group = out.groupAndRaptorAudioData(pattern(kTiny, s), bytes(std::string("\xA0\0\0", 3)), s);
            feed(group[0]);
            break;
        }
        default: {
            VRLDataQueueOut out;
            for (const auto& p : out.raptorData(pattern(kTiny, seq), bytes("dc3"), seq, kind == Kind::kUnicast)) feed(p);
            break;
        }
        }
    }
    // Hands over the data frames that waited for their stream's start.
    void settle() {
        if (!data) return;
        data->checkInQueue(0);
        data->checkUnicastInQueue();
    }
    size_t limit() const {
        return video ? VRLVideoQueueIn::kMaxHeldBytes
                     : audio ? VRLAudioQueueIn::kMaxHeldBytes : VRLDataQueueIn::kMaxHeldBytes;
    }
    // Frames (audio: groups) whose headers claim `blocks` blocks, each block
    // but the last filled with every symbol its own header allows; returns the
    // bytes fed.
    size_t feedForged(int frames, uint8_t blocks, uint16_t T, short firstSeq = 100) {
        constexpr uint16_t kPerBlock = VRLRaptorPacket::kSymbolsPerBlock;
        constexpr uint16_t kBeyondCap = 2 * kPerBlock + 2 + 4;
        constexpr uint32_t kAudioSource = 8;
        constexpr uint16_t kAudioIds = 82;
        size_t fed = 0;
        for (int f = 0; f < frames; ++f) {
            if (kind == Kind::kAudio) {
                // Two blocks of four; block 1 never gets a symbol.
                const short seq = static_cast<short>(firstSeq + 4 * f);
                for (uint16_t esi = kAudioSource; esi < kAudioIds; ++esi) {
                    feed(rawSymbol(seq, kAudioSource * T, T, 2, 0, esi));
                    fed += T;
                }
                continue;
            }
            const short seq = static_cast<short>(firstSeq + f);
            for (uint8_t b = 0; b + 1 < blocks; ++b)
                for (uint16_t e = 0; e < kBeyondCap; ++e) {
                    feed(rawSymbol(seq, uint32_t{blocks} * kPerBlock * T, T, blocks, b,
                                   static_cast<uint16_t>(kPerBlock + e)));
                    fed += T;
                }
        }
        return fed;
    }

    const Kind kind;
    std::shared_ptr<VRLVideoQueueIn> video;
    std::shared_ptr<VRLDataQueueIn> data;
    std::shared_ptr<VRLAudioQueueIn> audio;
};

class ReassemblyBudgetTest : public ::testing::Test {
protected:
    vrl::ScopedManualClock clock;
    vrltest::ScopedDeviceFacts machine{vrltest::FakeDeviceFacts::notLowEnd()};
    boost::asio::io_context io;
    std::shared_ptr<RecordingDelegate> d = std::make_shared<RecordingDelegate>();
};

}  // namespace

TEST_F(ReassemblyBudgetTest, ForgedFramesHoldNoMoreThanTheQueuesBudget) {
    struct Case {
        const char* name;
        Kind kind;
        int frames;
        uint8_t blocks;
        uint16_t T;
    };
    // Each feeds well over twice the queue's budget.
    const Case cases[] = {
        {"video, 255 x 32 symbols", Kind::kVideo, 2, 255, 1400},
        {"broadcast data, 255 x 32 symbols", Kind::kBroadcast, 2, 255, 1400},
        {"unicast data, 255 x 32 symbols", Kind::kUnicast, 2, 255, 1400},
        {"audio groups of large symbols", Kind::kAudio, 50, 2, 16000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = std::make_shared<VRLReceiveBudget>();
        BudgetRx rx(io, d, c.kind, 7, session);
        const size_t fed = rx.feedForged(c.frames, c.blocks, c.T);
        ASSERT_GT(fed, 2 * rx.limit());
        EXPECT_LE(rx.held(), rx.limit());
        EXPECT_GT(rx.held(), 0u);
    }
}

// A frame costs its queue more than its symbols: the frame object and a
// count and map per block, and the slot of a frame asked for that never
// arrived costs its object. A sender that makes many frames of one tiny
// symbol each (of many blocks), or many gaps, holds no more of that than the
// budget allows, as it holds no more symbols.
TEST_F(ReassemblyBudgetTest, FrameBookkeepingAndGapSlotsCountAgainstTheBudget) {
    constexpr size_t kSessionBytes = 64 * 1024;
    constexpr uint8_t kManyBlocks = 255;
    constexpr uint16_t kTinySymbol = 1;
    constexpr int kFrames = 300;
    constexpr short kFirstSeq = 100;
    // At least what a frame of n blocks keeps beside its symbols.
    const auto bookkeeping = [](size_t frames, size_t blocks) {
        return frames * (sizeof(VRLDataFrame) + blocks * (sizeof(uint16_t) + sizeof(uint64_t)));
    };
    struct Case {
        const char* name;
        Kind kind;
    };
    const Case cases[] = {
        {"video", Kind::kVideo},
        {"broadcast data", Kind::kBroadcast},
        {"unicast data", Kind::kUnicast},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = std::make_shared<VRLReceiveBudget>(kSessionBytes);
        BudgetRx rx(io, d, c.kind, 7, session);
        // One symbol of block 0 of a frame of 255 blocks: it never completes.
        for (int f = 0; f < kFrames; ++f)
            rx.feed(rawSymbol(static_cast<short>(kFirstSeq + f), 2u * kManyBlocks * kTinySymbol, kTinySymbol,
                              kManyBlocks, 0, 0));
        const size_t frames = c.kind == Kind::kVideo
                                  ? onStrand(*rx.video, [&] { return rx.video->queuedFramesForTesting(); })
                                  : rx.data->queuedFramesForTesting(c.kind == Kind::kUnicast);
        EXPECT_GT(frames, 0u);
        EXPECT_LE(bookkeeping(frames, kManyBlocks), kSessionBytes);
        EXPECT_LE(session->heldBytesForTesting(), kSessionBytes);
    }

    SCOPED_TRACE("slots of broadcast frames that never arrived");
    constexpr size_t kSmallSession = 16 * 1024;
    constexpr uint16_t kT = 100;
    auto session = std::make_shared<VRLReceiveBudget>(kSmallSession);
    BudgetRx rx(io, d, Kind::kBroadcast, 8, session);
    VRLDataQueueOut out;
    for (const auto& p : out.raptorData(pattern(kT, 1), bytes("dc3"), 1, false)) rx.feed(p);
    vrl::KitClock::advanceMsForTesting(VRLDataQueueIn::kFirstDeliveryDelayMs + 1);
    rx.settle();
    ASSERT_TRUE(rx.data->hasDelivered());
    // Frames far ahead of the one delivered, each one symbol of two blocks:
    // every number between is a frame to ask for.
    constexpr short kFarAhead = VRLDataQueueIn::kSpreadSlack;
    for (short s = kFarAhead; s < kFarAhead + 3; ++s) rx.feed(rawSymbol(s, 2 * kT, kT, 2, 0, 0));
    rx.data->checkIfNeedNack();
    EXPECT_GT(rx.data->missingCountForTesting(), 0u);
    EXPECT_LE(bookkeeping(rx.data->missingCountForTesting(), 0), kSmallSession);
    rx.data->stop();
}

// Many senders (invented ids before the participant list, or several
// members) share the session's budget: together they hold it and a share of
// it for each that came once it was full, and one more sender still gets its
// frames through while they hold it.
TEST_F(ReassemblyBudgetTest, SendersShareTheSessionsBudgetAndLeaveRoomForOthers) {
    constexpr size_t kBoundForEightSenders = 3;  // 1 + 1/2 + ... + 1/8 < 3
    constexpr size_t kSessionBytes = size_t{4} << 20;
    constexpr int kSenders = 4;
    constexpr uint8_t kBlocks = 40;
    constexpr uint16_t kT = 1400;
    constexpr int kFrames = 2;
    auto session = std::make_shared<VRLReceiveBudget>(kSessionBytes);
    std::vector<std::unique_ptr<BudgetRx>> flooders;
    size_t fed = 0;
    for (int i = 0; i < kSenders; ++i) {
        for (Kind k : {Kind::kVideo, Kind::kBroadcast}) {
            flooders.push_back(std::make_unique<BudgetRx>(io, d, k, 100 + i, session));
            fed += flooders.back()->feedForged(kFrames, kBlocks, kT);
        }
    }
    size_t held = 0;
    for (const auto& f : flooders) held += f->held();
    ASSERT_GT(fed, 4 * kSessionBytes);
    EXPECT_LE(held, kBoundForEightSenders * kSessionBytes);

    BudgetRx member(io, d, Kind::kVideo, 5, session);
    VRLVideoQueueOut out;
    constexpr size_t kKeyFrame = 200000;
    for (const auto& p : out.raptorVideoData(pattern(kKeyFrame, 5), bytes("vctx06"), 1, true)) member.feed(p);
    ASSERT_EQ(d->frames.size(), 1u);
    EXPECT_EQ(d->frames[0].uid, 5);
    EXPECT_EQ(d->frames[0].payload, pattern(kKeyFrame, 5).toString());
}

// Sender ids cost a relay nothing, and before the participant list any id
// gets queues. However many invented ids hold frames that never complete (and
// so the session's budget and more), and whatever small frames they complete
// first, a member whose video was already flowing still gets its next key
// frame through: before the list a share is earned by the bytes delivered,
// and once the list is set the unlisted ids share one share.
TEST_F(ReassemblyBudgetTest, ManyStrangersDoNotShrinkTheRoomOfAMemberWhoseVideoFlows) {
    constexpr int kStrangers = 200;
    constexpr long long kMember = 5;
    constexpr long long kFirstStranger = 600000;
    constexpr uint8_t kBlocks = 2;
    constexpr uint16_t kT = 1400;
    constexpr size_t kFirstFrame = 8000;
    constexpr size_t kKeyFrame = 60000;
    constexpr short kTinySeq = 99;  // just before the forged frames
    struct Case {
        const char* name;
        bool listSet;
        bool tinyFirst;  // each stranger completes one small frame per queue first
    };
    const Case cases[] = {
        {"before the list, never-complete frames", false, false},
        {"before the list, a tiny frame each, then never-complete frames", false, true},
        {"unlisted strangers once the list is set, never-complete frames", true, false},
        {"unlisted strangers once the list is set, a tiny frame each first", true, true},
    };
    const shared_const_buffer vctx = bytes("vctx06");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        d->frames.clear();
        auto session = std::make_shared<VRLReceiveBudget>();
        if (c.listSet)
            session->setParticipants(
                std::make_shared<VRLReceiveBudget::Participants>(VRLReceiveBudget::Participants{{kMember, 1}}));
        BudgetRx member(io, d, Kind::kVideo, kMember, session);
        VRLVideoQueueOut out;
        for (const auto& p : out.raptorVideoData(pattern(kFirstFrame, 1), vctx, 1, true)) member.feed(p);
        ASSERT_EQ(d->frames.size(), 1u);
        std::vector<std::unique_ptr<BudgetRx>> strangers;
        for (int i = 0; i < kStrangers; ++i)
            for (Kind k : {Kind::kVideo, Kind::kBroadcast, Kind::kAudio}) {
                strangers.push_back(std::make_unique<BudgetRx>(io, d, k, kFirstStranger + i, session));
                if (c.tinyFirst) strangers.back()->feedTiny(kTinySeq);
            }
        if (c.tinyFirst) {
            vrl::KitClock::advanceMsForTesting(VRLDataQueueIn::kFirstDeliveryDelayMs + 1);
            for (auto& s : strangers) s->settle();
            ASSERT_EQ(d->frames.size(), 1u + 3 * kStrangers) << "every stranger's queue delivered";
        }
        for (auto& s : strangers) s->feedForged(1, kBlocks, kT);
        ASSERT_GT(session->heldBytesForTesting(), VRLReceiveBudget::kMaxSessionBytes);
        for (const auto& p : out.raptorVideoData(pattern(kKeyFrame, 2), vctx, 2, true)) member.feed(p);
        ASSERT_EQ(d->frames.size(), c.tinyFirst ? 2u + 3 * kStrangers : 2u);
        EXPECT_EQ(d->frames.back().uid, kMember);
        EXPECT_EQ(d->frames.back().payload, pattern(kKeyFrame, 2).toString());
    }
}

TEST_F(ReassemblyBudgetTest, TheLargestFramesTheKitSendsStillArriveWhole) {
    auto session = std::make_shared<VRLReceiveBudget>();
    // The video engine sends frames up to 4 MiB; data frames may fill every
    // block the FEC layout has.
    constexpr size_t kVideoFrame = size_t{4} << 20;
    const shared_const_buffer vctx = bytes("vctx06");
    const shared_const_buffer dctx = bytes("dc3");
    const size_t kDataFrame = size_t{VRLRaptorPacket::kMaxBlocks} * VRLRaptorPacket::kSymbolsPerBlock *
                                  VRLDataQueueOut::kMaxSymbolSize -
                              2 - dctx.size();
    BudgetRx video(io, d, Kind::kVideo, 5, session);
    VRLVideoQueueOut vout;
    const auto vpackets = vout.raptorVideoData(pattern(kVideoFrame, 1), vctx, 1, true);
    ASSERT_FALSE(vpackets.empty());
    for (const auto& p : vpackets) video.feed(p);
    ASSERT_EQ(d->frames.size(), 1u);
    EXPECT_EQ(d->frames[0].payload.size(), kVideoFrame);

    BudgetRx data(io, d, Kind::kBroadcast, 6, session);
    VRLDataQueueOut dout;
    const auto dpackets = dout.raptorData(pattern(kDataFrame, 2), dctx, 1, false);
    ASSERT_FALSE(dpackets.empty());
    for (const auto& p : dpackets) data.feed(p);
    // The first delivery of a stream waits a moment for earlier frames.
    vrl::KitClock::advanceMsForTesting(VRLDataQueueIn::kFirstDeliveryDelayMs + 1);
    data.data->checkInQueue(0);
    ASSERT_EQ(d->frames.size(), 2u);
    EXPECT_EQ(d->frames[1].payload, pattern(kDataFrame, 2).toString());
}

// A frame's first packet sets its header: a later packet claiming another
// transfer size, symbol size or block count (which would raise what each
// block may keep) is refused, and the frame still completes from its own.
TEST(FecFrameHeader, LaterPacketsMustMatchTheFirstHeader) {
    constexpr uint16_t kT = 100;
    constexpr uint32_t kSource = 4;
    constexpr uint8_t kBlocks = 1;
    constexpr short kSeq = 9;
    struct Case {
        const char* name;
        uint32_t ttsize;
        uint16_t T;
        uint8_t blocks;
    };
    const Case others[] = {
        {"larger transfer", 8 * kSource * kT, kT, kBlocks},
        {"other symbol size", kSource * (kT + 1), kT + 1, kBlocks},
        {"more blocks", kSource * kT * 8, kT, 8},
    };
    VRLVideoFrame video;
    VRLDataFrame data;
    const auto own = [](uint16_t esi) {
        return VRLRaptorPacket::packetWithData(rawSymbol(kSeq, kSource * kT, kT, kBlocks, 0, esi));
    };
    ASSERT_TRUE(video.addPacket(own(0)));
    ASSERT_TRUE(data.addPacket(own(0)));
    for (const auto& c : others) {
        SCOPED_TRACE(c.name);
        for (uint16_t esi = 1; esi < kSource; ++esi) {
            const auto p = VRLRaptorPacket::packetWithData(rawSymbol(kSeq, c.ttsize, c.T, c.blocks, 0, esi));
            ASSERT_TRUE(p);
            EXPECT_FALSE(video.addPacket(p));
            EXPECT_FALSE(data.addPacket(p));
        }
    }
    EXPECT_EQ(video.packets.size(), 1u);
    EXPECT_EQ(data.packets.size(), 1u);
    for (uint16_t esi = 1; esi < kSource; ++esi) {
        EXPECT_TRUE(video.addPacket(own(esi)));
        EXPECT_TRUE(data.addPacket(own(esi)));
    }
    EXPECT_EQ(video.state, VRLFecFrame::kComplete);
    EXPECT_EQ(data.state, VRLFecFrame::kComplete);
}

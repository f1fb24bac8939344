/*
 * Drives VRLRaptor through its public calls: encode() cuts a frame into blocks of at most 32
 * symbols and adds repair symbols to each, and decode() must give back the same bytes or an empty
 * buffer. The tests drop, alter or reorder nothing but the packet list between the two calls. The
 * kernel set picked by init_oblas() is not an argument of encode(), so it carries over from one
 * call to the next.
 */
#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "VRLSdwan/Fec/VRLRaptor.h"
#include "tests/support/SanitizerScale.h"
#include "tests/support/LogCapture.h"

namespace {

// The same size and seed give the same bytes, so a failing frame can be rebuilt from the two
// arguments.
shared_const_buffer randomFrame(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<char> v(n);
    for (auto& b : v) b = static_cast<char>(rng());
    return shared_const_buffer(v);
}

// Round-trips the packets through their wire form.
VRLRaptor::PacketList overTheWire(const VRLRaptor::PacketList& in) {
    // Parsing each packet again makes decode() work from what the wire carries, not from fields
    // encode() left in memory.
    VRLRaptor::PacketList out;
    for (const auto& p : in) {
        auto q = VRLRaptorPacket::packetWithData(p->toData());
        EXPECT_TRUE(q);
        out.push_back(q);
    }
    return out;
}

}  // namespace

TEST(VRLRaptorFrontEnd, RepairCountRule) {
    // From rate 10 up the counts match k * rate / (100 - rate), rounded, plus 2: 32 symbols at 50
    // give 32 + 2 = 34, and at 90 give 288 + 2 = 290. Lower rates do not follow this, and 0 even
    // gives more than 2 does for 32 symbols. Out-of-range rates act like the nearest end: 200 like
    // 90, -5 like 0.
    const int rates[] = {0, 2, 5, 10, 20, 30, 50, 90, 200};
    const uint32_t for32[] = {3, 2, 7, 6, 10, 16, 34, 290, 290};
    const uint32_t for4[] = {1, 2, 2, 2, 3, 4, 6, 38, 38};
    for (size_t i = 0; i < sizeof rates / sizeof rates[0]; ++i) {
        EXPECT_EQ(VRLRaptor::repairCount(32, rates[i]), for32[i]) << rates[i];
        EXPECT_EQ(VRLRaptor::repairCount(4, rates[i]), for4[i]) << rates[i];
    }
    EXPECT_EQ(VRLRaptor::repairCount(32, -5), 3u);
}

TEST(VRLRaptorFrontEnd, OneBlockFrameLayout) {
    const shared_const_buffer frame = randomFrame(10000, 1);
    const auto packets = VRLRaptor::encode(frame, 1000, 0);
    // 10,000 / 1,000 gives 10 source symbols, and rate 0 still adds one repair symbol.
    ASSERT_EQ(packets.size(), 11u);
    for (uint16_t i = 0; i < 11; ++i) {
        EXPECT_EQ(packets[i]->esi, i);
        EXPECT_EQ(packets[i]->sbn, 0);
        EXPECT_EQ(packets[i]->blk_num, 1);
        EXPECT_EQ(packets[i]->ttsize, 10000u);
        EXPECT_EQ(packets[i]->isSourceSymbol(), i < 10);
    }
    EXPECT_EQ(std::memcmp(packets[3]->data.data(), frame.bytes() + 3000, 1000), 0) << "source symbols are the frame";
}

TEST(VRLRaptorFrontEnd, DecodesAroundLossesBlockByBlock) {
    // 100,000 bytes in 1,024-byte symbols: 98 symbols in blocks of 25, 25, 24, 24.
    const shared_const_buffer frame = randomFrame(100000, 2);
    const auto packets = overTheWire(VRLRaptor::encode(frame, 1024, 20));
    std::vector<int> perBlock(4, 0);
    VRLRaptor::PacketList kept;
    for (const auto& p : packets) {
        ++perBlock[p->sbn];
        // Lose the first five source symbols of every block.
        if (p->isSourceSymbol() && p->esi < 5) continue;
        kept.push_back(p);
    }
    // 25 * 20 / 80 rounds to 6, plus 2 makes 8 repairs. After losing 5, a block of 25 still has 28
    // symbols and one of 24 has 27.
    EXPECT_EQ(perBlock, (std::vector<int>{25 + 8, 25 + 8, 24 + 8, 24 + 8}));
    // 98 symbols span 100,352 bytes, so equality also shows that the 352 bytes of padding are cut
    // off.
    EXPECT_EQ(VRLRaptor::decode(kept), frame);
    EXPECT_EQ(VRLRaptor::decode(packets), frame);
}

TEST(VRLRaptorFrontEnd, ReportsBlocksThatCannotBeRebuilt) {
    vrltest::LogCapture logs;
    const shared_const_buffer frame = randomFrame(3300, 3);  // 33 symbols: blocks of 17 and 16
    auto packets = VRLRaptor::encode(frame, 100, 0);
    VRLRaptor::PacketList kept;
    for (const auto& p : packets)
        if (!(p->sbn == 1 && p->esi < 5)) kept.push_back(p);  // block 1 loses 5, holds 2 repairs
    // Block 1 has 16 - 5 + 2 = 13 of the 16 symbols it needs. Block 0 is complete, yet the result
    // is empty rather than a partial frame.
    EXPECT_EQ(VRLRaptor::decode(kept), shared_const_buffer::EMPTY());
    EXPECT_TRUE(logs.contains("Couldn't decode block:1 "));
    EXPECT_EQ(VRLRaptor::decode({}), shared_const_buffer::EMPTY());
    EXPECT_TRUE(logs.contains("no packets to decode"));
}

TEST(VRLRaptorFrontEnd, RefusesFramesOutsideTheFormat) {
    vrltest::LogCapture logs;
    EXPECT_TRUE(VRLRaptor::encode(shared_const_buffer(), 100, 0).empty());
    EXPECT_TRUE(VRLRaptor::encode(randomFrame(100, 4), 0, 0).empty());
    EXPECT_TRUE(VRLRaptor::encode(randomFrame(100, 4), 65536, 0).empty());
    EXPECT_TRUE(VRLRaptor::encode(shared_const_buffer(std::vector<char>(1 << 24)), 65535, 0).empty())
        << "F does not fit 24 bits";
    // The limit is 255 * 32 = 8,160 symbols, here of one byte each; exactly that many pass below,
    // with 3 repairs for each block.
    EXPECT_TRUE(VRLRaptor::encode(randomFrame(8161, 4), 1, 0).empty()) << "more than 255 blocks";
    EXPECT_EQ(logs.count("Could not initialize encoder."), 5u);
    if (!kSanitizedBuild) {
        EXPECT_EQ(VRLRaptor::encode(randomFrame(8160, 4), 1, 0).size(), 8160u + 255u * 3u);
    }
}

TEST(VRLRaptorFrontEnd, SkipsSymbolsShorterThanTheTransfersSize) {
    const shared_const_buffer frame = randomFrame(1000, 5);
    auto packets = VRLRaptor::encode(frame, 100, 10);
    auto odd = std::make_shared<VRLRaptorPacket>(*packets[1]);
    odd->symSize = 50;
    odd->data = shared_buffer(50);
    // The half-size copy goes ahead of the real symbol 1, so counting it as received could make
    // the real one look like a duplicate.
    packets.insert(packets.begin() + 1, odd);
    EXPECT_EQ(VRLRaptor::decode(packets), frame);
}

TEST(VRLRaptorFrontEnd, KernelChoiceLogsOnceAndEverySetMakesTheSamePackets) {
    vrltest::LogCapture logs;
    VRLRaptor::init_oblas(0, 0);
    // The first detection may log, so only the repeat is checked for silence.
    logs.clear();
    VRLRaptor::init_oblas(0, 0);
    EXPECT_TRUE(logs.records().empty()) << "a second detection changes nothing";
    VRLRaptor::init_oblas(7, 0);
    EXPECT_TRUE(logs.contains("Unknown oblas implementation type :7"));

    const shared_const_buffer frame = randomFrame(5000, 6);
    std::vector<std::vector<shared_const_buffer>> bySet;
    // 5,000 / 160 rounds up to 32 symbols, one full block, and its repair symbols are where the
    // kernels do their arithmetic. Type 1 is asked for last and is not reset afterwards.
    for (int type : {3, 2, 1}) {
        VRLRaptor::init_oblas(type, 0);
        std::vector<shared_const_buffer> wire;
        for (const auto& p : VRLRaptor::encode(frame, 160, 50)) wire.push_back(p->toData());
        bySet.push_back(wire);
    }
    EXPECT_EQ(bySet[0], bySet[1]);
    EXPECT_EQ(bySet[0], bySet[2]);
}

TEST(VRLRaptorFrontEnd, ConcurrentEncodeAndDecode) {
    std::vector<std::thread> threads;
    // Each thread writes only its own int, so no lock is needed; vector<bool> would pack
    // neighbours into shared storage.
    std::vector<int> ok(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &ok] {
            for (int i = 0; i < 20; ++i) {
                const shared_const_buffer frame = randomFrame(2000 + 100 * t + i, t * 100 + i);
                auto packets = VRLRaptor::encode(frame, 200, 30);
                packets.erase(packets.begin());  // lose source symbol 0
                ok[t] += VRLRaptor::decode(packets) == frame;
            }
        });
    for (auto& th : threads) th.join();
    for (int n : ok) EXPECT_EQ(n, 20);
}

/*
 * Checks how VRLRaptorPacket reads and writes its 11-byte big-endian header and which packets it
 * refuses. header() lays out the fields in wire order and packetBytes() appends a payload, so a
 * case can upset one field or the length while the rest stays plausible. The last test sets the
 * fields directly to see how isSourceSymbol() derives block sizes from them.
 */
#include <gtest/gtest.h>

#include <vector>

#include "VRLSdwan/Fec/VRLRaptorPacket.h"

namespace {

// The widths are seq 2 bytes, ttsize 3, sym 2, blk 1, sbn 1 and esi 2. Only the low 24 bits of
// ttsize are kept.
std::vector<uint8_t> header(uint16_t seq, uint32_t ttsize, uint16_t sym, uint8_t blk, uint8_t sbn, uint16_t esi) {
    return {static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq),   static_cast<uint8_t>(ttsize >> 16),
            static_cast<uint8_t>(ttsize >> 8), static_cast<uint8_t>(ttsize), static_cast<uint8_t>(sym >> 8),
            static_cast<uint8_t>(sym),       blk,                         sbn,
            static_cast<uint8_t>(esi >> 8),  static_cast<uint8_t>(esi)};
}

shared_const_buffer packetBytes(std::vector<uint8_t> head, size_t payload) {
    head.resize(head.size() + payload, 0xA5);
    return shared_const_buffer(head.data(), head.size());
}

}  // namespace

TEST(VRLRaptorPacket, ParsesAndSerialisesBackToTheSameBytes) {
    const shared_const_buffer bytes = packetBytes(header(0xFFFF, 10000, 1000, 1, 0, 10), 1000);
    auto p = VRLRaptorPacket::packetWithData(bytes);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->seqid, -1);
    EXPECT_EQ(p->ttsize, 10000u);
    EXPECT_EQ(p->symSize, 1000);
    EXPECT_EQ(p->blk_num, 1);
    EXPECT_EQ(p->esi, 10);
    EXPECT_EQ(p->data.size(), 1000u);
    EXPECT_EQ(p->toData(), bytes);
    EXPECT_EQ(p->headToStr(), "seqid:-1,ttsize:10000,sym size:1000,blk_num:1, sbn:0,esi:10.");
    // 10,000 / 1,000 gives source symbols 0 to 9, so esi 10 is the first repair symbol.
    EXPECT_FALSE(p->isSourceSymbol());
}

TEST(VRLRaptorPacket, RefusesMalformedHeaders) {
    struct Case {
        const char* what;
        shared_const_buffer bytes;
    };
    // Ten bytes is one short of a header. 100 bytes in symbols of 10 make 10 symbols, so 11 blocks
    // are too many; 1,000 bytes make 100 symbols, too many for a single block of 32.
    const Case cases[] = {
        {"10 bytes", packetBytes(std::vector<uint8_t>(10, 0), 0)},
        {"empty", shared_const_buffer()},
        {"payload shorter than symbol", packetBytes(header(1, 100, 10, 1, 0, 0), 9)},
        {"payload longer than symbol", packetBytes(header(1, 100, 10, 1, 0, 0), 11)},
        {"symbol size 0", packetBytes(header(1, 100, 0, 1, 0, 0), 0)},
        {"transfer size 0", packetBytes(header(1, 0, 10, 1, 0, 0), 10)},
        {"block count 0", packetBytes(header(1, 100, 10, 0, 0, 0), 10)},
        {"block number outside the count", packetBytes(header(1, 100, 10, 1, 1, 0), 10)},
        {"more blocks than symbols", packetBytes(header(1, 100, 10, 11, 0, 0), 10)},
        {"blocks above 32 symbols", packetBytes(header(1, 1000, 10, 1, 0, 0), 10)},
        {"more than 255 x 32 symbols", packetBytes(header(1, 0xFFFFFF, 1, 255, 0, 0), 1)},
    };
    for (const Case& c : cases) EXPECT_EQ(VRLRaptorPacket::packetWithData(c.bytes), nullptr) << c.what;
}

TEST(VRLRaptorPacket, SourceSymbolsFollowThePartition) {
    // 33 symbols of 10 bytes: blocks of 17 and 16.
    VRLRaptorPacket p;
    p.ttsize = 330;
    p.symSize = 10;
    p.blk_num = 2;
    // The odd symbol goes to block 0, so esi 16 is a source symbol there but a repair symbol in
    // block 1. Running to 19 crosses both limits.
    for (uint16_t esi = 0; esi < 20; ++esi) {
        p.sbn = 0;
        p.esi = esi;
        EXPECT_EQ(p.isSourceSymbol(), esi < 17) << esi;
        p.sbn = 1;
        EXPECT_EQ(p.isSourceSymbol(), esi < 16) << esi;
    }
    VRLRaptorPacket zero;
    EXPECT_FALSE(zero.isSourceSymbol()) << "a header without a transfer has no source symbols";
}

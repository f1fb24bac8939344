/*
 * Checks the wire form of VRLNackPacket and what requests() answers from it. A packet is a 16-bit
 * big-endian seqid, a tries byte and a block count, then one 64-bit bitmap for each counted block,
 * where a set bit marks a symbol already held. With no bitmaps the whole frame is wanted, so
 * damaged input must stay distinct from that form.
 */
#include <gtest/gtest.h>

#include <vector>

#include "VRLSdwan/Fec/VRLNackPacket.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "tests/support/LogCapture.h"

namespace {
shared_const_buffer bytes(std::vector<uint8_t> v) { return shared_const_buffer(v.data(), v.size()); }
}  // namespace

TEST(VRLNackPacket, WireVectorRoundTrip) {
    VRLNackPacket n;
    n.seqid = 0x1234;
    n.tries = 2;
    n.blockCount = 1;
    n.maps = {0xF};
    const auto wire = bytes({0x12, 0x34, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x0F});
    EXPECT_EQ(n.toData(), wire);
    const VRLNackPacket back = VRLNackPacket::packetWithData(wire);
    EXPECT_EQ(back.seqid, 0x1234);
    EXPECT_EQ(back.tries, 2);
    EXPECT_EQ(back.blockCount, 1);
    EXPECT_EQ(back.maps, std::vector<uint64_t>{0xF});
    EXPECT_TRUE(back.isValid());
    // 0xF sets bits 0 to 3, so symbol 4 is the first one still wanted.
    EXPECT_FALSE(back.requests(0, 3)) << "held";
    EXPECT_TRUE(back.requests(0, 4)) << "missing";
    EXPECT_FALSE(back.requests(1, 0)) << "a block without a bitmap is not requested";
    EXPECT_FALSE(back.requests(0, 64)) << "not describable";
}

TEST(VRLNackPacket, WholeFrameRequestIgnoresTrailingBytes) {
    const VRLNackPacket n = VRLNackPacket::packetWithData(bytes({0xFF, 0xFF, 1, 0, 9, 9, 9}));
    EXPECT_EQ(n.seqid, -1);
    EXPECT_EQ(n.blockCount, 0);
    EXPECT_TRUE(n.isValid());
    EXPECT_TRUE(n.requests(5, 100));
}

TEST(VRLNackPacket, MalformedRequestsAreMarkedInvalid) {
    vrl::ScopedManualClock clock;  // a fresh interval for the sampled line
    vrltest::LogCapture logs;
    // A count of 1 needs 4 + 8 = 12 bytes and this has 11. tries takes the invalid mark because a
    // block count of 0 alone would read as a whole-frame request.
    const VRLNackPacket wrongLength = VRLNackPacket::packetWithData(bytes({0, 7, 1, 1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(wrongLength.seqid, 7);
    EXPECT_EQ(wrongLength.tries, VRLNackPacket::kInvalidTries);
    EXPECT_EQ(wrongLength.blockCount, 0);
    EXPECT_TRUE(wrongLength.maps.empty());
    EXPECT_TRUE(logs.contains("invalid nack packet"));
    // Shorter than the header: never a whole-frame request for frame 0.
    const VRLNackPacket fragment = VRLNackPacket::packetWithData(bytes({0, 0, 0}));
    EXPECT_FALSE(fragment.isValid());
    EXPECT_FALSE(fragment.requests(0, 0));
}

TEST(VRLNackPacket, SerialisesOnlyTheBitmapsItHas) {
    VRLNackPacket n;
    n.blockCount = 3;
    n.maps = {1};
    // The count written follows maps, not blockCount: 4 header bytes plus one 8-byte bitmap make
    // 12.
    const shared_const_buffer wire = n.toData();
    EXPECT_EQ(wire.size(), 12u);
    EXPECT_EQ(VRLNackPacket::packetWithData(wire).blockCount, 1);
}

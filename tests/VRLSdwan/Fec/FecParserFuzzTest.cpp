// Seeded random-input loops over the two parsers of outside bytes and the
// decoder behind them; under the ASan preset they run with AddressSanitizer
// and UBSan. The libFuzzer form is fuzz/fec (fuzz/run.sh).
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "VRLSdwan/Fec/VRLNackPacket.h"
#include "VRLSdwan/Fec/VRLRaptor.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "tests/support/SanitizerScale.h"
#include "tests/support/LogCapture.h"

namespace {

// Sanitized builds run fewer rounds, a third of the parser loops and a fifth of the decoder loops.
constexpr int kParserRounds = kSanitizedBuild ? 10000 : 30000;
constexpr int kDecodeRounds = kSanitizedBuild ? 60 : 300;

std::vector<uint8_t> randomBytes(std::mt19937& rng, size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// A valid packet with a few bytes of its header changed.
std::vector<uint8_t> mutatedPacket(std::mt19937& rng) {
    // Sizes are written high byte first and stay small enough for the top byte to be 0. A tt of
    // 1000 gives bytes 2 to 4 as 00 03 E8, and sym goes into bytes 5 and 6.
    const size_t sym = 1 + rng() % 40;
    std::vector<uint8_t> p = randomBytes(rng, VRLRaptorPacket::kHeaderSize + sym);
    const uint32_t tt = 1 + rng() % 2000;
    p[2] = 0;
    p[3] = static_cast<uint8_t>(tt >> 8);
    p[4] = static_cast<uint8_t>(tt);
    p[5] = 0;
    p[6] = static_cast<uint8_t>(sym);
    p[7] = static_cast<uint8_t>(1 + rng() % 4);
    // Bytes 7 and 8 are drawn independently, 1 to 4 and 0 to 3, so byte 8 can equal or exceed byte
    // 7 even before any flip.
    p[8] = static_cast<uint8_t>(rng() % 4);
    // Zero to two header bytes are redrawn. The symbol bytes are random already, so changing them
    // would test nothing new.
    for (int flips = rng() % 3; flips-- > 0;) p[rng() % VRLRaptorPacket::kHeaderSize] = static_cast<uint8_t>(rng());
    // One packet in eight is cut to a shorter length, which can be 0 or end inside the header.
    if (rng() % 8 == 0) p.resize(rng() % p.size());
    return p;
}

}  // namespace

TEST(FecParserFuzz, PacketParserSurvivesRandomAndMutatedInput) {
    vrltest::LogCapture quiet;  // the refusals log; keep them off the console
    // The fixed seed gives the same sequence on every run, so a failing round can be repeated.
    std::mt19937 rng(0xFEC0);
    int accepted = 0;
    for (int i = 0; i < kParserRounds; ++i) {
        const auto bytes = (i % 2) ? randomBytes(rng, rng() % 80) : mutatedPacket(rng);
        const shared_const_buffer in(bytes.data(), bytes.size());
        auto p = VRLRaptorPacket::packetWithData(in);
        if (!p) continue;
        ++accepted;
        // Whatever the parser accepts must serialise back to exactly the bytes it came from.
        ASSERT_EQ(p->toData(), in);
        ASSERT_GT(p->symSize, 0);
        ASSERT_GT(p->blk_num, 0);
        ASSERT_LT(p->sbn, p->blk_num);
        (void)p->isSourceSymbol();
        (void)p->headToStr();
        quiet.clear();
    }
    // Without this count the loop would also pass if the parser refused everything.
    EXPECT_GT(accepted, 0);
}

TEST(FecParserFuzz, NackParserSurvivesRandomInput) {
    vrltest::LogCapture quiet;
    std::mt19937 rng(0x4ACC);
    for (int i = 0; i < kParserRounds; ++i) {
        std::vector<uint8_t> bytes = randomBytes(rng, rng() % 40);
        // Odd rounds set byte 3 to the number of whole 8-byte units after the first four bytes, so
        // that more inputs get past the length check: 20 bytes give 2, and so do 23.
        if (bytes.size() >= 4 && i % 2) bytes[3] = static_cast<uint8_t>((bytes.size() - 4) / 8);
        const shared_const_buffer in(bytes.data(), bytes.size());
        const VRLNackPacket n = VRLNackPacket::packetWithData(in);
        ASSERT_LE(n.maps.size(), n.blockCount);
        if (n.isValid() && n.blockCount) {
            ASSERT_EQ(n.toData(), in);
        }
        // The answers are ignored; the calls only have to cope with block and symbol numbers that
        // the packet may not hold.
        for (uint32_t sbn = 0; sbn < 4; ++sbn) (void)n.requests(sbn, static_cast<uint32_t>(rng() % 80));
        quiet.clear();
    }
}

TEST(FecParserFuzz, DecoderSurvivesMutatedPacketLists) {
    vrltest::LogCapture quiet;
    std::mt19937 rng(0xDEC0);
    for (int i = 0; i < kDecodeRounds; ++i) {
        const auto frameBytes = randomBytes(rng, 1 + rng() % 3000);
        const shared_const_buffer frame(frameBytes.data(), frameBytes.size());
        const auto packets = VRLRaptor::encode(frame, static_cast<int>(1 + rng() % 200), static_cast<int>(rng() % 60));
        VRLRaptor::PacketList mixed;
        for (const auto& p : packets) {
            // About a quarter of the packets are left out, so the decoder often works with gaps.
            if (rng() % 4 == 0) continue;  // lost
            auto wire = p->toData();
            std::vector<uint8_t> bytes(wire.bytes(), wire.bytes() + wire.size());
            // The XOR value is 1 to 255, never 0, so the chosen byte always changes. It may lie in
            // the header or in the symbol.
            if (rng() % 10 == 0) bytes[rng() % bytes.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
            if (auto q = VRLRaptorPacket::packetWithData(shared_const_buffer(bytes.data(), bytes.size())))
                mixed.push_back(q);
        }
        // The check below reads mixed.front(), which needs at least one packet.
        if (mixed.empty()) continue;
        const shared_const_buffer out = VRLRaptor::decode(mixed);
        // A result always has the length its first packet announced.
        if (!out.empty()) {
            // Only the length is compared, because a damaged symbol can pass the parser and alter
            // the decoded bytes.
            ASSERT_EQ(out.size(), mixed.front()->ttsize);
        }
        quiet.clear();
    }
}

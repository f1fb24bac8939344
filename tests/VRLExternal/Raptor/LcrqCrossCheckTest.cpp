// Independent cross-check against liblcrq, an RFC 6330 implementation: with
// the RFC HDPC matrix selected, every symbol is byte-identical, and each
// side decodes the other's symbols. With the kit's own matrix the source
// symbols stay identical and the repair symbols differ.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

extern "C" {
#include <lcrq.h>
}

#include "VRLExternal/Raptor/RaptorTestSwitch.h"
#include "VRLExternal/Raptor/nanorq.h"
#include "tests/support/SanitizerScale.h"

namespace {

constexpr uint32_t kLcrqAlign = 4;  // liblcrq needs T % 4 == 0

struct LcrqDeleter {
    void operator()(rq_t* rq) const { rq_free(rq); }
};
using LcrqPtr = std::unique_ptr<rq_t, LcrqDeleter>;

// One block of K symbols of T bytes, the reference's copy padded to Tpad.
struct Block {
    // K counts symbols. T is our symbol size in bytes and Tpad the reference's, so symbol s starts
    // at s * T in data and at s * Tpad in padded.
    uint32_t K, T, Tpad;
    std::vector<uint8_t> data;    // K * T
    std::vector<uint8_t> padded;  // K * Tpad

    // Tpad is T rounded up to a multiple of 4: 101 becomes (101 + 3) / 4 * 4 = 104, while 64 stays
    // 64.
    Block(uint32_t k, uint32_t t, uint32_t seed) : K(k), T(t), Tpad((t + kLcrqAlign - 1) / kLcrqAlign * kLcrqAlign) {
        std::mt19937 rng(seed);
        data.resize(static_cast<size_t>(K) * T);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        padded.assign(static_cast<size_t>(K) * Tpad, 0);
        // Each symbol goes to the front of its own slot and the tail stays zero. The code combines
        // symbols byte position by byte position, so the padding can't affect the first T bytes of
        // a repair symbol.
        for (uint32_t s = 0; s < K; ++s) std::copy_n(&data[s * T], T, &padded[s * Tpad]);
    }
};

// Encodes the padded copy. The checks are EXPECT because a function that returns a value can't use
// the ASSERT macros.
LcrqPtr lcrqEncoder(Block& b) {
    LcrqPtr rq(rq_init(b.padded.size(), static_cast<uint16_t>(b.Tpad)));
    EXPECT_TRUE(rq);
    EXPECT_EQ(rq_Z(rq.get()), 1) << "one block";
    // Both sides must agree on K, or the same esi would be a source symbol on one side and a
    // repair symbol on the other.
    EXPECT_EQ(rq_K(rq.get()), b.K);
    EXPECT_EQ(rq_encode(rq.get(), b.padded.data(), b.padded.size()), 0);
    return rq;
}

// Returns one symbol of block 0, Tpad bytes long. The payload id starts at zero, so only the esi
// has to be set.
std::vector<uint8_t> lcrqSymbol(rq_t* rq, uint32_t esi, uint32_t Tpad) {
    std::vector<uint8_t> sym(Tpad);
    rq_pid_t pid = 0;
    pid = rq_pidsetesi(pid, esi);
    rq_symbol(rq, &pid, sym.data(), 0);
    return sym;
}

// Limiting a block to K symbols puts the K * T bytes in one block, matching the reference.
// Alignment 1 allows sizes such as 101. The mode is set before a symbol is made.
nanorq_ptr ourEncoder(Block& b, HdpcMode mode) {
    nanorq_ptr rq(nanorq_encoder_new_ex(b.data.size(), b.T, b.K, 0, 1));
    EXPECT_TRUE(rq);
    nanorq_set_hdpc_mode_for_tests(rq.get(), mode);
    return rq;
}

std::vector<uint8_t> ourSymbol(nanorq* rq, Block& b, uint32_t esi) {
    ioctx_ptr io = ioctx_from_mem(b.data.data(), b.data.size());
    std::vector<uint8_t> sym(b.T);
    // nanorq_encode returns the number of bytes written, so a whole symbol gives T.
    EXPECT_EQ(nanorq_encode(rq, sym.data(), esi, 0, io.get()), b.T);
    return sym;
}

// The symbols a receiver gets: every source symbol but a seeded few, and
// enough repair symbols for them plus `extra`.
std::vector<uint32_t> receivedEsis(uint32_t K, uint32_t lost, uint32_t extra, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint32_t> src(K);
    for (uint32_t i = 0; i < K; ++i) src[i] = i;
    std::shuffle(src.begin(), src.end(), rng);
    // Caps the loss at K so that src.begin() + lost stays inside the list. With lost equal to K,
    // only repair symbols arrive.
    lost = std::min(lost, K);
    std::vector<uint32_t> esis(src.begin() + lost, src.end());
    // The result always has K + extra ids. With K = 10, lost = 2 and extra = 2, eight source ids
    // are joined by repair ids 11, 14, 17 and 20.
    for (uint32_t r = 0; r < lost + extra; ++r) esis.push_back(K + 3 * r + 1);  // skip some repair ids too
    std::shuffle(esis.begin(), esis.end(), rng);
    return esis;
}

struct SymbolCase {
    uint32_t T;
    std::vector<uint32_t> Ks;
};

// Both ends are included, so range(1, 40) has 40 entries.
std::vector<uint32_t> range(uint32_t from, uint32_t to) {
    std::vector<uint32_t> v;
    for (uint32_t k = from; k <= to; ++k) v.push_back(k);
    return v;
}

}  // namespace

TEST(LcrqCrossCheck, RfcModeSymbolsAreByteIdentical) {
    const std::vector<SymbolCase> cases = {
        {4, range(1, 40)},
        {64, range(1, 40)},
        {1024, range(1, 40)},
        {101, range(1, 40)},  // odd size, zero-padded to 104 for the reference
        {64, kSanitizedBuild ? std::vector<uint32_t>{41, 101} : std::vector<uint32_t>{41, 55, 101, 257, 1000, 1002}},
        {1280, kSanitizedBuild ? std::vector<uint32_t>{101} : std::vector<uint32_t>{101, 1000}},
    };
    for (const SymbolCase& c : cases) {
        for (uint32_t K : c.Ks) {
            SCOPED_TRACE("K " + std::to_string(K) + " T " + std::to_string(c.T));
            Block b(K, c.T, K * 7919 + c.T);
            LcrqPtr ref = lcrqEncoder(b);
            nanorq_ptr ours = ourEncoder(b, HdpcMode::Rfc);
            // Covers the K source symbols and then K + 8 repair symbols; for K = 1 that is esi 0
            // and 1 to 9.
            for (uint32_t esi = 0; esi < 2 * K + 8; ++esi) {
                const auto want = lcrqSymbol(ref.get(), esi, b.Tpad);
                const auto got = ourSymbol(ours.get(), b, esi);
                // The comparison runs over our T bytes only; the reference symbol may be longer by
                // its padding.
                ASSERT_TRUE(std::equal(got.begin(), got.end(), want.begin())) << "esi " << esi;
            }
        }
    }
}

TEST(LcrqCrossCheck, EachSideDecodesTheOthersSymbols) {
    for (uint32_t T : {64u, 101u}) {
        const std::vector<uint32_t> Ks = kSanitizedBuild ? std::vector<uint32_t>{1, 4, 10, 17, 32, 40, 101}
                                                         : std::vector<uint32_t>{1, 2, 4, 10, 17, 26, 32, 40, 101, 1000};
        for (uint32_t K : Ks) {
            SCOPED_TRACE("K " + std::to_string(K) + " T " + std::to_string(T));
            Block b(K, T, K + 17 * T);
            LcrqPtr ref = lcrqEncoder(b);
            nanorq_ptr ours = ourEncoder(b, HdpcMode::Rfc);
            // At least one source symbol is lost, so neither side can finish by copying alone. K =
            // 1 leaves no source symbol, just repair ids 2, 5 and 8; K = 101 loses 20 and gets 22
            // repair symbols.
            const auto esis = receivedEsis(K, std::max(1u, K / 5), 2, K);

            // liblcrq decodes our symbols.
            std::vector<uint8_t> enc;
            std::vector<uint32_t> esiList;
            for (uint32_t esi : esis) {
                auto sym = ourSymbol(ours.get(), b, esi);
                // Zero padding is right for repair symbols too: the reference's source is zero in
                // those byte positions, and so is any combination of it.
                sym.resize(b.Tpad, 0);
                enc.insert(enc.end(), sym.begin(), sym.end());
                esiList.push_back(esi);
            }
            LcrqPtr refDec(rq_init(b.padded.size(), static_cast<uint16_t>(b.Tpad)));
            std::vector<uint8_t> refOut(b.padded.size(), 0);
            // Symbol i lies at i * Tpad in enc and its id is esiList[i], so both must be filled in
            // the same order.
            ASSERT_EQ(rq_decode(refDec.get(), refOut.data(), enc.data(), esiList.data(),
                                static_cast<uint32_t>(esiList.size())),
                      0);
            EXPECT_EQ(refOut, b.padded);

            // We decode liblcrq's symbols.
            nanorq_ptr dec(nanorq_decoder_new(nanorq_oti_common(ours.get()), nanorq_oti_scheme_specific(ours.get())));
            // The transmission words come from our encoder, but the mode is set on each object, so
            // the decoder needs it again.
            nanorq_set_hdpc_mode_for_tests(dec.get(), HdpcMode::Rfc);
            std::vector<uint8_t> out(b.data.size(), 0);
            ioctx_ptr io = ioctx_from_mem(out.data(), out.size());
            for (uint32_t esi : esis) {
                const auto sym = lcrqSymbol(ref.get(), esi, b.Tpad);
                ASSERT_TRUE(nanorq_decoder_add_symbol(dec.get(), sym.data(), nanorq_tag(0, esi), io.get()));
            }
            ASSERT_TRUE(nanorq_repair_block(dec.get(), io.get(), 0));
            // The output has no padding, so it is compared with data, whereas the reference's
            // output above is compared with padded.
            EXPECT_EQ(out, b.data);
        }
    }
}

TEST(LcrqCrossCheck, KitModeKeepsSourceSymbolsAndChangesRepairSymbols) {
    for (uint32_t K : {1u, 4u, 10u, 11u, 20u, 32u, 100u}) {
        SCOPED_TRACE("K " + std::to_string(K));
        Block b(K, 64, K);
        LcrqPtr ref = lcrqEncoder(b);
        nanorq_ptr ours = ourEncoder(b, HdpcMode::Kit);
        // T is 64, already a multiple of 4, so the two vectors have equal length and can be
        // compared whole.
        for (uint32_t esi = 0; esi < K; ++esi)
            EXPECT_EQ(ourSymbol(ours.get(), b, esi), lcrqSymbol(ref.get(), esi, b.Tpad)) << "source esi " << esi;
        uint32_t differing = 0;
        for (uint32_t esi = K; esi < 2 * K + 8; ++esi)
            differing += ourSymbol(ours.get(), b, esi) != lcrqSymbol(ref.get(), esi, b.Tpad);
        // One differing symbol is enough. Asking that all differ would be too strict, since single
        // repair symbols may coincide.
        EXPECT_GT(differing, 0u) << "the switch must change the repair symbols";
    }
}

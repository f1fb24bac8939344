// Transfer objects: partition, transmission words, symbol bookkeeping, I/O
// contexts and failure without exit.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <vector>

#include "VRLExternal/Raptor/bitmask.h"
#include "VRLExternal/Raptor/nanorq.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/SanitizerScale.h"

namespace {

// The same size and seed give the same bytes, so a failing case can be repeated.
std::vector<uint8_t> randomData(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// What a receiver needs: the symbols, indexed by esi, and the two transmission words from which a
// decoder is built.
struct Encoded {
    std::vector<std::vector<uint8_t>> symbols;  // by esi
    uint64_t common;
    uint32_t scheme;
};

// Encodes block 0 only, esi 0 to count - 1. Callers keep data within 32 symbols of T bytes, the
// block limit passed here, so block 0 is the whole transfer.
Encoded encodeBlock(std::vector<uint8_t>& data, uint32_t T, uint32_t count) {
    nanorq_ptr rq(nanorq_encoder_new_ex(data.size(), T, 32, 0, 1));
    EXPECT_TRUE(rq);
    ioctx_ptr io = ioctx_from_mem(data.data(), data.size());
    Encoded e{{}, nanorq_oti_common(rq.get()), nanorq_oti_scheme_specific(rq.get())};
    for (uint32_t esi = 0; esi < count; ++esi) {
        e.symbols.emplace_back(T);
        EXPECT_EQ(nanorq_encode(rq.get(), e.symbols.back().data(), esi, 0, io.get()), T);
    }
    return e;
}

}  // namespace

TEST(Nanorq, PartitionAndTransmissionWords) {
    nanorq_ptr rq(nanorq_encoder_new_ex(10000, 1000, 32, 0, 1));
    ASSERT_TRUE(rq);
    nanorq_partition p = nanorq_get_partition(rq.get());
    EXPECT_EQ(p.Kt, 10u);
    EXPECT_EQ(p.Z, 1u);
    // With no long blocks (ZL is 0) KL is 0 too, and the one short block holds all 10 symbols.
    EXPECT_EQ(p.KL, 0u);
    EXPECT_EQ(p.KS, 10u);
    EXPECT_EQ(p.ZL, 0u);
    EXPECT_EQ(p.ZS, 1u);
    // The size in bytes sits above bit 24 and the low bits hold T - 1, hence 999 for T = 1000.
    EXPECT_EQ(nanorq_oti_common(rq.get()), 10000ull * (1ull << 24) + 999);
    EXPECT_EQ(nanorq_oti_scheme_specific(rq.get()), 0x00000001u);

    // 3300 bytes make 33 symbols, one more than a block may hold. Two blocks share them as 17 +
    // 16, one long and one short.
    nanorq_ptr two(nanorq_encoder_new_ex(33 * 100, 100, 32, 0, 1));
    p = nanorq_get_partition(two.get());
    EXPECT_EQ(p.Z, 2u);
    EXPECT_EQ(p.KL, 17u);
    EXPECT_EQ(p.KS, 16u);
    EXPECT_EQ(p.ZL, 1u);
    EXPECT_EQ(p.ZS, 1u);

    // A decoder made from the words sees the same transfer.
    nanorq_ptr dec(nanorq_decoder_new(nanorq_oti_common(two.get()), nanorq_oti_scheme_specific(two.get())));
    ASSERT_TRUE(dec);
    const nanorq_partition d = nanorq_get_partition(dec.get());
    EXPECT_EQ(d.F, p.F);
    EXPECT_EQ(d.T, p.T);
    EXPECT_EQ(d.Z, p.Z);
    EXPECT_EQ(d.KL, p.KL);
    EXPECT_EQ(d.KS, p.KS);

    // The block number takes the top 8 bits and the esi is cut to 24, so the excess bit in (1 <<
    // 24) + 5 is dropped and can't change block 3 into another.
    EXPECT_EQ(nanorq_tag(3, (1u << 24) + 5), 3u * (1u << 24) + 5);
}

TEST(Nanorq, RefusesWhatItCannotCarry) {
    EXPECT_EQ(nanorq_encoder_new_ex(0, 100, 32, 0, 1), nullptr) << "empty transfer";
    EXPECT_EQ(nanorq_encoder_new(0, 100, 1), nullptr) << "empty transfer, default block search";
    // 257 * 32 one-byte symbols at 32 to a block need 257 blocks, one above the limit.
    EXPECT_EQ(nanorq_encoder_new_ex(257 * 32, 1, 32, 0, 1), nullptr) << "more than 256 blocks";
    // The size is one byte above 56403 symbols * 256 blocks * 65535 bytes = 946270874880.
    EXPECT_EQ(nanorq_encoder_new_ex(946270874881ull, 65535, 0, 0, 1), nullptr) << "too large";
    EXPECT_EQ(nanorq_encoder_new_ex(56403ull * 256 * 2, 1, 0, 0, 1), nullptr) << "T cannot grow with alignment 1";
    nanorq_ptr t0(nanorq_encoder_new_ex(10, 0, 32, 0, 1));
    ASSERT_TRUE(t0);
    EXPECT_EQ(nanorq_symbol_size(t0.get()), 1u) << "T = 0 becomes 1";
    // Decoder words: T wrapping to 0, alignment 0, sub-symbols narrower than
    // the alignment, F above the limit.
    EXPECT_EQ(nanorq_decoder_new((100ull << 24) | 0xFFFF, 1), nullptr);
    EXPECT_EQ(nanorq_decoder_new((100ull << 24) | 9, 0), nullptr);
    // A 10-byte symbol can't be split into this many sub-symbols of at least one byte.
    EXPECT_EQ(nanorq_decoder_new((100ull << 24) | 9, (20u << 8) | 1), nullptr);
    // The upper bits hold 946270874881, the same size just above the limit that the encoder
    // refused.
    EXPECT_EQ(nanorq_decoder_new(0xDC5223AD01000000ull, 1), nullptr);
}

TEST(Nanorq, RepairsLostSourceSymbolsOrFailsWithoutASolve) {
    const uint32_t T = 100, K = 10;
    // 963 bytes still make 10 symbols; the last has 63 bytes of data and 37 of padding.
    auto data = randomData(K * T - 37, 1);  // last symbol zero-padded
    Encoded e = encodeBlock(data, T, K + 2);
    // Each call uses a new decoder and output, so one set of ids can't help the next. The output
    // is compared only when the repair should succeed.
    auto decode = [&](std::vector<uint32_t> esis, bool expectOk) {
        nanorq_ptr dec(nanorq_decoder_new(e.common, e.scheme));
        ASSERT_TRUE(dec);
        std::vector<uint8_t> out(data.size(), 0);
        ioctx_ptr io = ioctx_from_mem(out.data(), out.size());
        for (uint32_t esi : esis) ASSERT_TRUE(nanorq_decoder_add_symbol(dec.get(), e.symbols[esi].data(), esi, io.get()));
        EXPECT_EQ(nanorq_repair_block(dec.get(), io.get(), 0), expectOk);
        if (expectOk) {
            EXPECT_EQ(out, data);
        }
    };
    // Exactly K symbols can fail for some id sets, but solvability depends on the ids and not on
    // the data, so this set gives the same result every time.
    decode({0, 1, 2, 4, 5, 6, 8, 9, 10, 11}, true);   // lost 3 and 7
    decode({0, 1, 2, 4, 5, 6, 8, 9, 10}, false);      // one repair for two losses
    decode({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11}, true); // complete, no solve needed
}

TEST(Nanorq, DuplicatesAndSymbolsOfCompleteBlocksChangeNothing) {
    const uint32_t T = 16;
    auto data = randomData(4 * T, 2);
    Encoded e = encodeBlock(data, T, 6);
    nanorq_ptr dec(nanorq_decoder_new(e.common, e.scheme));
    std::vector<uint8_t> out(data.size());
    ioctx_ptr io = ioctx_from_mem(out.data(), out.size());
    EXPECT_TRUE(nanorq_decoder_add_symbol(dec.get(), e.symbols[4].data(), 4, io.get()));
    // A duplicate is accepted with true but not counted: the repair count stays at 1.
    EXPECT_TRUE(nanorq_decoder_add_symbol(dec.get(), e.symbols[4].data(), 4, io.get()));
    EXPECT_EQ(nanorq_num_repair(dec.get(), 0), 1u);
    for (uint32_t esi = 0; esi < 4; ++esi) nanorq_decoder_add_symbol(dec.get(), e.symbols[esi].data(), esi, io.get());
    // The four source symbols have completed the block, so a new repair symbol is accepted but not
    // kept.
    EXPECT_TRUE(nanorq_decoder_add_symbol(dec.get(), e.symbols[5].data(), 5, io.get()));
    EXPECT_EQ(nanorq_num_repair(dec.get(), 0), 1u);
    EXPECT_EQ(nanorq_num_missing(dec.get(), 0), 0u);
    EXPECT_FALSE(nanorq_decoder_add_symbol(dec.get(), e.symbols[0].data(), nanorq_tag(1, 0), io.get()))
        << "block out of range";
    // 0x100000 would fit the 24 esi bits of a tag, so the decoder itself must refuse it.
    EXPECT_FALSE(nanorq_decoder_add_symbol(dec.get(), e.symbols[0].data(), 0x100000, io.get())) << "esi too large";
    // No repair was run: source symbols reach the output as they are added, whatever order they
    // come in.
    EXPECT_EQ(out, data);
}

TEST(Nanorq, BitmaskGapsAndGrowth) {
    bitmask bm = bitmask_new(10);
    EXPECT_EQ(bitmask_gaps(bm, 10), 10u);
    for (uint32_t b = 0; b < 10; ++b) bitmask_set(bm, b);
    // Bit 200 lies beyond the 10 asked for, so the mask must grow and keep the bits already set.
    bitmask_set(bm, 200);
    // Gaps counts the unset bits below its limit, so bit 200 has no part in it.
    EXPECT_EQ(bitmask_gaps(bm, 10), 0u);
    EXPECT_TRUE(bitmask_check(bm, 200));
    // A bit beyond the storage reads as unset.
    EXPECT_FALSE(bitmask_check(bm, 5000));
    EXPECT_EQ(bitmask_popcount(bm), 11u);
    bitmask_clear(bm, 3);
    EXPECT_EQ(bitmask_gaps(bm, 10), 1u);
}

TEST(Nanorq, TransfersThroughFileAndMappedFileContexts) {
    vrltest::TestDataDir dir;
    auto data = randomData(300000, 3);  // several map windows
    const std::string src = dir.file("src.bin");
    {
        // The inner scope ends the writing context before the file is opened again for reading.
        ioctx_ptr w = ioctx_mmap_file(src.c_str(), false);
        ASSERT_TRUE(w);
        ASSERT_EQ(w->write(data.data(), data.size()), data.size());
    }
    ioctx_ptr in = ioctx_mmap_file(src.c_str(), true);
    ASSERT_TRUE(in);
    ASSERT_EQ(in->size(), data.size());
    // 300000 bytes make 293 symbols, split over 10 blocks: 3 of 30 and 7 of 29.
    nanorq_ptr rq(nanorq_encoder_new_ex(data.size(), 1024, 32, 0, 1));
    ASSERT_TRUE(rq);
    nanorq_ptr dec(nanorq_decoder_new(nanorq_oti_common(rq.get()), nanorq_oti_scheme_specific(rq.get())));
    const std::string dst = dir.file("dst.bin");
    ioctx_ptr out = ioctx_from_file(dst.c_str(), false);
    ASSERT_TRUE(out);
    std::vector<uint8_t> sym(1024);
    for (uint32_t sbn = 0; sbn < nanorq_blocks(rq.get()); ++sbn) {
        const uint32_t K = nanorq_block_symbols(rq.get(), sbn);
        for (uint32_t esi = 1; esi <= K; ++esi) {  // source 0 lost, repair K in its place
            // Each block gets exactly K symbols, one of them repair, so every block needs a solve
            // with no symbol to spare.
            ASSERT_EQ(nanorq_encode(rq.get(), sym.data(), esi, sbn, in.get()), 1024u);
            ASSERT_TRUE(nanorq_decoder_add_symbol(dec.get(), sym.data(), nanorq_tag(sbn, esi), out.get()));
        }
        ASSERT_TRUE(nanorq_repair_block(dec.get(), out.get(), sbn)) << sbn;
    }
    // The output context must be released before the file is read back, so that all written bytes
    // are in it.
    out.reset();
    ioctx_ptr check = ioctx_from_file(dst.c_str(), true);
    // The last symbol carries 32 bytes of padding. The 10 spare bytes let the read return more
    // than data.size() if any padding had reached the file.
    std::vector<uint8_t> back(data.size() + 10);
    EXPECT_EQ(check->read(back.data(), back.size()), data.size());
    back.resize(data.size());
    EXPECT_EQ(back, data);
    EXPECT_EQ(ioctx_from_file(dir.file("missing/x").c_str(), true), nullptr);
}

TEST(Nanorq, AllocationFailureReturnsFailureInsteadOfExiting) {
#ifdef VRL_TEST_SANITIZED
    GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#else
    // In a child with a small address-space limit, a block whose matrices
    // cannot be had must make the encoder report failure.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit on each path, so it doesn't run the parent's exit hooks or go
    // on with the remaining tests.
    if (pid == 0) {
        rlimit lim{256u << 20, 256u << 20};
        setrlimit(RLIMIT_AS, &lim);
        const uint64_t F = 20000ull * 60000ull;  // 1.2 GB of source in one block
        nanorq* rq = nanorq_encoder_new_ex(F, 60000, 20000, 0, 1);
        if (!rq) _exit(3);
        std::vector<uint8_t> sym;
        ioctx_ptr io = ioctx_from_mem(nullptr, 0);
        // Exit codes tell the outcomes apart: 0 for the expected failure report, 2 if symbols were
        // made, 3 if the encoder couldn't be created.
        const bool made = nanorq_generate_symbols(rq, 0, io.get());
        nanorq_free(rq);
        _exit(made ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal, as after an uncaught exception, fails here; the exit code below
    // has meaning only after a normal exit.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

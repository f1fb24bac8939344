// Seeded random-loss decode trials with the kit's own matrix: a decode may
// fail when only K or K+1 symbols arrive, but it never returns wrong data.
// The long run (10^4 trials per K, beside liblcrq) is bench/fec's
// fec_decode_trials tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "VRLExternal/Raptor/RaptorTestSwitch.h"
#include "VRLExternal/Raptor/nanorq.h"
#include "tests/support/SanitizerScale.h"

namespace {

// Tally of one runTrials call. A trial adds to at most one counter: failures when the repair
// reports false, wrong when it reports success but the output differs from the source.
struct TrialResult {
    int failures = 0;
    int wrong = 0;
};

TrialResult runTrials(uint32_t K, uint32_t overhead, int trials, HdpcMode mode, uint32_t seed) {
    const uint32_t T = 16;
    std::mt19937 rng(seed);
    TrialResult res;
    std::vector<uint8_t> data(static_cast<size_t>(K) * T);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    nanorq_ptr enc(nanorq_encoder_new_ex(data.size(), T, K, 0, 1));
    nanorq_set_hdpc_mode_for_tests(enc.get(), mode);
    ioctx_ptr io = ioctx_from_mem(data.data(), data.size());
    // The pool must hold at least K + overhead symbols, since each trial takes that many distinct
    // ids from its front. With K = 1 and overhead 2 it holds 22 and a trial uses 3.
    const uint32_t pool = 2 * K + 20;
    std::vector<std::vector<uint8_t>> syms(pool, std::vector<uint8_t>(T));
    for (uint32_t esi = 0; esi < pool; ++esi) nanorq_encode(enc.get(), syms[esi].data(), esi, 0, io.get());
    std::vector<uint32_t> ids(pool);
    for (uint32_t i = 0; i < pool; ++i) ids[i] = i;
    for (int t = 0; t < trials; ++t) {
        // Each shuffle starts from the order the last trial left, so the loss patterns follow from
        // the seed alone.
        std::shuffle(ids.begin(), ids.end(), rng);
        nanorq_ptr dec(nanorq_decoder_new(nanorq_oti_common(enc.get()), nanorq_oti_scheme_specific(enc.get())));
        // The decoder must get the encoder's mode, because the repair symbols depend on the HDPC
        // matrix.
        nanorq_set_hdpc_mode_for_tests(dec.get(), mode);
        std::vector<uint8_t> out(data.size(), 0);
        ioctx_ptr oio = ioctx_from_mem(out.data(), out.size());
        for (uint32_t n = 0; n < K + overhead; ++n)
            nanorq_decoder_add_symbol(dec.get(), syms[ids[n]].data(), ids[n], oio.get());
        if (!nanorq_repair_block(dec.get(), oio.get(), 0))
            ++res.failures;
        else if (out != data)
            ++res.wrong;
    }
    return res;
}

}  // namespace

TEST(DecodeTrials, NeverWrongDataAndRareFailuresWithTwoExtraSymbols) {
    constexpr int kTrials = kSanitizedBuild ? 20 : 150;
    for (uint32_t K : {1u, 2u, 3u, 4u, 7u, 10u, 11u, 16u, 19u, 20u, 25u, 29u, 32u}) {
        for (uint32_t overhead : {0u, 1u, 2u}) {
            const TrialResult r = runTrials(K, overhead, kTrials, HdpcMode::Kit, K * 31 + overhead);
            EXPECT_EQ(r.wrong, 0) << "K " << K << " overhead " << overhead;
            // The limit is 150 / 50 = 3 failures. With 20 sanitized trials the division would give
            // 0 and forbid even a rare failure.
            if (overhead == 2 && !kSanitizedBuild) {
                EXPECT_LE(r.failures, kTrials / 50) << "K " << K;
            }
        }
    }
}

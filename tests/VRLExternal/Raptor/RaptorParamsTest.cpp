// Block parameters, index lists, the HDPC block and the solve.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "VRLExternal/Raptor/RaptorTables.h"
#include "VRLExternal/Raptor/gf256.h"
#include "VRLExternal/Raptor/params.h"
#include "VRLExternal/Raptor/precode.h"
#include "tests/support/SanitizerScale.h"

namespace {

// Every K' the kit's FEC front end can meet: blocks of 1 to 32 symbols.
const uint32_t kProductionKprime[] = {10, 12, 18, 20, 26, 30, 32};

// Callers must pass a K that params_init accepts. A refusal is recorded by EXPECT, but p is still
// returned.
params paramsFor(uint32_t K) {
    params p;
    EXPECT_TRUE(params_init(&p, K));
    return p;
}

// Checks A * C = D row by row for the encoder's matrix: C is the solve's
// output (rows by perm), D the right-hand side it was given.
void expectConstraintsHold(const params& p, HdpcMode mode, const octmat& rhs, const octmat& C,
                           const std::vector<uint32_t>& perm) {
    const spmat A = precode_matrix_gen(p, 0);
    octmat hdpc;
    ASSERT_TRUE(precode_matrix_make_HDPC(&hdpc, p, mode));
    const size_t T = C.cols;
    std::vector<uint8_t> acc(T);
    // The rows come in three groups: S sparse constraint rows, H dense HDPC rows, then K' rows for
    // the symbols.
    for (uint32_t row = 0; row < p.L; ++row) {
        std::fill(acc.begin(), acc.end(), 0);
        if (row >= p.S && row < p.S + p.H) {
            const uint32_t g = row - p.S;
            // An HDPC row is dense over the first K' + S columns, with coefficients in GF(256), so
            // each term needs a real multiplication.
            for (uint32_t j = 0; j < p.Kprime + p.S; ++j)
                for (size_t b = 0; b < T; ++b) acc[b] ^= raptor_gf::gf_mult(hdpc.row(g)[j], C.row(perm[j])[b]);
            // The last H columns form an identity, so row g adds just one more value. For K' = 10
            // and S = 7 that is column 17 + g.
            for (size_t b = 0; b < T; ++b) acc[b] ^= C.row(perm[p.Kprime + p.S + g])[b];
        } else {
            // The sparse rows have only coefficients of 1, so their sum is a plain XOR of the
            // listed columns.
            for (uint32_t c : A.idx[row])
                for (size_t b = 0; b < T; ++b) acc[b] ^= C.row(perm[c])[b];
        }
        ASSERT_TRUE(std::equal(acc.begin(), acc.end(), rhs.row(row))) << "row " << row << " K' " << p.Kprime;
    }
}

}  // namespace

TEST(RaptorParams, ValuesForSmallAndLimitBlocks) {
    // Blocks of 1 to 10 symbols are all padded to K' = 10. The other values follow: L = 10 + 7 +
    // 10 = 27, P = L - W = 10, P1 is the first prime from P up, U = P - H = 0 and B = W - S = 10.
    for (uint32_t K = 1; K <= 10; ++K) {
        const params p = paramsFor(K);
        EXPECT_EQ(p.Kprime, 10);
        EXPECT_EQ(p.J, 254);
        EXPECT_EQ(p.S, 7);
        EXPECT_EQ(p.H, 10);
        EXPECT_EQ(p.W, 17);
        EXPECT_EQ(p.L, 27);
        EXPECT_EQ(p.P, 10);
        EXPECT_EQ(p.P1, 11);
        EXPECT_EQ(p.U, 0);
        EXPECT_EQ(p.B, 10);
    }
    const params p32 = paramsFor(32);
    EXPECT_EQ(p32.Kprime, 32);
    EXPECT_EQ(p32.J, 860);
    EXPECT_EQ(p32.S, 11);
    EXPECT_EQ(p32.W, 43);
    EXPECT_EQ(p32.L, 53);
    EXPECT_EQ(p32.P1, 11);
    // 56403 is the largest block; one symbol more must be refused and leave Kprime at 0.
    const params big = paramsFor(56403);
    EXPECT_EQ(big.Kprime, 56403);
    EXPECT_EQ(big.S, 907);
    EXPECT_EQ(big.H, 16);
    params none;
    EXPECT_FALSE(params_init(&none, 56404));
    EXPECT_EQ(none.Kprime, 0);
    EXPECT_FALSE(params_init(&none, 0));
}

TEST(RaptorParams, RandWrapsAndReduces) {
    // Anything modulo 1 is 0, so this exercises the wrapping of a large input and not the table
    // values.
    EXPECT_EQ(rnd_get(0xFFFFFFFFu, 255, 1), 0u);
    // Input 0 picks entry 0 of each table. The modulus leaves their XOR unchanged only if it is
    // below 2^31.
    EXPECT_EQ(rnd_get(0, 0, 1u << 31), raptor_tables::V0[0] ^ raptor_tables::V1[0] ^ raptor_tables::V2[0] ^
                                           raptor_tables::V3[0]);
}

TEST(RaptorParams, IndexListsHaveLtThenPiEntriesWithoutRepeats) {
    // Every seventh table row is a sample that still spans small and large blocks.
    for (size_t row = 0; row < raptor_tables::kSystematicRows; row += 7) {
        const params p = paramsFor(raptor_tables::K_padded[row]);
        // The ids cover the first symbols, the last one of the padded block (K' - 1), a repair
        // symbol, and 70000, which is above both 16 bits and the largest K'.
        for (uint32_t X : {0u, 1u, 7u, static_cast<uint32_t>(p.Kprime) - 1u, p.Kprime + 5u, 70000u}) {
            uint32_t idx[kMaxIdxs];
            const uint32_t n = params_get_idxs(X, p, idx);
            const rq_tuple t = gen_tuple(X, p);
            ASSERT_EQ(n, t.d + t.d1);
            // The first d entries must fall below W and the d1 after them in W to L - 1.
            for (uint32_t k = 0; k < t.d; ++k) EXPECT_LT(idx[k], p.W);
            for (uint32_t k = t.d; k < n; ++k) {
                EXPECT_GE(idx[k], p.W);
                EXPECT_LT(idx[k], p.L);
            }
            // A repeated index would cancel itself under XOR and silently drop that symbol, so the
            // set must keep all n entries.
            EXPECT_EQ(std::set<uint32_t>(idx, idx + n).size(), n) << "K' " << p.Kprime << " X " << X;
        }
    }
}

TEST(RaptorPrecode, KitHdpcEqualsTheDenseProductWithG) {
    for (uint32_t Kp : kProductionKprime) {
        const params p = paramsFor(Kp);
        const uint32_t n = p.Kprime + p.S;
        // MT straight from its definition, then MT * G densely.
        std::vector<std::vector<uint8_t>> mt(p.H, std::vector<uint8_t>(n, 0));
        // Every column but the last gets two ones in different rows. The offset of the second is 1
        // to H - 1, so it can't come back to a: with H = 10, a = 7 and offset 9 it lands in row 6.
        for (uint32_t j = 0; j + 1 < n; ++j) {
            const uint32_t a = rnd_get(j + 1, 6, p.H);
            mt[a][j] = 1;
            mt[(a + rnd_get(j + 1, 7, p.H - 1) + 1) % p.H][j] = 1;
        }
        for (uint32_t g = 0; g < p.H; ++g) mt[g][n - 1] = raptor_tables::OCT_EXP[g];
        octmat got;
        ASSERT_TRUE(precode_matrix_make_HDPC(&got, p, HdpcMode::Kit));
        for (uint32_t g = 0; g < p.H; ++g) {
            // For j = 0 no i below n satisfies i + j >= n, so the sum is empty.
            EXPECT_EQ(got.row(g)[0], 0) << "column 0 is zero";
            for (uint32_t j = 0; j < n; ++j) {
                // Only terms with i + j >= n count. With n = 17 and j = 1 that leaves i = 16
                // alone, with exponent 17; the exponent wraps at 255, the order of the field's
                // multiplicative group.
                uint8_t want = 0;
                for (uint32_t i = 0; i < n; ++i)
                    if (i + j >= n) want ^= raptor_gf::gf_mult(mt[g][i], raptor_tables::OCT_EXP[(i + j) % 255]);
                ASSERT_EQ(got.row(g)[j], want) << "K' " << Kp << " g " << g << " j " << j;
            }
        }
    }
}

TEST(RaptorPrecode, EveryKprimeUpToAThousandSolvesInBothModes) {
    std::mt19937 rng(3);
    const uint32_t limit = kSanitizedBuild ? 200 : 1002;
    // The loop stops at the first entry above the limit, so it relies on K_padded being in
    // ascending order.
    for (size_t row = 0; row < raptor_tables::kSystematicRows && raptor_tables::K_padded[row] <= limit; ++row) {
        const params p = paramsFor(raptor_tables::K_padded[row]);
        for (HdpcMode mode : {HdpcMode::Kit, HdpcMode::Rfc}) {
            const spmat A = precode_matrix_gen(p, 0);
            // A null result would mean that the matrix has no inverse, and blocks of that size
            // couldn't be encoded.
            EXPECT_NE(precode_matrix_invert(p, A, mode), nullptr)
                << "K' " << p.Kprime << (mode == HdpcMode::Kit ? " kit" : " rfc");
        }
    }
}

TEST(RaptorPrecode, SolutionSatisfiesEveryConstraint) {
    std::mt19937 rng(11);
    for (uint32_t Kp : {10u, 20u, 32u, 101u}) {
        const params p = paramsFor(Kp);
        for (HdpcMode mode : {HdpcMode::Kit, HdpcMode::Rfc}) {
            const uint32_t T = 24;
            octmat rhs, D;
            ASSERT_TRUE(om_resize(&rhs, p.L, T));
            // Source symbols start at row S + H. The rows above stay zero, as om_resize left them,
            // because the constraint rows must sum to zero.
            for (uint32_t k = 0; k < p.Kprime; ++k)
                for (uint32_t b = 0; b < T; ++b) rhs.row(p.S + p.H + k)[b] = static_cast<uint8_t>(rng());
            // The solve overwrites D with its result, so rhs is kept apart for the check.
            ASSERT_TRUE(om_copy(&D, &rhs));
            std::vector<uint32_t> perm;
            // The solve may reorder its rows: the value for column c ends up in row perm[c] of D.
            ASSERT_TRUE(precode_encode_intermediate(p, &D, mode, &perm));
            expectConstraintsHold(p, mode, rhs, D, perm);
        }
    }
}

TEST(RaptorPrecode, ZeroSourceGivesZeroIntermediates) {
    for (uint32_t Kp : kProductionKprime) {
        const params p = paramsFor(Kp);
        octmat D;
        // The new matrix is zero-filled and stands for an all-zero source. An invertible linear
        // system then has zero as its only solution.
        ASSERT_TRUE(om_resize(&D, p.L, 16));
        std::vector<uint32_t> perm;
        ASSERT_TRUE(precode_encode_intermediate(p, &D, HdpcMode::Kit, &perm));
        for (uint32_t r = 0; r < p.L; ++r)
            for (uint32_t b = 0; b < 16; ++b) ASSERT_EQ(D.row(r)[b], 0);
    }
}

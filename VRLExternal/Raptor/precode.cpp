/*
 * Builds the sparse constraint matrix of a block, solves it symbolically into a list of row
 * operations and applies that list to the symbol rows. In precode_matrix_invert, firstPhase
 * settles columns with sparse rows and the inactivated rest go through dense elimination over
 * GF(256). Encoding shares schedules between threads through gCache, while decoding solves afresh
 * because its matrix depends on which symbols arrived. Symbol rows are touched only after a solve
 * has succeeded, and the perm it yields is needed to find an intermediate symbol in D.
 */
#include "VRLExternal/Raptor/precode.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <unordered_map>

#include "VRLExternal/Raptor/gf256.h"
#include "VRLExternal/Raptor/gf2mat.h"
#include "VRLSdwan/Utils/VRLMutex.h"

namespace {

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
// Encoder schedules kept at most; production uses seven K' values.
constexpr size_t kScheduleCacheLimit = 64;

// Columns of each row's list, flattened per column (compressed rows).
struct Transposed {
    std::vector<uint32_t> start;  // cols + 1
    std::vector<uint32_t> rows;

    // Counting sort: count per column, turn the counts into offsets, then place the rows. Rows {0,
    // 2} and {2} over 3 columns give start = 0, 1, 1, 3 and rows = 0, 0, 1. Each column lists its
    // rows in ascending order.
    void build(const spmat& A) {
        start.assign(A.cols + 1, 0u);
        for (const auto& r : A.idx)
            for (uint32_t c : r) ++start[c + 1];
        for (uint32_t c = 0; c < A.cols; ++c) start[c + 1] += start[c];
        rows.resize(start[A.cols]);
        std::vector<uint32_t> fill(start.begin(), start.end() - 1);
        for (uint32_t r = 0; r < A.rows; ++r)
            for (uint32_t c : A.idx[r]) rows[fill[c]++] = r;
    }
    const uint32_t* begin(uint32_t c) const { return rows.data() + start[c]; }
    const uint32_t* end(uint32_t c) const { return rows.data() + start[c + 1]; }
};

// Exchanges two row positions and keeps ri the inverse of r. The phases find positions through ri,
// so r must not change without it.
void swapRows(sched& s, uint32_t a, uint32_t b) {
    if (a == b) return;
    std::swap(s.r[a], s.r[b]);
    s.ri[s.r[a]] = a;
    s.ri[s.r[b]] = b;
}

void swapCols(sched& s, uint32_t a, uint32_t b) {
    if (a == b) return;
    std::swap(s.c[a], s.c[b]);
    s.ci[s.c[a]] = a;
    s.ci[s.c[b]] = b;
}

// First phase: choose rows of least degree among the non-HDPC rows, pivot on
// their lowest active column and inactivate their other active columns.
void firstPhase(const params& p, const spmat& A, const Transposed& AT, sched& s) {
    // Column positions form three ranges: [0, i) settled, [i, L - u) active and [L - u, L)
    // inactive. The loop ends when the active range is empty.
    const uint32_t L = p.L;
    const uint32_t M = A.rows;
    // The caller has put the H HDPC rows at the last positions. Swaps stay below choosableEnd, so
    // these rows are never picked and keep positions at or above i.
    const uint32_t choosableEnd = M - p.H;
    const uint32_t firstPermanent = L - p.P;
    std::vector<uint32_t> deg(M, 0u);
    // deg counts the active columns of a row. The last P columns start out inactive and do not
    // count.
    for (uint32_t row = 0; row < M; ++row)
        for (uint32_t c : A.idx[row]) deg[row] += c < firstPermanent;

    std::vector<uint8_t> moving(L, 0);
    std::vector<uint32_t> vcols;
    uint32_t i = 0;
    uint32_t u = p.P;
    while (i + u < L) {
        uint32_t best = kNone;
        uint32_t bestDeg = kNone;
        for (uint32_t pos = i; pos < choosableEnd; ++pos) {
            const uint32_t d = deg[s.r[pos]];
            // A row of degree 0 has no pivot to offer. One of degree d inactivates d - 1 columns,
            // so nothing beats degree 1 and the search can stop there.
            if (d && d < bestDeg) {
                bestDeg = d;
                best = pos;
                if (d == 1) break;
            }
        }
        if (best == kNone) {
            // No usable row: the remaining active columns join the inactive
            // ones and the second phase settles them.
            u = L - i;
            break;
        }
        swapRows(s, i, best);
        const uint32_t row = s.r[i];
        const uint32_t vEnd = L - u;
        vcols.clear();
        uint32_t pivot = kNone;
        for (uint32_t c : A.idx[row]) {
            const uint32_t pc = s.ci[c];
            if (pc >= i && pc < vEnd) {
                vcols.push_back(c);
                if (pivot == kNone || pc < s.ci[pivot]) pivot = c;
            }
        }
        swapCols(s, i, s.ci[pivot]);
        uint32_t remaining = 0;
        for (uint32_t c : vcols)
            if (c != pivot) {
                moving[c] = 1;
                ++remaining;
            }
        // Packs the non-pivot columns against the end of the active range so that raising u takes
        // in exactly them. With vEnd = 20 and two such columns they end at positions 18 and 19;
        // one that already sits at tgt just loses its mark.
        uint32_t tgt = vEnd - 1;
        while (remaining) {
            const uint32_t at = s.c[tgt];
            if (moving[at]) {
                moving[at] = 0;
            } else {
                uint32_t low = kNone;
                for (uint32_t c : vcols)
                    if (moving[c] && (low == kNone || s.ci[c] < s.ci[low])) low = c;
                swapCols(s, s.ci[low], tgt);
                moving[low] = 0;
            }
            --remaining;
            --tgt;
        }
        // These columns have left the active range, so each row holding one loses a degree. The
        // chosen row itself drops to 0.
        for (uint32_t c : vcols)
            for (const uint32_t* r = AT.begin(c); r != AT.end(c); ++r) --deg[*r];
        ++i;
        u += static_cast<uint32_t>(vcols.size()) - 1;
    }
    s.i = i;
    s.u = u;
}

// Guards the map only. Schedules are const and shared, so they are applied without the lock and
// outlive a clear of the map while someone still holds them.
vrl::Mutex gCacheMutex;
std::unordered_map<uint32_t, std::shared_ptr<const sched>> gCache VRL_GUARDED_BY(gCacheMutex);

}  // namespace

spmat precode_matrix_gen(const params& p, uint32_t extra) {
    spmat A = spmat_new(p.L + extra, p.L);
    for (uint32_t i = 0; i < p.B; ++i) {
        // Each of the first B columns enters three LDPC rows, with a spacing that grows every S
        // columns. For S = 7 and i = 9, a is 2 and b is 2, giving rows 2, 4 and 6.
        const uint32_t a = 1 + i / p.S;
        const uint32_t b = i % p.S;
        spmat_push(A, b, i);
        spmat_push(A, (b + a) % p.S, i);
        spmat_push(A, (b + 2 * a) % p.S, i);
    }
    // LDPC row i also holds its own symbol at column B + i and two neighbouring permanently
    // inactive columns, wrapping at P.
    for (uint32_t i = 0; i < p.S; ++i) {
        spmat_push(A, i, p.B + i);
        spmat_push(A, i, p.W + i % p.P);
        spmat_push(A, i, p.W + (i + 1) % p.P);
    }
    uint32_t idxs[kMaxIdxs];
    for (uint32_t X = 0; X < p.Kprime; ++X) {
        const uint32_t n = params_get_idxs(X, p, idxs);
        // LT rows start after the LDPC and HDPC rows. The HDPC rows stay empty in A, so a
        // transposed A never lists them and the solve has to treat them separately.
        auto& row = A.idx[p.S + p.H + X];
        row.assign(idxs, idxs + n);
    }
    return A;
}

bool precode_matrix_make_HDPC(octmat* out, const params& p, HdpcMode mode) {
    const uint32_t n = p.Kprime + p.S;
    const uint32_t H = p.H;
    if (!om_resize(out, H, n)) return false;
    std::vector<uint8_t> mt(static_cast<size_t>(H) * n, 0);
    for (uint32_t j = 0; j + 1 < n; ++j) {
        const uint32_t a = rnd_get(j + 1, 6, H);
        // The offset added to a lies in 1 to H - 1, so b always differs from a and the column gets
        // two separate ones.
        const uint32_t b = (a + rnd_get(j + 1, 7, H - 1) + 1) % H;
        mt[a * n + j] = 1;
        mt[b * n + j] = 1;
    }
    for (uint32_t g = 0; g < H; ++g) mt[g * n + n - 1] = raptor_gf::gf_alpha_pow(g);
    for (uint32_t g = 0; g < H; ++g) {
        const uint8_t* m = &mt[g * n];
        uint8_t* o = out->row(g);
        if (mode == HdpcMode::Rfc) {
            // sum over i >= j of MT[g][i] * alpha^(i - j), from the right.
            uint8_t acc = 0;
            // One running value replaces a full sum per column: moving left multiplies the sum so
            // far by alpha (2) and adds the new entry.
            for (uint32_t j = n; j-- > 0;) {
                acc = static_cast<uint8_t>(m[j] ^ raptor_gf::gf_mult(2, acc));
                o[j] = acc;
            }
        } else {
            // alpha^j * sum over i >= n - j of MT[g][i] * alpha^i.
            uint8_t suffix = 0;  // sum over i >= n - j, growing with j
            // Each step to the right admits one more term, i = n - j. For n = 5, column 1 sums
            // over i = 4 and column 2 over i = 4 and 3; column 0 admits none and is set to zero
            // below.
            for (uint32_t j = 1; j < n; ++j) {
                const uint32_t i = n - j;
                suffix ^= raptor_gf::gf_mult(m[i], raptor_gf::gf_alpha_pow(i));
                o[j] = raptor_gf::gf_mult(raptor_gf::gf_alpha_pow(j), suffix);
            }
            o[0] = 0;
        }
    }
    return true;
}

std::unique_ptr<sched> precode_matrix_invert(const params& p, const spmat& A, HdpcMode mode) {
    try {
        const uint32_t L = p.L;
        const uint32_t M = A.rows;
        const uint32_t S = p.S;
        const uint32_t H = p.H;
        const uint32_t hdpcCols = p.Kprime + p.S;
        // Surplus rows are welcome as spare pivots for the second phase, but fewer than L rows can
        // never determine L symbols.
        if (L == 0 || M < L || A.cols != L) return nullptr;
        auto s = std::make_unique<sched>();
        sched_init(*s, M, L);
        for (uint32_t k = 0; k < M; ++k) {
            // Orders the rows as LT and extra rows, then LDPC, then HDPC, as firstPhase expects.
            // With M = 27, S = 7 and H = 10, position 0 is row 17, position 10 is row 0 and
            // position 17 is row 7, the first HDPC row.
            s->r[k] = (S + H + k) % M;
            s->ri[s->r[k]] = k;
        }
        Transposed AT;
        AT.build(A);

        firstPhase(p, A, AT, *s);
        const uint32_t i = s->i;
        const uint32_t u = s->u;
        // One allocation for every operation to come: each entry of A is
        // eliminated at most four times, the HDPC rows meet every settled
        // column once, and the inactive block is dense at worst.
        const size_t nnz = AT.rows.size();
        s->ops.reserve(4 * nnz + static_cast<size_t>(H) * i + static_cast<size_t>(M - i + u) * u);

        // Inactive part of every row, as bits.
        gf2mat U = gf2mat_new(M, u);
        for (uint32_t row = 0; row < M; ++row)
            for (uint32_t c : A.idx[row]) {
                const uint32_t pc = s->ci[c];
                if (pc >= i) gf2mat_set(U, row, pc - i, 1);
            }

        // Clear the lower triangle of the first-phase rows; these operations
        // are replayed later.
        s->mark_begin = s->ops.size();
        // In its original form row k holds settled columns only at positions up to k. By the time
        // k is reached its earlier ones are cleared, so adding it brings in just its pivot and
        // inactive bits. No new ones appear in settled columns, which is why the original AT still
        // names the right rows.
        for (uint32_t k = 0; k < i; ++k) {
            const uint32_t rk = s->r[k];
            for (const uint32_t* rr = AT.begin(s->c[k]); rr != AT.end(s->c[k]); ++rr) {
                const uint32_t pos = s->ri[*rr];
                if (pos > k && pos < i) {
                    gf2mat_xor(U, U, *rr, rk);
                    sched_push(*s, *rr, rk, 1);
                }
            }
        }
        s->mark_end = s->ops.size();
        // Clear the first-phase columns from the remaining binary rows.
        for (uint32_t k = 0; k < i; ++k) {
            // The first-phase rows are fully reduced by now, so one pass removes the settled
            // columns from the binary rows left over.
            const uint32_t rk = s->r[k];
            for (const uint32_t* rr = AT.begin(s->c[k]); rr != AT.end(s->c[k]); ++rr) {
                if (s->ri[*rr] >= i) {
                    gf2mat_xor(U, U, *rr, rk);
                    sched_push(*s, *rr, rk, 1);
                }
            }
        }

        // Dense rows of the second phase, by position - i.
        const uint32_t wRows = M - i;
        octmat W;
        if (!om_resize(&W, wRows, u)) return nullptr;
        std::vector<uint32_t> wrow(wRows);
        for (uint32_t q = 0; q < wRows; ++q) {
            // wrow maps a position to its row in W, so a pivot swap exchanges two indices and not
            // whole dense rows. It must be swapped together with s.r.
            wrow[q] = q;
            const uint32_t row = s->r[i + q];
            if (row < S || row >= S + H) gf2mat_fill(U, row, W.row(q));
        }
        octmat hdpc;
        if (!precode_matrix_make_HDPC(&hdpc, p, mode)) return nullptr;
        const auto& kern = raptor_oblas::active_kernels();
        for (uint32_t g = 0; g < H; ++g) {
            const uint32_t row = S + g;
            uint8_t* w = W.row(s->ri[row] - i);
            const uint8_t* h = hdpc.row(g);
            for (uint32_t q = i; q < L; ++q) {
                const uint32_t c = s->c[q];
                // Past column hdpcCols the HDPC block continues as an identity: row g has a single
                // 1 at hdpcCols + g.
                w[q - i] = c < hdpcCols ? h[c] : static_cast<uint8_t>(c == hdpcCols + g);
            }
            // Eliminates each settled column from the HDPC row with the reduced first-phase row.
            // Both W and the recorded operation use that reduced form, so this has to come before
            // those rows are restored.
            for (uint32_t k = 0; k < i; ++k) {
                const uint32_t c = s->c[k];
                const uint8_t e = c < hdpcCols ? h[c] : static_cast<uint8_t>(c == hdpcCols + g);
                if (!e) continue;
                kern.axpy_b32(w, U.row(s->r[k]), u, e);
                sched_push(*s, row, s->r[k], e);
            }
        }

        // Second phase: forward elimination on the inactive columns.
        for (uint32_t pcol = i; pcol < L; ++pcol) {
            const uint32_t ci = pcol - i;
            uint32_t q = pcol;
            while (q < M && W.row(wrow[q - i])[ci] == 0) ++q;
            // No remaining row has a nonzero entry in this column, so the equations do not
            // determine all symbols. The caller sees null and D has not been touched.
            if (q == M) return nullptr;
            swapRows(*s, pcol, q);
            std::swap(wrow[pcol - i], wrow[q - i]);
            uint8_t* prow = W.row(wrow[ci]);
            const uint8_t e = prow[ci];
            // Scales the pivot to 1 so that later factors can be used as they are. The recorded
            // operation has beta 0 and carries the inverse in j.
            if (e > 1) {
                const uint8_t inv = raptor_gf::gf_inv(e);
                kern.scal(prow, W.stride, inv);
                sched_push(*s, s->r[pcol], inv, 0);
            }
            for (uint32_t q2 = pcol + 1; q2 < M; ++q2) {
                uint8_t* r2 = W.row(wrow[q2 - i]);
                const uint8_t f = r2[ci];
                if (!f) continue;
                kern.axpy(r2, prow, W.stride, f);
                sched_push(*s, s->r[q2], s->r[pcol], f);
            }
        }

        // Restore the first-phase rows to their own equations.
        for (size_t k = s->mark_end; k-- > s->mark_begin;) s->ops.push_back(s->ops[k]);
        // Back-substitute the inactive columns.
        for (uint32_t pcol = L; pcol-- > i;) {
            // Columns are taken from last to first, so row rp has already lost all later columns
            // and holds the finished symbol when it is added to others.
            const uint32_t rp = s->r[pcol];
            const uint32_t c = s->c[pcol];
            // The first-phase rows are back to their original sparse equations, so AT lists
            // exactly those that need this symbol. Replaying their elimination backwards restored
            // them, since adding a row twice cancels. The second-phase rows take their factors
            // from W.
            for (const uint32_t* rr = AT.begin(c); rr != AT.end(c); ++rr)
                if (s->ri[*rr] < i) sched_push(*s, *rr, rp, 1);
            const uint32_t ci = pcol - i;
            for (uint32_t q = i; q < pcol; ++q) {
                const uint8_t f = W.row(wrow[q - i])[ci];
                if (f) sched_push(*s, s->r[q], rp, f);
            }
        }
        // Solve the first phase's lower triangle.
        for (size_t k = s->mark_begin; k < s->mark_end; ++k) s->ops.push_back(s->ops[k]);

        s->perm.resize(L);
        // The symbol of column c[k] is left in D row r[k]. Rows at positions L and above hold no
        // symbol.
        for (uint32_t k = 0; k < L; ++k) s->perm[s->c[k]] = s->r[k];
        return s;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

bool precode_matrix_intermediate1(const params& p, const spmat& A, octmat* D, HdpcMode mode,
                                  std::vector<uint32_t>* perm) {
    if (D->rows < A.rows) return false;
    std::unique_ptr<sched> s = precode_matrix_invert(p, A, mode);
    if (!s) return false;
    sched_apply(*s, D);
    *perm = s->perm;
    return true;
}

bool precode_encode_intermediate(const params& p, octmat* D, HdpcMode mode, std::vector<uint32_t>* perm) {
    if (D->rows < p.L) return false;
    // The mode takes the lowest bit, so the two modes of one K' never collide: K' = 10 gives 20
    // for Kit and 21 for Rfc.
    const uint32_t key = static_cast<uint32_t>(p.Kprime) * 2u + static_cast<uint32_t>(mode);
    std::shared_ptr<const sched> s;
    {
        vrl::LockGuard lock(gCacheMutex);
        auto it = gCache.find(key);
        if (it != gCache.end()) s = it->second;
    }
    if (!s) {
        try {
            spmat A = precode_matrix_gen(p, 0);
            std::shared_ptr<const sched> made = precode_matrix_invert(p, A, mode);
            if (!made) return false;
            // The solve ran without the lock, so two threads may both have made this schedule.
            // emplace keeps the one stored first and both callers use that one.
            vrl::LockGuard lock(gCacheMutex);
            if (gCache.size() >= kScheduleCacheLimit) gCache.clear();
            s = gCache.emplace(key, made).first->second;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    sched_apply(*s, D);
    *perm = s->perm;
    return true;
}

void precode_clear_schedule_cache() {
    vrl::LockGuard lock(gCacheMutex);
    gCache.clear();
}

void precode_matrix_fill_slot(const params& p, const octmat& C, const std::vector<uint32_t>& perm, uint32_t X,
                              uint8_t* out, size_t len) {
    uint32_t idxs[kMaxIdxs];
    const uint32_t n = params_get_idxs(X, p, idxs);
    const auto& kern = raptor_oblas::active_kernels();
    // The symbols are added to what out already holds, so the caller must zero it to get the plain
    // encoding symbol. perm must come from the solve that filled C.
    for (uint32_t k = 0; k < n; ++k) kern.addrow(out, C.row(perm[idxs[k]]), len);
}

bool precode_matrix_decode(const params& p, octmat* D, const std::vector<uint32_t>& repairEsi, const bitmask& received,
                           HdpcMode mode, const std::function<void(uint32_t, const uint8_t*)>& rebuilt) {
    try {
        std::vector<uint32_t> missing;
        for (uint32_t esi = 0; esi < p.K; ++esi)
            if (!bitmask_check(received, esi)) missing.push_back(esi);
        const uint32_t R = static_cast<uint32_t>(repairEsi.size());
        // With nothing missing, D stays as it is and rebuilt is not called.
        if (missing.empty()) return true;
        if (R < missing.size() || D->rows < p.L + R) return false;
        // The equations of the missing source symbols drop out (their rows
        // stay empty and zero); each repair symbol adds its own row.
        spmat A = precode_matrix_gen(p, R);
        const uint32_t firstLt = p.S + p.H;
        for (uint32_t esi : missing) spmat_clear_row(A, firstLt + esi);
        uint32_t idxs[kMaxIdxs];
        for (uint32_t n = 0; n < R; ++n) {
            // Repair indices continue after the padding up to K'. With K = 8 and K' = 10, repair
            // symbol 8 has X = 10. The padding rows X = 8 and 9 stay in A with zero right-hand
            // sides.
            const uint32_t X = repairEsi[n] + p.Kprime - p.K;
            const uint32_t cnt = params_get_idxs(X, p, idxs);
            A.idx[p.L + n].assign(idxs, idxs + cnt);
        }
        // The symbolic solve decides before any symbol row is touched.
        std::unique_ptr<sched> s = precode_matrix_invert(p, A, mode);
        if (!s) return false;
        sched_apply(*s, D);
        std::vector<uint8_t> sym(D->stride);
        for (uint32_t esi : missing) {
            std::fill(sym.begin(), sym.end(), 0);
            // Re-encodes the missing symbol from the solved block. The buffer is reused for the
            // next one, so rebuilt must not keep the pointer.
            precode_matrix_fill_slot(p, *D, s->perm, esi, sym.data(), sym.size());
            rebuilt(esi, sym.data());
        }
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

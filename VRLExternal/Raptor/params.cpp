/*
 * Derives the parameters of a block of K source symbols and turns an internal index X into the
 * list of intermediate symbols it combines. params_init must fill a params before gen_tuple or
 * params_get_idxs use it, because they take their moduli from its fields. params_get_idxs expands
 * what gen_tuple draws through rnd_get, so the same X and K always give the same list.
 */
#include "VRLExternal/Raptor/params.h"

#include <algorithm>

#include "VRLExternal/Raptor/RaptorTables.h"

namespace {

// Degree distribution thresholds f[1..30] of the tuple generator.
constexpr uint32_t kDegree[] = {0,      5243,    529531,  704294,  791675,  844104,  879057,  904023,
                                922747, 937311,  948962,  958494,  966438,  973160,  978921,  983914,
                                988283, 992138,  995565,  998631,  1001391, 1003887, 1006157, 1008229,
                                1010129, 1011876, 1013490, 1014983, 1016370, 1017662, 1048576};

bool isPrime(uint32_t n) {
    if (n < 2) return false;
    if (n < 4) return true;
    if (n % 2 == 0 || n % 3 == 0) return false;
    // The step alternates between 2 and 4, giving 5, 7, 11, 13, 17, which skips the multiples of 2
    // and 3 excluded above.
    for (uint32_t f = 5, step = 2; f * f <= n; f += step, step = 6 - step)
        if (n % f == 0) return false;
    return true;
}

}  // namespace

bool params_init(params* p, uint32_t K) {
    *p = params{};
    if (K == 0 || K > kMaxBlockSymbols) return false;
    using namespace raptor_tables;
    const uint16_t* row = std::lower_bound(K_padded, K_padded + kSystematicRows, K);
    const size_t idx = static_cast<size_t>(row - K_padded);
    p->K = static_cast<uint16_t>(K);
    p->Kprime = K_padded[idx];
    p->J = J_K_padded[idx];
    p->S = S_H_W[idx][0];
    p->H = S_H_W[idx][1];
    p->W = S_H_W[idx][2];
    p->L = static_cast<uint16_t>(p->Kprime + p->S + p->H);
    p->P = static_cast<uint16_t>(p->L - p->W);
    p->U = static_cast<uint16_t>(p->P - p->H);
    p->B = static_cast<uint16_t>(p->W - p->S);
    uint32_t p1 = p->P;
    while (!isPrime(p1)) ++p1;
    p->P1 = static_cast<uint16_t>(p1);
    return true;
}

uint32_t rnd_get(uint32_t y, uint32_t i, uint32_t m) {
    using namespace raptor_tables;
    const uint32_t x0 = (y + i) & 0xFFu;
    const uint32_t x1 = ((y >> 8) + i) & 0xFFu;
    const uint32_t x2 = ((y >> 16) + i) & 0xFFu;
    const uint32_t x3 = ((y >> 24) + i) & 0xFFu;
    return (V0[x0] ^ V1[x1] ^ V2[x2] ^ V3[x3]) % m;
}

rq_tuple gen_tuple(uint32_t X, const params& p) {
    uint32_t A = 53591u + 997u * p.J;
    // An odd factor makes the map from X to y one-to-one modulo 2^32.
    if (A % 2 == 0) ++A;
    const uint32_t B = 10267u * (p.J + 1u);
    const uint32_t y = B + X * A;  // modulo 2^32
    const uint32_t v = rnd_get(y, 0, 1u << 20);
    // v is below 2^20 = kDegree[30], which ends the search at 30 at the latest; v = 5243 is not
    // below kDegree[1], so it gives degree 2.
    uint32_t d = 1;
    while (v >= kDegree[d]) ++d;
    rq_tuple t{};
    t.d = std::min<uint32_t>(d, p.W - 2u);
    t.a = 1 + rnd_get(y, 1, p.W - 1u);
    t.b = rnd_get(y, 2, p.W);
    t.d1 = t.d < 4 ? 2 + rnd_get(X, 3, 2) : 2;
    t.a1 = 1 + rnd_get(X, 4, p.P1 - 1u);
    t.b1 = rnd_get(X, 5, p.P1);
    return t;
}

uint32_t params_get_idxs(uint32_t X, const params& p, uint32_t out[kMaxIdxs]) {
    const rq_tuple t = gen_tuple(X, p);
    uint32_t n = 0;
    uint32_t b = t.b;
    out[n++] = b;
    for (uint32_t j = 1; j < t.d; ++j) {
        b = (b + t.a) % p.W;
        out[n++] = b;
    }
    // P1 is prime and a1 lies in 1 to P1 - 1, so stepping reaches every residue and must meet one
    // below P. With P = 10, P1 = 11 and a1 = 3, a start of 10 moves to 2.
    uint32_t b1 = t.b1;
    while (b1 >= p.P) b1 = (b1 + t.a1) % p.P1;
    out[n++] = p.W + b1;
    for (uint32_t j = 1; j < t.d1; ++j) {
        b1 = (b1 + t.a1) % p.P1;
        while (b1 >= p.P) b1 = (b1 + t.a1) % p.P1;
        out[n++] = p.W + b1;
    }
    return n;
}

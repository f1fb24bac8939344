#include "VRLExternal/Raptor/gf256.h"

#include "VRLExternal/Raptor/RaptorTables.h"

namespace raptor_gf {
namespace {

constexpr uint8_t slowMul(unsigned a, unsigned b) {
    unsigned r = 0;
    while (b) {
        if (b & 1u) r ^= a;
        a <<= 1;
        if (a & 0x100u) a ^= kPolynomial;
        b >>= 1;
    }
    return static_cast<uint8_t>(r);
}

constexpr GfTables makeTables() {
    GfTables t{};
    for (unsigned c = 0; c < 256; ++c) {
        for (unsigned x = 0; x < 16; ++x) {
            t.lo[c][x] = slowMul(c, x);
            t.hi[c][x] = slowMul(c, x << 4);
        }
    }
    // Inverses from the exponent walk: alpha^k * alpha^(255-k) = 1.
    unsigned pow[255] = {};
    unsigned x = 1;
    for (unsigned k = 0; k < 255; ++k) {
        pow[k] = x;
        x = slowMul(x, 2);
    }
    for (unsigned k = 0; k < 255; ++k) t.inv[pow[k]] = static_cast<uint8_t>(pow[(255 - k) % 255]);
    return t;
}

}  // namespace

extern constexpr GfTables kGfTables = makeTables();

uint8_t gf_alpha_pow(uint32_t e) { return raptor_tables::OCT_EXP[e % 255]; }

}  // namespace raptor_gf

#pragma once
// Arithmetic in GF(2^8) with the polynomial x^8 + x^4 + x^3 + x^2 + 1 (0x11D)
// and alpha = 2, the field of RaptorQ. A product c * b is the XOR of two
// 16-entry nibble lookups, the form the vector kernels use with a byte shuffle.

#include <cstdint>

namespace raptor_gf {

constexpr unsigned kPolynomial = 0x11D;

struct GfTables {
    // lo[c][x] = c * x and hi[c][x] = c * (16 * x), x = 0..15.
    alignas(32) uint8_t lo[256][16];
    alignas(32) uint8_t hi[256][16];
    // Multiplicative inverse; entry 0 is 0.
    uint8_t inv[256];
};

// Built at compile time from the polynomial.
extern const GfTables kGfTables;

inline const auto& OCT_MUL_LO = kGfTables.lo;
inline const auto& OCT_MUL_HI = kGfTables.hi;
inline const auto& OCT_INV = kGfTables.inv;

inline uint8_t gf_mult(uint8_t c, uint8_t b) {
    return static_cast<uint8_t>(kGfTables.lo[c][b & 0x0F] ^ kGfTables.hi[c][b >> 4]);
}

inline uint8_t gf_inv(uint8_t x) { return kGfTables.inv[x]; }

// alpha^e for any exponent.
uint8_t gf_alpha_pow(uint32_t e);

}  // namespace raptor_gf

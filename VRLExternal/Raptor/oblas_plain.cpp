// The portable kernel set: table lookups one byte at a time, and XOR of
// 64-bit words.
#include <cstring>

#include "VRLExternal/Raptor/gf256.h"
#include "VRLExternal/Raptor/oblas.h"

namespace raptor_oblas {
namespace {

// memcpy makes the 8-byte steps valid for any alignment and free of aliasing trouble. XOR carries
// nothing between bytes, so byte order does not matter.
void addrowPlain(uint8_t* dst, const uint8_t* src, size_t len) {
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t a, b;
        std::memcpy(&a, dst + i, 8);
        std::memcpy(&b, src + i, 8);
        a ^= b;
        std::memcpy(dst + i, &a, 8);
    }
    for (; i < len; ++i) dst[i] ^= src[i];
}

void axpyPlain(uint8_t* dst, const uint8_t* src, size_t len, uint8_t beta) {
    if (beta == 0) return;
    if (beta == 1) {
        addrowPlain(dst, src, len);
        return;
    }
    const uint8_t* lo = raptor_gf::OCT_MUL_LO[beta];
    const uint8_t* hi = raptor_gf::OCT_MUL_HI[beta];
    // A byte 0xA7 becomes lo[7] ^ hi[10]: the products of its two nibbles, added in the field.
    for (size_t i = 0; i < len; ++i) dst[i] ^= static_cast<uint8_t>(lo[src[i] & 0x0F] ^ hi[src[i] >> 4]);
}

void scalPlain(uint8_t* row, size_t len, uint8_t beta) {
    // Factor 0 does not clear the row; a caller who wants zeros needs ozero.
    if (beta < 2) return;
    const uint8_t* lo = raptor_gf::OCT_MUL_LO[beta];
    const uint8_t* hi = raptor_gf::OCT_MUL_HI[beta];
    for (size_t i = 0; i < len; ++i) row[i] = static_cast<uint8_t>(lo[row[i] & 0x0F] ^ hi[row[i] >> 4]);
}

void axpyB32Plain(uint8_t* dst, const uint32_t* bits, size_t cols, uint8_t beta) {
    const size_t words = (cols + 31) / 32;
    for (size_t w = 0; w < words; ++w) {
        uint32_t word = bits[w];
        // Drops bits past the last column. With cols 40 the second word is cut to its low 8 bits.
        // When cols is a multiple of 32 the mask would come out as 0 and lose the whole word,
        // hence the second test.
        if (w == words - 1 && cols % 32) word &= (1u << (cols % 32)) - 1u;
        while (word) {
            // The count of trailing zeros is undefined for 0, which the loop condition rules out.
            // Clearing the lowest set bit afterwards makes the loop run once per set bit.
            const unsigned k = static_cast<unsigned>(__builtin_ctz(word));
            dst[w * 32 + k] ^= beta;
            word &= word - 1u;
        }
    }
}

const Kernels kPlain{KernelSet::Plain, "plain", addrowPlain, axpyPlain, scalPlain, axpyB32Plain};

}  // namespace

const Kernels& plain_kernels() { return kPlain; }

}  // namespace raptor_oblas

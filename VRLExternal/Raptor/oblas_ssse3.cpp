// The 16-byte kernel set: nibble products through the SSSE3 byte shuffle.
// Compiled for baseline x86-64; only these functions use SSSE3, and they run
// only after the processor check.
#include <immintrin.h>

#include "VRLExternal/Raptor/gf256.h"
#include "VRLExternal/Raptor/oblas.h"

// Limits SSSE3 code to the functions marked with it; a function that uses the byte shuffle without
// the mark would not compile in a baseline build.
#define VRL_SSSE3 __attribute__((target("ssse3")))

namespace raptor_oblas {
namespace {

// Goes through 64-byte, 16-byte and single-byte steps with one running index. For len 100 that is
// one turn of 64, two of 16 and 4 single bytes.
VRL_SSSE3 void addrowSsse3(uint8_t* dst, const uint8_t* src, size_t len) {
    size_t i = 0;
    for (; i + 64 <= len; i += 64) {
        __m128i d0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
        __m128i d1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i + 16));
        __m128i d2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i + 32));
        __m128i d3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i + 48));
        d0 = _mm_xor_si128(d0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
        d1 = _mm_xor_si128(d1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 16)));
        d2 = _mm_xor_si128(d2, _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 32)));
        d3 = _mm_xor_si128(d3, _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 48)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), d0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 16), d1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 32), d2);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 48), d3);
    }
    for (; i + 16 <= len; i += 16) {
        __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
        d = _mm_xor_si128(d, _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), d);
    }
    for (; i < len; ++i) dst[i] ^= src[i];
}

// Multiplies 16 bytes by the constant whose tables are in lo and hi. Each byte splits into
// nibbles, each nibble indexes its table, and the XOR of both entries is the product, since field
// multiplication distributes over XOR.
VRL_SSSE3 inline __m128i mul16(__m128i s, __m128i lo, __m128i hi, __m128i mask) {
    const __m128i l = _mm_and_si128(s, mask);
    // The 64-bit shift drags bits across byte borders; the mask clears them and keeps each index
    // between 0 and 15, the range the 16-entry lookup needs.
    const __m128i h = _mm_and_si128(_mm_srli_epi64(s, 4), mask);
    return _mm_xor_si128(_mm_shuffle_epi8(lo, l), _mm_shuffle_epi8(hi, h));
}

VRL_SSSE3 void axpySsse3(uint8_t* dst, const uint8_t* src, size_t len, uint8_t beta) {
    if (beta == 0) return;
    // The product by 1 is the source itself, so plain XOR gives the same bytes without lookups.
    if (beta == 1) {
        addrowSsse3(dst, src, len);
        return;
    }
    // These are aligned loads, which fault on an address that is not a multiple of 16, so the
    // table rows must keep that alignment. Row data uses unaligned loads instead.
    const __m128i lo = _mm_load_si128(reinterpret_cast<const __m128i*>(raptor_gf::OCT_MUL_LO[beta]));
    const __m128i hi = _mm_load_si128(reinterpret_cast<const __m128i*>(raptor_gf::OCT_MUL_HI[beta]));
    const __m128i mask = _mm_set1_epi8(0x0F);
    size_t i = 0;
    for (; i + 32 <= len; i += 32) {
        const __m128i s0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        const __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 16));
        __m128i d0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
        __m128i d1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i + 16));
        d0 = _mm_xor_si128(d0, mul16(s0, lo, hi, mask));
        d1 = _mm_xor_si128(d1, mul16(s1, lo, hi, mask));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), d0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 16), d1);
    }
    // Runs at most once, because the loop above leaves fewer than 32 bytes.
    for (; i + 16 <= len; i += 16) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_xor_si128(d, mul16(s, lo, hi, mask)));
    }
    // Takes the last 15 bytes at most; gf_mult must give the same products as the tables.
    for (; i < len; ++i) dst[i] ^= raptor_gf::gf_mult(beta, src[i]);
}

VRL_SSSE3 void scalSsse3(uint8_t* row, size_t len, uint8_t beta) {
    if (beta < 2) return;
    const __m128i lo = _mm_load_si128(reinterpret_cast<const __m128i*>(raptor_gf::OCT_MUL_LO[beta]));
    const __m128i hi = _mm_load_si128(reinterpret_cast<const __m128i*>(raptor_gf::OCT_MUL_HI[beta]));
    const __m128i mask = _mm_set1_epi8(0x0F);
    size_t i = 0;
    // Working in place is fine here: each block is read in full before it is written, and no block
    // depends on another.
    for (; i + 16 <= len; i += 16) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), mul16(s, lo, hi, mask));
    }
    for (; i < len; ++i) row[i] = raptor_gf::gf_mult(beta, row[i]);
}

// One bit drives one byte, so a 32-bit word needs two registers: spreadLo serves columns 0 to 15
// of the group, spreadHi columns 16 to 31.
VRL_SSSE3 void axpyB32Ssse3(uint8_t* dst, const uint32_t* bits, size_t cols, uint8_t beta) {
    // Repeats the values 1 to 128 for each group of eight bytes; -128 is 0x80 as a signed char.
    // The arguments run from the highest byte down, so byte 0 tests bit 0.
    const __m128i bitMask = _mm_set_epi8(-128, 64, 32, 16, 8, 4, 2, 1, -128, 64, 32, 16, 8, 4, 2, 1);
    const __m128i spreadLo = _mm_set_epi8(1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i spreadHi = _mm_set_epi8(3, 3, 3, 3, 3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2);
    const __m128i b = _mm_set1_epi8(static_cast<char>(beta));
    size_t k = 0;
    for (; k + 32 <= cols; k += 32) {
        const uint32_t word = bits[k / 32];
        // A word without set bits would change nothing, so the reads and writes of 32 destination
        // bytes are saved on sparse rows.
        if (!word) continue;
        const __m128i w = _mm_set1_epi32(static_cast<int>(word));
        const __m128i m0 = _mm_cmpeq_epi8(_mm_and_si128(_mm_shuffle_epi8(w, spreadLo), bitMask), bitMask);
        // Example: bit 17 is value 2 in word byte 2. spreadHi puts that byte at position 1 of m1,
        // where bitMask is also 2, so the byte becomes 0xFF and dst[k + 17] receives beta.
        const __m128i m1 = _mm_cmpeq_epi8(_mm_and_si128(_mm_shuffle_epi8(w, spreadHi), bitMask), bitMask);
        __m128i d0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + k));
        __m128i d1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + k + 16));
        d0 = _mm_xor_si128(d0, _mm_and_si128(m0, b));
        d1 = _mm_xor_si128(d1, _mm_and_si128(m1, b));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k), d0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k + 16), d1);
    }
    // The remaining cols % 32 columns go one at a time, which keeps writes inside cols and ignores
    // higher bits of the last word.
    for (; k < cols; ++k)
        if ((bits[k / 32] >> (k % 32)) & 1u) dst[k] ^= beta;
}

// Initialised by position: the functions must stay in the member order of Kernels. addrow and scal
// have different signatures, but a mixed-up set number or name would go unnoticed.
const Kernels kSsse3{KernelSet::Ssse3, "ssse3", addrowSsse3, axpySsse3, scalSsse3, axpyB32Ssse3};

}  // namespace

const Kernels& ssse3_kernels() { return kSsse3; }

}  // namespace raptor_oblas

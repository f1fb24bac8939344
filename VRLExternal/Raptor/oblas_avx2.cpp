// The 32-byte kernel set: nibble products through the AVX2 byte shuffle.
// Compiled for baseline x86-64; only these functions use AVX2, and they run
// only after the processor check.
#include <immintrin.h>

#include "VRLExternal/Raptor/gf256.h"
#include "VRLExternal/Raptor/oblas.h"

// Each helper carries the attribute as well as the kernels: a compiler inlines an intrinsic only
// into a function whose own target includes that instruction set.
#define VRL_AVX2 __attribute__((target("avx2")))

namespace raptor_oblas {
namespace {

// Unaligned loads and stores let callers pass any address; matrix rows happen to start on 32
// bytes, but the kernels do not require it.
VRL_AVX2 inline __m256i load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
VRL_AVX2 inline void store(uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// Works in falling step sizes, each loop going on from the i the last one left. For len 200 the
// first loop covers 128 bytes, the second two vectors (64), and the byte loop the remaining 8.
VRL_AVX2 void addrowAvx2(uint8_t* dst, const uint8_t* src, size_t len) {
    size_t i = 0;
    for (; i + 128 <= len; i += 128) {
        const __m256i d0 = _mm256_xor_si256(load(dst + i), load(src + i));
        const __m256i d1 = _mm256_xor_si256(load(dst + i + 32), load(src + i + 32));
        const __m256i d2 = _mm256_xor_si256(load(dst + i + 64), load(src + i + 64));
        const __m256i d3 = _mm256_xor_si256(load(dst + i + 96), load(src + i + 96));
        store(dst + i, d0);
        store(dst + i + 32, d1);
        store(dst + i + 64, d2);
        store(dst + i + 96, d3);
    }
    for (; i + 32 <= len; i += 32) store(dst + i, _mm256_xor_si256(load(dst + i), load(src + i)));
    for (; i < len; ++i) dst[i] ^= src[i];
}

// Multiplying by a constant distributes over XOR, so each product is that of the low nibble XOR
// that of the high nibble. A source byte 0xA7 takes entry 7 of lo and entry 10 of hi.
VRL_AVX2 inline __m256i mul32(__m256i s, __m256i lo, __m256i hi, __m256i mask) {
    const __m256i l = _mm256_and_si256(s, mask);
    // There is no shift on single bytes, so 64-bit lanes are shifted and bits of the neighbouring
    // byte slide in. The mask removes them; without it an index with its top bit set would make
    // the shuffle return 0.
    const __m256i h = _mm256_and_si256(_mm256_srli_epi64(s, 4), mask);
    return _mm256_xor_si256(_mm256_shuffle_epi8(lo, l), _mm256_shuffle_epi8(hi, h));
}

// The byte shuffle looks up within each 128-bit half separately, so both halves need their own
// copy of the 16 entries. The aligned load requires table rows that start on 16 bytes.
VRL_AVX2 inline __m256i table(const uint8_t* row16) {
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(row16)));
}

VRL_AVX2 void axpyAvx2(uint8_t* dst, const uint8_t* src, size_t len, uint8_t beta) {
    if (beta == 0) return;
    if (beta == 1) {
        addrowAvx2(dst, src, len);
        return;
    }
    const __m256i lo = table(raptor_gf::OCT_MUL_LO[beta]);
    const __m256i hi = table(raptor_gf::OCT_MUL_HI[beta]);
    const __m256i mask = _mm256_set1_epi8(0x0F);
    size_t i = 0;
    for (; i + 128 <= len; i += 128) {
        const __m256i p0 = mul32(load(src + i), lo, hi, mask);
        const __m256i p1 = mul32(load(src + i + 32), lo, hi, mask);
        const __m256i p2 = mul32(load(src + i + 64), lo, hi, mask);
        const __m256i p3 = mul32(load(src + i + 96), lo, hi, mask);
        store(dst + i, _mm256_xor_si256(load(dst + i), p0));
        store(dst + i + 32, _mm256_xor_si256(load(dst + i + 32), p1));
        store(dst + i + 64, _mm256_xor_si256(load(dst + i + 64), p2));
        store(dst + i + 96, _mm256_xor_si256(load(dst + i + 96), p3));
    }
    for (; i + 32 <= len; i += 32) store(dst + i, _mm256_xor_si256(load(dst + i), mul32(load(src + i), lo, hi, mask)));
    // At most 31 bytes reach this loop. gf_mult has to agree with the nibble tables, or a result
    // would depend on a byte's position in the row.
    for (; i < len; ++i) dst[i] ^= raptor_gf::gf_mult(beta, src[i]);
}

VRL_AVX2 void scalAvx2(uint8_t* row, size_t len, uint8_t beta) {
    if (beta < 2) return;
    const __m256i lo = table(raptor_gf::OCT_MUL_LO[beta]);
    const __m256i hi = table(raptor_gf::OCT_MUL_HI[beta]);
    const __m256i mask = _mm256_set1_epi8(0x0F);
    size_t i = 0;
    for (; i + 32 <= len; i += 32) store(row + i, mul32(load(row + i), lo, hi, mask));
    for (; i < len; ++i) row[i] = raptor_gf::gf_mult(beta, row[i]);
}

// Turns 32 bits into 32 byte masks at a time: copy the word everywhere, give each output byte the
// word byte holding its bit, then test that one bit. Bit 9 lies in word byte 1 with value 2, which
// is what output byte 9 tests.
VRL_AVX2 void axpyB32Avx2(uint8_t* dst, const uint32_t* bits, size_t cols, uint8_t beta) {
    const __m256i bitMask = _mm256_set_epi8(-128, 64, 32, 16, 8, 4, 2, 1, -128, 64, 32, 16, 8, 4, 2, 1,
                                            -128, 64, 32, 16, 8, 4, 2, 1, -128, 64, 32, 16, 8, 4, 2, 1);
    // Arguments run from the highest byte down. The upper half can name bytes 2 and 3 because the
    // broadcast below puts the whole word in both halves.
    const __m256i spread = _mm256_set_epi8(3, 3, 3, 3, 3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2,
                                           1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i b = _mm256_set1_epi8(static_cast<char>(beta));
    size_t k = 0;
    for (; k + 32 <= cols; k += 32) {
        const uint32_t word = bits[k / 32];
        if (!word) continue;
        const __m256i w = _mm256_set1_epi32(static_cast<int>(word));
        // Comparing with the mask itself, not with zero, gives 0xFF exactly where the bit is set,
        // so the AND with b leaves beta there and 0 elsewhere.
        const __m256i m = _mm256_cmpeq_epi8(_mm256_and_si256(_mm256_shuffle_epi8(w, spread), bitMask), bitMask);
        store(dst + k, _mm256_xor_si256(load(dst + k), _mm256_and_si256(m, b)));
    }
    // Handles the last cols % 32 columns bit by bit, so bits beyond cols in the last word have no
    // effect.
    for (; k < cols; ++k)
        if ((bits[k / 32] >> (k % 32)) & 1u) dst[k] ^= beta;
}

const Kernels kAvx2{KernelSet::Avx2, "avx2", addrowAvx2, axpyAvx2, scalAvx2, axpyB32Avx2};

}  // namespace

const Kernels& avx2_kernels() { return kAvx2; }

}  // namespace raptor_oblas

#pragma once
// Row kernels over GF(256) in three sets: plain C++ (table lookups), SSSE3
// (16-byte shuffles) and AVX2 (32-byte shuffles). All three give identical
// bytes. The process picks the fastest set the processor has once, on first
// use; tests and benchmarks may ask for a particular set by its table.
//
// Every kernel takes a byte count of any size; the octet matrices pad their
// rows to kOctmatAlign bytes so that the vector loops need no scalar tail.

#include <cstddef>
#include <cstdint>

namespace raptor_oblas {

enum class KernelSet : int {
    Plain = -1,  // table lookups, any x86-64
    Ssse3 = 0,   // 16-byte byte shuffles
    Avx2 = 1,    // 32-byte byte shuffles
};

struct Kernels {
    KernelSet set;
    const char* name;
    // dst ^= src
    void (*addrow)(uint8_t* dst, const uint8_t* src, size_t len);
    // dst ^= beta * src; beta 0 does nothing, beta 1 is addrow
    void (*axpy)(uint8_t* dst, const uint8_t* src, size_t len, uint8_t beta);
    // row *= beta; beta 0 and 1 leave the row unchanged
    void (*scal)(uint8_t* row, size_t len, uint8_t beta);
    // dst[k] ^= beta for every set bit k < cols of the bit row (bit k is bit
    // k % 32 of word k / 32)
    void (*axpy_b32)(uint8_t* dst, const uint32_t* bits, size_t cols, uint8_t beta);
};

// Whether this processor (and its operating system, for the wide registers)
// can run the set.
bool cpu_supports(KernelSet set);

// The table of a set; null when the processor cannot run it.
const Kernels* kernels_for(KernelSet set);

// The process-wide choice. The first call detects the best set, under
// std::call_once; later calls return the same table.
const Kernels& active_kernels();

// Forces a set (tests and the self-tests). Row strides do not depend on the
// set, so switching while matrices exist is safe. False when the processor
// cannot run it; the choice is then unchanged.
bool force_kernels(KernelSet set);

// Row stride and storage alignment of octet matrices under every set.
constexpr size_t kOctmatAlign = 32;

inline size_t oblas_stride(size_t cols) { return (cols + kOctmatAlign - 1) / kOctmatAlign * kOctmatAlign; }

// Per-set tables, defined in one file per set.
const Kernels& plain_kernels();
const Kernels& ssse3_kernels();
const Kernels& avx2_kernels();

}  // namespace raptor_oblas

// Switches the kernel set by its number (1 AVX2, 0 SSSE3, -1 plain) and
// prints the choice to standard output; any other number prints a warning
// and changes nothing. False when the set cannot run on this processor.
bool oblas_init(int mode);

#pragma once
// Dense bit matrices over GF(2): bit j of a row is bit j % 32 of word j / 32.

#include <cstdint>
#include <cstdio>
#include <vector>

struct gf2mat {
    uint32_t rows = 0;
    uint32_t cols = 0;
    uint32_t words = 0;  // per row
    std::vector<uint32_t> bits;

    uint32_t* row(uint32_t i) { return bits.data() + static_cast<size_t>(i) * words; }
    const uint32_t* row(uint32_t i) const { return bits.data() + static_cast<size_t>(i) * words; }
};

// Zero-filled; throws std::bad_alloc like any container when memory is short.
gf2mat gf2mat_new(uint32_t rows, uint32_t cols);
int gf2mat_get(const gf2mat& m, uint32_t i, uint32_t j);
void gf2mat_set(gf2mat& m, uint32_t i, uint32_t j, uint32_t v);
void gf2mat_xor(gf2mat& m, const gf2mat& m2, uint32_t i, uint32_t j);
void gf2mat_and(gf2mat& m, const gf2mat& m2, uint32_t i, uint32_t j);
// bytes[k] ^= beta for every set bit k of row i.
void gf2mat_axpy(const gf2mat& m, uint32_t i, uint8_t* bytes, uint8_t beta);
// bytes[k] = 1 for every set bit k of row i.
void gf2mat_fill(const gf2mat& m, uint32_t i, uint8_t* bytes);
// Set bits of row i in columns [start, end); 0 for a bad range.
uint32_t gf2mat_nnz(const gf2mat& m, uint32_t i, int64_t start, int64_t end);
void gf2mat_swaprow(gf2mat& m, uint32_t i, uint32_t j);
void gf2mat_swapcol(gf2mat& m, uint32_t a, uint32_t b);
void gf2mat_zero(gf2mat& m, uint32_t i);
void gf2mat_print(const gf2mat& m, FILE* f);

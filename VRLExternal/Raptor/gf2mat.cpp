#include "VRLExternal/Raptor/gf2mat.h"

#include <algorithm>

gf2mat gf2mat_new(uint32_t rows, uint32_t cols) {
    gf2mat m;
    m.rows = rows;
    m.cols = cols;
    m.words = (cols + 31) / 32;
    m.bits.assign(static_cast<size_t>(rows) * m.words, 0u);
    return m;
}

int gf2mat_get(const gf2mat& m, uint32_t i, uint32_t j) {
    if (i >= m.rows || j >= m.cols) return 0;
    return static_cast<int>((m.row(i)[j / 32] >> (j % 32)) & 1u);
}

void gf2mat_set(gf2mat& m, uint32_t i, uint32_t j, uint32_t v) {
    if (i >= m.rows || j >= m.cols) return;
    const uint32_t bit = 1u << (j % 32);
    if (v & 0xFFu)
        m.row(i)[j / 32] |= bit;
    else
        m.row(i)[j / 32] &= ~bit;
}

void gf2mat_xor(gf2mat& m, const gf2mat& m2, uint32_t i, uint32_t j) {
    uint32_t* a = m.row(i);
    const uint32_t* b = m2.row(j);
    for (uint32_t w = 0; w < m.words; ++w) a[w] ^= b[w];
}

void gf2mat_and(gf2mat& m, const gf2mat& m2, uint32_t i, uint32_t j) {
    uint32_t* a = m.row(i);
    const uint32_t* b = m2.row(j);
    for (uint32_t w = 0; w < m.words; ++w) a[w] &= b[w];
}

void gf2mat_axpy(const gf2mat& m, uint32_t i, uint8_t* bytes, uint8_t beta) {
    const uint32_t* r = m.row(i);
    for (uint32_t w = 0; w < m.words; ++w) {
        uint32_t word = r[w];
        while (word) {
            bytes[w * 32 + static_cast<uint32_t>(__builtin_ctz(word))] ^= beta;
            word &= word - 1u;
        }
    }
}

void gf2mat_fill(const gf2mat& m, uint32_t i, uint8_t* bytes) {
    const uint32_t* r = m.row(i);
    for (uint32_t w = 0; w < m.words; ++w) {
        uint32_t word = r[w];
        while (word) {
            bytes[w * 32 + static_cast<uint32_t>(__builtin_ctz(word))] = 1;
            word &= word - 1u;
        }
    }
}

uint32_t gf2mat_nnz(const gf2mat& m, uint32_t i, int64_t start, int64_t end) {
    if (end < start || start < 0 || i >= m.rows || end > static_cast<int64_t>(m.cols)) return 0;
    uint32_t n = 0;
    for (int64_t j = start; j < end; ++j) n += static_cast<uint32_t>(gf2mat_get(m, i, static_cast<uint32_t>(j)));
    return n;
}

void gf2mat_swaprow(gf2mat& m, uint32_t i, uint32_t j) {
    if (i == j) return;
    std::swap_ranges(m.row(i), m.row(i) + m.words, m.row(j));
}

void gf2mat_swapcol(gf2mat& m, uint32_t a, uint32_t b) {
    if (a == b) return;
    for (uint32_t r = 0; r < m.rows; ++r) {
        const int va = gf2mat_get(m, r, a);
        const int vb = gf2mat_get(m, r, b);
        gf2mat_set(m, r, a, static_cast<uint32_t>(vb));
        gf2mat_set(m, r, b, static_cast<uint32_t>(va));
    }
}

void gf2mat_zero(gf2mat& m, uint32_t i) { std::fill(m.row(i), m.row(i) + m.words, 0u); }

void gf2mat_print(const gf2mat& m, FILE* f) {
    std::fprintf(f, "gf2 [%ux%u]\n", m.rows, m.cols);
    std::fprintf(f, "|     ");
    for (uint32_t j = 0; j < m.cols; ++j) std::fprintf(f, "| %03u ", j);
    std::fprintf(f, "|\n");
    for (uint32_t i = 0; i < m.rows; ++i) {
        std::fprintf(f, "| %03u | %3d ", i, m.cols ? gf2mat_get(m, i, 0) : 0);
        for (uint32_t j = 1; j < m.cols; ++j) std::fprintf(f, "| %3d ", gf2mat_get(m, i, j));
        std::fprintf(f, "|\n");
    }
}

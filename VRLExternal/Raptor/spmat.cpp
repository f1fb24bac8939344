/*
 * Keeps a binary matrix as one column list per row, appended to without sorting or checks for
 * duplicates.
 */
#include "VRLExternal/Raptor/spmat.h"

#include <cstddef>

namespace {
constexpr size_t kFirstRowCapacity = 10;
}

spmat spmat_new(uint32_t rows, uint32_t cols) {
    spmat m;
    m.rows = rows;
    m.cols = cols;
    m.idx.resize(rows);
    for (auto& r : m.idx) r.reserve(kFirstRowCapacity);
    return m;
}

void spmat_push(spmat& m, uint32_t row, uint32_t col) { m.idx[row].push_back(col); }

void spmat_clear_row(spmat& m, uint32_t row) { m.idx[row].clear(); }

spmat spmat_transpose(const spmat& m) {
    spmat t;
    t.rows = m.cols;
    t.cols = m.rows;
    t.idx.resize(m.cols);
    // Rows are visited in ascending order, so each list of the transpose comes out sorted even
    // when the source lists are not.
    for (uint32_t r = 0; r < m.rows; ++r)
        for (uint32_t c : m.idx[r]) t.idx[c].push_back(r);
    return t;
}

uint32_t spmat_nnz(const spmat& m, uint32_t row, uint32_t lo, uint32_t hi) {
    uint32_t n = 0;
    for (uint32_t c : m.idx[row]) n += (c >= lo && c < hi);
    return n;
}

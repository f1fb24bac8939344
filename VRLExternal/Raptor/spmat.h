#pragma once
// Sparse binary matrix: per row, the column indices that hold a 1.

#include <cstdint>
#include <vector>

struct spmat {
    uint32_t rows = 0;
    uint32_t cols = 0;
    std::vector<std::vector<uint32_t>> idx;
};

spmat spmat_new(uint32_t rows, uint32_t cols);
void spmat_push(spmat& m, uint32_t row, uint32_t col);
void spmat_clear_row(spmat& m, uint32_t row);
// Per column, the rows that hold it.
spmat spmat_transpose(const spmat& m);
// Columns c of the row with lo <= c < hi.
uint32_t spmat_nnz(const spmat& m, uint32_t row, uint32_t lo, uint32_t hi);

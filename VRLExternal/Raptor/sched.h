#pragma once
// The result of one solve: the row operations that turn a right-hand side
// into the intermediate symbols, and where each intermediate symbol ends up.

#include <cstdint>
#include <vector>

#include "VRLExternal/Raptor/octmat.h"

struct sched_op {
    uint32_t i;    // target row
    uint32_t j;    // source row, or the factor when beta is 0
    uint8_t beta;  // row i += beta * row j; 0: row i *= j
};

struct sched {
    std::vector<uint32_t> c, r;    // position -> column, position -> row
    std::vector<uint32_t> ci, ri;  // inverses
    std::vector<sched_op> ops;
    uint32_t i = 0;  // rows settled in the first phase
    uint32_t u = 0;  // inactivated columns
    size_t mark_begin = 0, mark_end = 0;  // the first phase's eliminations in ops
    // perm[x] = the row of D that holds intermediate symbol x after apply.
    std::vector<uint32_t> perm;
};

void sched_init(sched& s, uint32_t rows, uint32_t cols);
inline void sched_push(sched& s, uint32_t i, uint32_t j, uint8_t beta) { s.ops.push_back({i, j, beta}); }
// Applies every operation to the rows of D, in order.
void sched_apply(const sched& s, octmat* D);

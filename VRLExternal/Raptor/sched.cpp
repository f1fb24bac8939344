/*
 * Sets up the row and column orders of a solve as identities and replays its recorded operations
 * on real symbol rows.
 */
#include "VRLExternal/Raptor/sched.h"

#include <numeric>

void sched_init(sched& s, uint32_t rows, uint32_t cols) {
    s.c.resize(cols);
    s.ci.resize(cols);
    s.r.resize(rows);
    s.ri.resize(rows);
    std::iota(s.c.begin(), s.c.end(), 0u);
    std::iota(s.ci.begin(), s.ci.end(), 0u);
    std::iota(s.r.begin(), s.r.end(), 0u);
    std::iota(s.ri.begin(), s.ri.end(), 0u);
    s.ops.clear();
    s.ops.reserve(cols);
}

void sched_apply(const sched& s, octmat* D) {
    const auto& k = raptor_oblas::active_kernels();
    const size_t len = D->stride;
    for (const sched_op& op : s.ops) {
        // A beta of 0 marks scaling by the factor in j; for a beta of 1 a plain XOR replaces the
        // multiplication.
        if (op.beta == 0)
            k.scal(D->row(op.i), len, static_cast<uint8_t>(op.j));
        else if (op.beta == 1)
            k.addrow(D->row(op.i), D->row(op.j), len);
        else
            k.axpy(D->row(op.i), D->row(op.j), len, op.beta);
    }
}

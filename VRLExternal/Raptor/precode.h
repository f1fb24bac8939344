#pragma once
// The constraint (precode) matrix of a block and the inactivation solve that
// turns known symbols into the block's L intermediate symbols.
//
// The kit builds its HDPC rows with its own matrix G (G[i][j] = alpha^(i+j)
// for i + j >= K' + S, else 0) where RFC 6330 uses GAMMA; peers of the kit
// rely on G. HdpcMode::Rfc exists only so tests can compare symbols with an
// independent RFC 6330 implementation.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "VRLExternal/Raptor/bitmask.h"
#include "VRLExternal/Raptor/octmat.h"
#include "VRLExternal/Raptor/params.h"
#include "VRLExternal/Raptor/sched.h"
#include "VRLExternal/Raptor/spmat.h"

enum class HdpcMode : uint8_t { Kit = 0, Rfc = 1 };

// L + extra rows and L columns: LDPC rows, empty HDPC rows (built densely in
// the solve), the LT rows of X = 0..K'-1, then extra empty rows.
spmat precode_matrix_gen(const params& p, uint32_t extra);

// The H x (K' + S) HDPC block. False when storage cannot be had.
bool precode_matrix_make_HDPC(octmat* out, const params& p, HdpcMode mode);

// The solve. Null when the matrix is not solvable (or memory ran out).
std::unique_ptr<sched> precode_matrix_invert(const params& p, const spmat& A, HdpcMode mode);

// Solves A and applies the schedule to D (one row per row of A, the
// right-hand side). perm receives, per intermediate symbol, its row of D.
bool precode_matrix_intermediate1(const params& p, const spmat& A, octmat* D, HdpcMode mode,
                                  std::vector<uint32_t>* perm);

// The encoder's solve: A has no extra rows, so its schedule depends only on
// K' and the mode and is kept process-wide (bounded) after the first use.
bool precode_encode_intermediate(const params& p, octmat* D, HdpcMode mode, std::vector<uint32_t>* perm);

// out ^= the intermediate symbols (rows perm[x] of C) listed for index X;
// len bytes of each.
void precode_matrix_fill_slot(const params& p, const octmat& C, const std::vector<uint32_t>& perm, uint32_t X,
                              uint8_t* out, size_t len);

// The decoder's solve for one block. Row S + H + esi of D holds each
// received source symbol (bit esi of received set) and row L + n the repair
// symbol repairEsi[n]; every other row is zero. A failed solve leaves D
// unchanged, so it can be retried when more symbols arrive; a successful one
// turns D into the intermediate symbols (the block is then complete) and
// calls rebuilt(esi, bytes) for each missing source symbol, lowest esi first.
bool precode_matrix_decode(const params& p, octmat* D, const std::vector<uint32_t>& repairEsi, const bitmask& received,
                           HdpcMode mode, const std::function<void(uint32_t, const uint8_t*)>& rebuilt);

// Drops the process-wide encoder schedules (tests and benchmarks).
void precode_clear_schedule_cache();

#pragma once
// The fixed tables of RFC 6330 (RaptorQ), compiled from the data files in
// data/ by data/gen_tables.py.

#include <cstddef>
#include <cstdint>

namespace raptor_tables {

constexpr size_t kSystematicRows = 477;

// Section 5.6, Table 2: K', J(K'), and S(K'), H(K'), W(K') per row.
extern const uint16_t K_padded[kSystematicRows];
extern const uint16_t J_K_padded[kSystematicRows];
extern const uint16_t S_H_W[kSystematicRows][3];

// Section 5.5: the four tables behind Rand[y, i, m].
extern const uint32_t V0[256];
extern const uint32_t V1[256];
extern const uint32_t V2[256];
extern const uint32_t V3[256];

// Section 5.7: alpha^i for i = 0..509 and the logarithm of 1..255.
extern const uint8_t OCT_EXP[510];
extern const uint8_t OCT_LOG[256];

}  // namespace raptor_tables

#pragma once
// Helpers every media queue shares: 16-bit sequence arithmetic, the queues'
// clock, and reading big-endian words out of received bytes.

#include <cstddef>
#include <cstdint>

#include "VRLSdwan/Utils/KitClock.h"

namespace vrlq {

// a - b wrapped into -32768..32767: positive when a is newer than b.
inline int seqDiff(int16_t a, int16_t b) {
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint16_t>(a) - static_cast<uint16_t>(b)));
}
inline int16_t seqAdd(int16_t a, int n) {
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint16_t>(a) + static_cast<uint16_t>(n)));
}

inline uint16_t readBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline void writeBE16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// Per-block source-symbol needs of a transfer of K symbols in B blocks.
inline uint32_t blockNeed(uint32_t K, uint32_t B, uint32_t block) {
    if (B == 0) return K;
    return K / B + (block < K % B ? 1u : 0u);
}

// Source symbols of a transfer (the header fields are checked non-zero by the
// packet parser).
inline uint32_t sourceSymbols(uint32_t ttsize, uint32_t symSize) {
    return symSize == 0 || ttsize == 0 ? 0 : (ttsize - 1) / symSize + 1;
}

}  // namespace vrlq

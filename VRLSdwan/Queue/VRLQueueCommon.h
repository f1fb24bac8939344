#pragma once
// Helpers every media queue shares: 16-bit sequence arithmetic, the queues'
// clock, and reading big-endian words out of received bytes.

#include <cstddef>
#include <cstdint>

#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLBigEndian.h"

namespace vrlq {

// a - b wrapped into -32768..32767: positive when a is newer than b.
inline int seqDiff(int16_t a, int16_t b) {
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint16_t>(a) - static_cast<uint16_t>(b)));
}
inline int16_t seqAdd(int16_t a, int n) {
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint16_t>(a) + static_cast<uint16_t>(n)));
}

using vrl::readBE16;
using vrl::writeBE16;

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

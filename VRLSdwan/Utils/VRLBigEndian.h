#pragma once
// Big-endian (network order) integers in byte buffers: the one reader and
// writer the wire formats share. Callers check the buffer's length first.

#include <cstdint>

namespace vrl {

inline uint16_t readBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

inline void writeBE16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

inline void writeBE32(uint8_t* p, uint32_t v) {
    writeBE16(p, static_cast<uint16_t>(v >> 16));
    writeBE16(p + 2, static_cast<uint16_t>(v));
}

}  // namespace vrl

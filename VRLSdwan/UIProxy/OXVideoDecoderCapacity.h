#pragma once
// Which video codecs a receiver decodes and how well: up to eight (codec,
// capability) pairs and a 16-bit value (1 when the receiver has spare CPU for
// decoding). Its byte form travels in key-frame requests and layout reports:
//
//   offset 0, 2 bytes   the 16-bit value, big-endian
//   offset 2, 1 byte    per used pair: (codec << 3) | (capability & 7)
//   then, optionally    an end byte 248..255 (an empty pair); absent with 8 pairs

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "VRLSdwan/Utils/VideoCodecCategory.h"
#include "VRLSdwan/Utils/shared_buffer.h"

struct OXVideoDecoderCapacity {
    static constexpr size_t kMaxEntries = 8;

    struct Entry {
        int32_t codec = VIDEO_CODEC_NONE;  // a VideoCodecCategory; -1 marks an empty pair
        int32_t capability = 0;            // 0..3 (3 bits on the wire)
    };

    // Used entries come first; the first empty one ends the list.
    std::array<Entry, kMaxEntries> entries{};
    int16_t value = 0;

    shared_const_buffer toData() const;
    // Null when fewer than 2 bytes are given. Reading stops at the first
    // empty entry, at an invalid codec (logged, not stored) or after eight.
    static std::shared_ptr<OXVideoDecoderCapacity> initWithData(const unsigned char* data, unsigned long len);
    // "c:k " per pair or "-1; " for an empty one, then "f:" and the value.
    std::string simpleDesc() const;
};

#pragma once
// The picture size an H.264 or HEVC sequence parameter set announces, read
// before a decoder is made for it: a few hundred bytes from a peer can
// announce any size, and a decoder allocates what they announce.

#include <cstddef>
#include <cstdint>

namespace NALUnitUtil {

struct PictureSize {
    uint64_t width = 0;
    uint64_t height = 0;
    // width x height, or the largest value when that does not fit.
    uint64_t area() const;
};

// Reads the coded size (before cropping) from one SPS unit, given from its
// NAL header on, without start code or length. False when the unit is no
// SPS of that codec, or ends (or breaks the syntax) before the size.
bool spsPictureSize(const uint8_t* nal, size_t len, bool h264, PictureSize& out);

}  // namespace NALUnitUtil

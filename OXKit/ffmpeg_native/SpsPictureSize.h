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
// NAL header on, without start code or length, as the decoder reads it. An
// H.264 SPS the decoder cannot take it reads again with the unit's
// emulation-prevention bytes kept: the larger of both readings. False when
// the unit is no SPS of that codec, or a reading ends (or breaks the syntax)
// before the size.
bool spsPictureSize(const uint8_t* nal, size_t len, bool h264, PictureSize& out);

// What the SPS units of one frame announce, found as the decoder finds
// units: one after every 00 00 01 anywhere in the bytes, up to the next.
struct AnnouncedPictures {
    // The largest picture of the SPS units read (0 x 0 when none).
    PictureSize largest;
    // SPS units whose size could not be read.
    int unread = 0;
};
AnnouncedPictures announcedPictures(const uint8_t* data, size_t len, bool h264);

}  // namespace NALUnitUtil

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
    // What the decoder holds to its pixel bound: the width rounded up to its
    // widest line alignment (64), times the height; saturated as area().
    uint64_t decoderArea() const;
};

// Reads the coded size (before cropping) from one SPS unit, given from its
// NAL header on, without start code or length, as the decoder reads it. An
// H.264 SPS the decoder reads as it comes and, when that fails, again with
// the unit's emulation-prevention bytes kept: both readings are made, and
// the larger of those that give a size is the answer. False when the unit is
// no SPS of that codec, or every reading ends (or breaks the syntax) before
// the size.
bool spsPictureSize(const uint8_t* nal, size_t len, bool h264, PictureSize& out);

// What the SPS units of one frame announce, found as the decoder finds
// units: one after every 00 00 01 anywhere in the bytes, up to the next.
struct AnnouncedPictures {
    // The largest picture (by decoderArea) of the SPS units read (0 x 0 when
    // none).
    PictureSize largest;
    // SPS units whose size was read, and those whose size could not be.
    int read = 0;
    int unread = 0;
};
AnnouncedPictures announcedPictures(const uint8_t* data, size_t len, bool h264);

}  // namespace NALUnitUtil

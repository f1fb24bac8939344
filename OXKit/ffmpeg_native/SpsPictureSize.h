#pragma once
// The pictures an H.264 or HEVC sequence parameter set announces (size,
// sample layout and how many a decoder may keep), read before a decoder is
// made for it: a few hundred bytes from a peer can announce any of them, and
// a decoder allocates what they announce.

#include <cstddef>
#include <cstdint>

namespace NALUnitUtil {

struct PictureSize {
    uint64_t width = 0;
    uint64_t height = 0;
    // How the samples are stored: chroma_format_idc (0 monochrome, 1 4:2:0,
    // 2 4:2:2, 3 4:4:4) and the bit depths; an SPS that carries none of them
    // means 4:2:0 at 8 bits.
    uint64_t chromaFormat = 1;
    uint64_t lumaBitDepth = 8;
    uint64_t chromaBitDepth = 8;
    // Pictures a decoder may keep beside the one it decodes: for reference,
    // and held back for output order.
    uint64_t keptPictures = 0;
    // HEVC: the side of the coding tree blocks, in pixels; the smallest the
    // standard allows (16) when not read. The decoder keeps tables per block.
    uint64_t codingTree = 16;
    // width x height, or the largest value when that does not fit.
    uint64_t area() const;
    // What the decoder holds to its pixel bound: the width rounded up to its
    // widest line alignment (64), times the height; saturated as area().
    uint64_t decoderArea() const;
    // The bytes of one picture: decoderArea() times the bytes per pixel of its
    // planes (a sample of more than 8 bits takes two bytes); saturated.
    uint64_t pictureBytes() const;
    // The bytes of every picture a decoder may hold at once: the kept ones
    // and the one it decodes; saturated.
    uint64_t heldBytes() const;
};

// Reads the coded size (before cropping) from one SPS unit, given from its
// NAL header on, without start code or length, as the decoder reads it, with
// the sample layout and the pictures kept. A field after the size that
// cannot be read as the decoder would read it counts as the most the decoder
// takes (16 more pictures kept; HEVC: 16-bit samples as well), and an H.264
// unit that ends with its height reads as interlaced, as the decoder reads
// it past its end. An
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
    // The most of pictureBytes() and of heldBytes() among the SPS units read,
    // each reading of an H.264 SPS counted (0 when none).
    uint64_t largestPictureBytes = 0;
    uint64_t largestHeldBytes = 0;
    // HEVC: the smallest codingTree among the SPS units read (0 when none).
    uint64_t smallestCodingTree = 0;
    // SPS units whose size was read, and those whose size could not be.
    int read = 0;
    int unread = 0;
};
AnnouncedPictures announcedPictures(const uint8_t* data, size_t len, bool h264);

}  // namespace NALUnitUtil

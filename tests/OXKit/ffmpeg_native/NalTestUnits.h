#pragma once
// NAL units for decoder tests: access units taken apart and put together in
// either layout, and units made to a chosen size.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vrltest {

// The NAL units of an Annex-B access unit, without their start codes (the
// zero that leads a 4-byte start code is not part of the unit before it).
std::vector<std::string> nalUnits(const std::string& annexB);

// The units with a 4-byte big-endian length before each.
std::string lengthPrefixed(const std::vector<std::string>& units);

// The units with a start code before each: 3 bytes (00 00 01) before the
// first when `shortFirst`, 4 bytes everywhere else.
std::string annexB(const std::vector<std::string>& units, bool shortFirst = false);

// A user-data SEI unit of exactly `bytes` bytes (header included) that a
// decoder reads and ignores; `bytes` must be at least 24.
std::string seiUnit(bool h264, size_t bytes);

// A key frame of an H.264 stream of w x h pictures (baseline profile): SPS,
// PPS and an IDR slice holding one PCM macroblock, cut short after it. A
// decoder fills in the rest of the picture and hands it out at full size.
std::string craftedH264KeyFrame(int width, int height, int idrId = 0);

// One SPS of a crafted H.264 key frame.
struct CraftedSps {
    int width = 0;
    int height = 0;
    int id = 0;
    int profile = 66;
    // The fields of the high profiles: chroma format, bit depths and scaling
    // lists (written as chromaFormat, bitDepth, none).
    bool highProfileFields = false;
    // The unit ends with the last bit of the height, on a byte boundary: no
    // flags after it and no stop bit. The unit after it starts with a 3-byte
    // start code, so nothing else belongs to the unit either.
    bool cutAfterHeight = false;
    int chromaFormat = 1;
    int bitDepth = 8;
    int refs = 1;
    // With a VUI whose bitstream restriction asks this reorder depth (and a
    // decoded-picture buffer of the larger of it and `refs`); no VUI when
    // negative.
    int reorder = -1;
};

// The same key frame with these SPS units in order and a PPS that names the
// one with id `ppsSpsId`.
std::string craftedH264KeyFrame(const std::vector<CraftedSps>& sps, int ppsSpsId, int idrId = 0);

// A stream of `frames` access units of one SPS (`sps.id` 0, not cut): the
// key frame as above, with its PCM macroblock in the SPS's chroma format and
// bit depth, then P frames kept for reference that skip every macroblock.
std::vector<std::string> craftedH264Stream(const CraftedSps& sps, int frames);

// The units of an HEVC key frame from libx265 (one temporal layer), with the
// SPS rewritten to announce w x h pictures and, when `heldMinus1` is not
// negative, a picture buffer of heldMinus1 + 1 with nothing held back for
// output order (the conformance window is then dropped).
std::vector<std::string> withHevcPictureSize(std::vector<std::string> units, uint64_t width, uint64_t height,
                                             int heldMinus1 = -1);

}  // namespace vrltest

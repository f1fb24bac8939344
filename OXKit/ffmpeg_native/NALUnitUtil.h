#pragma once
// Parameter sets and the first coded slice of an H.264 or HEVC access unit,
// in Annex-B form (start codes) or length-prefixed form (4-byte big-endian
// NAL lengths). Every length is checked against the input before it is read.

#include <cstddef>
#include <cstdint>
#include <string>

struct HEVC_CSD0_Info {
    bool isH264 = true;
    // The access unit carried 4-byte lengths instead of start codes.
    bool lengthPrefixed = false;
    // Each parameter set as one Annex-B unit with a 4-byte start code.
    std::string vps;
    std::string sps;
    std::string pps;
    // Offset in the input of the first coded slice's start code or length;
    // -1 when the input holds none.
    int sliceOffset = -1;

    bool hasSps() const { return !sps.empty(); }
    bool hasPps() const { return !pps.empty(); }
    // VPS, SPS and PPS one after the other (the decoder's view of a stream).
    std::string combined() const { return vps + sps + pps; }
    // The parameter sets the codec needs are all there.
    bool valid() const { return hasSps() && hasPps() && (isH264 || !vps.empty()); }
};

namespace NALUnitUtil {

constexpr size_t kLengthPrefixBytes = 4;

// Splits `data` (the first parameter sets of each kind are kept). False when
// no NAL unit could be read at all.
bool splitInfoFromIFrame(const uint8_t* data, size_t len, HEVC_CSD0_Info& out);

// The layout of a whole frame: true when it carries 4-byte lengths. A frame
// that starts with the 4-byte start code 00 00 00 01 (or 01 00 00 00, the
// same word in the other byte order) is in Annex-B form. One that starts
// with the 3-byte start code 00 00 01 is length-prefixed only when its
// lengths walk exactly to its end, since the length of a first unit of 256
// to 511 bytes starts the same way. Any other frame of at least 4 bytes is
// length-prefixed.
bool isLengthPrefixed(const uint8_t* data, size_t len);

// Rewrites 4-byte NAL lengths into 4-byte start codes in place, from the
// start of `data`, while each length fits the bytes that remain. Returns the
// number of units rewritten; a frame in Annex-B form is left as it is.
int lengthPrefixToAnnexB(uint8_t* data, size_t len);

// Appends the RBSP `payload` to `out` with emulation-prevention bytes, so
// that no 00 00 0x (x <= 3) sequence appears in the NAL unit.
void appendWithEmulationPrevention(std::string& out, const uint8_t* payload, size_t len);

}  // namespace NALUnitUtil

/*
 * Builds and takes apart H.264 and HEVC byte streams for tests. Some functions only split, join or
 * pad whole NAL units; the others write headers and slices bit by bit. Those collect bits in a
 * BitWriter, which adds emulation prevention when the bits become bytes, while payloadBits() and
 * readUe() go the opposite way. A crafted key frame is its SPS units, a PPS and one IDR slice, and
 * the slice's fields must agree with the SPS that the PPS names. Nothing is kept between calls.
 */
#include "tests/OXKit/ffmpeg_native/NalTestUnits.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace vrltest {

namespace {

constexpr uint8_t kH264SeiHeader = 0x06;
// Prefix SEI (type 39), layer 0, temporal id 1.
constexpr uint8_t kHevcSeiHeader[2] = {0x4E, 0x01};
constexpr uint8_t kUserDataUnregistered = 5;
constexpr size_t kUuidBytes = 16;
// An SEI payload size is a run of 255 bytes followed by one smaller byte, and the size is their
// sum.
constexpr uint8_t kSizeStep = 255;
// Neither this nor the UUID bytes are zero, so the SEI payload needs no emulation prevention.
constexpr uint8_t kFill = 0x55;
constexpr uint8_t kTrailing = 0x80;

// 254 takes one byte; 255 takes two, 255 and 0.
size_t sizeBytes(size_t payload) { return payload / kSizeStep + 1; }

}  // namespace

// Searches for the three-byte start code, which also finds the four-byte one from its second byte.
// Anything before the first start code is skipped, and a stream without one gives an empty list.
std::vector<std::string> nalUnits(const std::string& annexB) {
    // The length is passed because the text begins with zero bytes, which would otherwise end it
    // at once.
    const std::string sc("\x00\x00\x01", 3);
    std::vector<std::string> out;
    size_t start = annexB.find(sc);
    while (start != std::string::npos) {
        const size_t payload = start + sc.size();
        size_t next = annexB.find(sc, payload);
        size_t end = next == std::string::npos ? annexB.size() : next;
        // The zero before a three-byte match belongs to a four-byte start code. In 41 9A 00 00 00
        // 01 the match begins at the second zero, and the first is cut to leave 41 9A. Only one
        // zero is removed, and the last unit is left whole.
        if (next != std::string::npos && end > payload && annexB[end - 1] == 0) --end;
        out.push_back(annexB.substr(payload, end - payload));
        start = next;
    }
    return out;
}

// Puts a four-byte big-endian length before each unit: 300 bytes become 00 00 01 2C. An empty unit
// still gets its four zero bytes.
std::string lengthPrefixed(const std::vector<std::string>& units) {
    std::string out;
    for (const std::string& u : units) {
        const uint32_t n = static_cast<uint32_t>(u.size());
        out.push_back(static_cast<char>(n >> 24));
        out.push_back(static_cast<char>(n >> 16));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n));
        out += u;
    }
    return out;
}

// `shortFirst` affects the first unit only; later ones get the four-byte start code in either
// case.
std::string annexB(const std::vector<std::string>& units, bool shortFirst) {
    std::string out;
    for (size_t i = 0; i < units.size(); ++i) {
        out += i == 0 && shortFirst ? std::string("\x00\x00\x01", 3) : std::string("\x00\x00\x00\x01", 4);
        out += units[i];
    }
    return out;
}

// `bytes` is the length of the whole unit, and must be at least 20 for H.264 or 21 for HEVC to
// hold the UUID. The result can be one byte shorter where the size field grows: for H.264, 259
// gives 258, since a payload of 254 makes 258 and one of 255 makes 260.
std::string seiUnit(bool h264, size_t bytes) {
    const size_t header = h264 ? 1 : 2;
    // header, payload type, size bytes, payload, trailing bits
    const size_t fixed = header + 2;
    // Starts too large, then shrinks until the size bytes fit too. For 300 bytes of H.264 it goes
    // from 297 to 295: 3 fixed, 2 size and 295 payload bytes.
    size_t payload = bytes - fixed;
    while (payload > kUuidBytes && payload + sizeBytes(payload) + fixed > bytes) --payload;
    std::string out;
    if (h264) {
        out.push_back(static_cast<char>(kH264SeiHeader));
    } else {
        out.append(reinterpret_cast<const char*>(kHevcSeiHeader), sizeof(kHevcSeiHeader));
    }
    out.push_back(static_cast<char>(kUserDataUnregistered));
    // A payload of 295 writes 255 and 40. An exact 255 writes 255 and 0, because only a byte below
    // 255 ends the run.
    for (size_t left = payload;; left -= kSizeStep) {
        if (left < kSizeStep) {
            out.push_back(static_cast<char>(left));
            break;
        }
        out.push_back(static_cast<char>(kSizeStep));
    }
    for (size_t i = 0; i < kUuidBytes; ++i) out.push_back(static_cast<char>(0x10 + i));
    out.append(payload - kUuidBytes, static_cast<char>(kFill));
    out.push_back(static_cast<char>(kTrailing));
    return out;
}

namespace {

// Bits of a NAL unit's payload, written most significant first.
class BitWriter {
public:
    // Writes the low `n` bits of `v`; higher bits are dropped, and n = 0 writes nothing.
    void u(int n, uint64_t v) {
        for (int i = n - 1; i >= 0; --i) bits_.push_back(((v >> i) & 1u) != 0);
    }
    // Exp-Golomb code: v + 1 in binary, after as many zeros as it has bits below its top one. For
    // 4 the code is 101, so 00101 is written.
    void ue(uint64_t v) {
        const uint64_t code = v + 1;
        int n = 0;
        while ((code >> n) > 1) ++n;
        u(n, 0);
        u(n + 1, code);
    }
    // Maps signed values to unsigned ones in the order 0, 1, -1, 2, -2, so 1 is written as 1 and
    // -1 as 2.
    void se(int64_t v) { ue(v > 0 ? static_cast<uint64_t>(2 * v - 1) : static_cast<uint64_t>(-2 * v)); }
    void bit(bool b) { bits_.push_back(b); }
    size_t size() const { return bits_.size(); }
    void alignZero() {
        while (bits_.size() % 8 != 0) bits_.push_back(false);
    }
    // The stop bit is written even when the bits already end on a byte boundary; a whole 0x80 byte
    // is added then.
    void trailing() {
        bits_.push_back(true);
        alignZero();
    }
    // The payload with emulation-prevention bytes.
    std::string escaped() const {
        std::string out;
        int zeros = 0;
        // Takes whole bytes only and leaves out a remainder, so the bits must be aligned before
        // this is called.
        for (size_t i = 0; i + 8 <= bits_.size(); i += 8) {
            uint8_t b = 0;
            for (size_t j = 0; j < 8; ++j) b = static_cast<uint8_t>((b << 1) | (bits_[i + j] ? 1 : 0));
            // Two zeros followed by a byte of 0 to 3 could look like a start code, so 00 00 01
            // becomes 00 00 03 01. The count restarts at the inserted byte, and the byte itself is
            // counted below.
            if (zeros >= 2 && b <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(static_cast<char>(b));
            zeros = b == 0 ? zeros + 1 : 0;
        }
        return out;
    }

private:
    std::vector<bool> bits_;
};

// The payload bits of a NAL unit after `header` bytes, emulation prevention removed.
std::vector<bool> payloadBits(const std::string& unit, size_t header) {
    std::vector<bool> bits;
    int zeros = 0;
    for (size_t i = header; i < unit.size(); ++i) {
        const uint8_t b = static_cast<uint8_t>(unit[i]);
        // A 3 is dropped only after two zeros. The count restarts with it, as in escaped(), so the
        // writer's output reads back unchanged.
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        for (int j = 7; j >= 0; --j) bits.push_back(((b >> j) & 1u) != 0);
    }
    return bits;
}

// Reverses BitWriter::ue() and leaves `pos` behind the code: 00101 has two zeros, then 1 grows to
// 101, which is 5, and 4 is returned. Running out of bits throws, because of at().
uint64_t readUe(const std::vector<bool>& bits, size_t& pos) {
    int zeros = 0;
    while (!bits.at(pos++)) ++zeros;
    uint64_t v = 1;
    for (int i = 0; i < zeros; ++i) v = (v << 1) | (bits.at(pos++) ? 1 : 0);
    return v - 1;
}

// The header byte stays outside the escaping. The writer must already be aligned.
std::string nalOf(uint8_t header, const BitWriter& w) {
    return std::string(1, static_cast<char>(header)) + w.escaped();
}

constexpr uint8_t kSpsHeader = 0x67;
constexpr uint8_t kPpsHeader = 0x68;
constexpr uint8_t kIdrHeader = 0x65;
constexpr int kBaseline = 66;
constexpr int kPocTypeLsb = 0;
constexpr int kPocTypeNone = 2;
constexpr int kChroma444 = 3;
constexpr int kVuiFlagsBeforeRestriction = 8;
constexpr int kLog2MaxMvLength = 16;
constexpr uint8_t kPHeader = 0x41;
constexpr int kPSliceType = 5;
// Samples of one macroblock's chroma planes by chroma format.
constexpr int kPcmChromaSamples[] = {0, 2 * 64, 2 * 128, 2 * 256};
constexpr int kPcmLumaSamples = 256;
// log2_max_frame_num and log2_max_pic_order_cnt_lsb are written minus 4.
constexpr int kLog2Offset = 4;
// As Exp-Golomb codes these take 1, 3, 5 and 7 bits, so trying them moves the end of the SPS in
// steps of two bits.
constexpr int kLog2MaxPocLsbMinus4Choices[] = {0, 1, 3, 7};
constexpr int kBitsPerByte = 8;
constexpr int kConstraintFlags = 0xC0;
constexpr int kLevel62 = 62;
constexpr int kMacroblock = 16;
constexpr int kPcmMacroblock = 25;
constexpr int kPcmBytes = 256 + 128;
constexpr int kPcmValue = 128;
constexpr int kIntraSliceType = 7;
constexpr int kHevcSps = 33;
// profile_tier_level of one layer: general profile (88 bits) and level (8).
constexpr size_t kHevcPtlBits = 96;

// An SPS unit; a cut one picks the POC field that ends its height on a byte
// boundary and reports it in `pocLsbMinus4`.
std::string spsUnit(const CraftedSps& s, int& pocLsbMinus4) {
    // Writes the complete SPS for one choice of the POC field. That field sits before the picture
    // size, so another choice means writing everything again.
    const auto write = [&](int lsb) {
        BitWriter w;
        w.u(8, static_cast<uint64_t>(s.profile));
        w.u(8, kConstraintFlags);
        w.u(8, kLevel62);
        w.ue(static_cast<uint64_t>(s.id));
        // Follows the flag, not the profile number, so the caller must set the two to match.
        if (s.highProfileFields) {
            w.ue(static_cast<uint64_t>(s.chromaFormat));
            if (s.chromaFormat == kChroma444) w.bit(false);  // separate_colour_plane
            w.ue(static_cast<uint64_t>(s.bitDepth - kBitsPerByte));  // luma
            w.ue(static_cast<uint64_t>(s.bitDepth - kBitsPerByte));  // chroma
            w.bit(false);  // qpprime_y_zero_transform_bypass
            w.bit(false);  // seq_scaling_matrix_present
        }
        w.ue(0);  // log2_max_frame_num_minus4
        if (s.cutAfterHeight) {
            w.ue(kPocTypeLsb);
            w.ue(static_cast<uint64_t>(lsb));
        } else {
            w.ue(kPocTypeNone);
        }
        w.ue(static_cast<uint64_t>(s.refs));  // max_num_ref_frames
        w.bit(false);
        // The size is counted in macroblocks, minus one: 64 becomes 3. Width and height must be
        // multiples of 16 and at least 16.
        w.ue(static_cast<uint64_t>(s.width / kMacroblock - 1));
        w.ue(static_cast<uint64_t>(s.height / kMacroblock - 1));
        // A cut SPS stops right behind the height, without even a stop bit.
        if (!s.cutAfterHeight) {
            w.bit(true);   // frame_mbs_only
            w.bit(true);   // direct_8x8_inference
            w.bit(false);  // frame_cropping
            // A negative `reorder` leaves out the VUI altogether.
            w.bit(s.reorder >= 0);
            if (s.reorder >= 0) {
                // aspect ratio, overscan, signal type, chroma location,
                // timing, NAL and VCL HRD, picture structure: none
                for (int i = 0; i < kVuiFlagsBeforeRestriction; ++i) w.bit(false);
                w.bit(true);  // bitstream_restriction
                w.bit(true);  // motion_vectors_over_pic_boundaries
                w.ue(0);      // max_bytes_per_pic_denom
                w.ue(0);      // max_bits_per_mb_denom
                w.ue(kLog2MaxMvLength);
                w.ue(kLog2MaxMvLength);
                w.ue(static_cast<uint64_t>(s.reorder));
                // The decoded picture buffer may not be smaller than the reorder depth or the
                // reference count, so the larger one is written.
                w.ue(static_cast<uint64_t>(std::max(s.reorder, s.refs)));
            }
            w.trailing();
        }
        return w;
    };
    pocLsbMinus4 = -1;
    if (!s.cutAfterHeight) return nalOf(kSpsHeader, write(0));
    for (int lsb : kLog2MaxPocLsbMinus4Choices) {
        const BitWriter w = write(lsb);
        // The header is one whole byte and need not be counted. A partial last byte would be lost
        // in escaped(), and the end of the height with it.
        if (w.size() % kBitsPerByte == 0) {
            pocLsbMinus4 = lsb;
            return nalOf(kSpsHeader, w);
        }
    }
    throw std::runtime_error("no POC field ends this SPS on a byte boundary");
}

}  // namespace

std::string craftedH264KeyFrame(int width, int height, int idrId) {
    return craftedH264KeyFrame({CraftedSps{width, height}}, 0, idrId);
}

std::string craftedH264KeyFrame(const std::vector<CraftedSps>& sps, int ppsSpsId, int idrId) {
    const std::string sc("\x00\x00\x00\x01", 4);
    const std::string shortSc("\x00\x00\x01", 3);
    std::string out;
    bool afterCut = false;
    // The unit after a cut SPS gets the three-byte start code, so no additional zero byte comes
    // between them. Clearing the flag here returns the next unit to the four-byte one.
    const auto append = [&](const std::string& unit) {
        out += (afterCut ? shortSc : sc) + unit;
        afterCut = false;
    };
    // The slice follows the SPS the PPS names: a cut one reads as
    // interlaced, with a POC field.
    bool namedCut = false;
    int namedLsb = -1;
    CraftedSps named;
    for (const CraftedSps& s : sps) {
        int lsb = -1;
        append(spsUnit(s, lsb));
        afterCut = s.cutAfterHeight;
        // When several SPS units share the id, the last one decides how the slice is written.
        if (s.id == ppsSpsId) {
            namedCut = s.cutAfterHeight;
            namedLsb = lsb;
            named = s;
        }
    }
    BitWriter pps;
    pps.ue(0);
    pps.ue(static_cast<uint64_t>(ppsSpsId));
    pps.bit(false);  // CAVLC
    pps.bit(false);
    pps.ue(0);  // slice groups
    pps.ue(0);
    pps.ue(0);
    pps.bit(false);
    pps.u(2, 0);
    pps.se(0);
    pps.se(0);
    pps.se(0);
    // The slices below write a deblocking field, which a reader expects only when this flag is
    // set.
    pps.bit(true);  // deblocking_filter_control_present
    pps.bit(false);
    pps.bit(false);
    pps.trailing();
    BitWriter idr;
    idr.ue(0);  // first_mb_in_slice
    idr.ue(kIntraSliceType);
    idr.ue(0);                     // pps id
    // Four bits, because each SPS here writes log2_max_frame_num_minus4 as 0.
    idr.u(kLog2Offset, 0);         // frame_num
    if (namedCut) idr.bit(false);  // field_pic_flag
    idr.ue(static_cast<uint64_t>(idrId));
    // The width follows the value that made the cut SPS fit: 3 means a field of 7 bits.
    if (namedCut) idr.u(namedLsb + kLog2Offset, 0);  // pic_order_cnt_lsb
    idr.bit(false);  // no_output_of_prior_pics
    idr.bit(false);  // long_term_reference
    idr.se(0);       // slice_qp_delta
    idr.ue(1);       // deblocking off
    // A PCM macroblock holds raw samples and so needs no prediction or residual. The slice carries
    // just this one, whatever the picture size.
    idr.ue(kPcmMacroblock);
    // PCM samples have to begin on a byte boundary.
    idr.alignZero();
    if (named.highProfileFields) {
        // 4:2:0 gives 256 + 128 = 384 samples, 4:4:4 gives 256 + 512 = 768. Each is the middle
        // value of its bit depth, 512 for 10 bits.
        const int samples = kPcmLumaSamples + kPcmChromaSamples[named.chromaFormat];
        for (int i = 0; i < samples; ++i)
            idr.u(named.bitDepth, uint64_t{1} << (named.bitDepth - 1));
    } else {
        for (int i = 0; i < kPcmBytes; ++i) idr.u(8, kPcmValue);
    }
    idr.trailing();
    // The PPS has to come before the slice that refers to it.
    append(nalOf(kPpsHeader, pps));
    append(nalOf(kIdrHeader, idr));
    return out;
}

// The first string holds SPS, PPS and IDR slice together; each later one is a single P slice that
// repeats the picture. With `frames` of 1 or less only the key frame is returned. The SPS must not
// be a cut one, since the P slices have no field or POC bits.
std::vector<std::string> craftedH264Stream(const CraftedSps& sps, int frames) {
    std::vector<std::string> out = {craftedH264KeyFrame({sps}, sps.id)};
    const uint64_t macroblocks =
        static_cast<uint64_t>(sps.width / kMacroblock) * static_cast<uint64_t>(sps.height / kMacroblock);
    for (int n = 1; n < frames; ++n) {
        BitWriter p;
        p.ue(0);  // first_mb_in_slice
        p.ue(kPSliceType);
        p.ue(0);                                        // pps id
        // The field keeps the low four bits, so frame 16 writes 0, which is how frame_num wraps
        // here.
        p.u(kLog2Offset, static_cast<uint64_t>(n));     // frame_num
        p.bit(false);  // num_ref_idx_active_override
        p.bit(false);  // ref_pic_list_modification_l0
        p.bit(false);  // adaptive_ref_pic_marking (sliding window)
        p.se(0);       // slice_qp_delta
        p.ue(1);       // deblocking off
        p.ue(macroblocks);  // mb_skip_run: the whole picture
        p.trailing();
        out.push_back(annexB({nalOf(kPHeader, p)}));
    }
    return out;
}

// Works on its own copy of the units and changes only the SPS ones. A negative `heldMinus1` leaves
// all fields after the size as they were.
std::vector<std::string> withHevcPictureSize(std::vector<std::string> units, uint64_t width, uint64_t height,
                                             int heldMinus1) {
    for (std::string& unit : units) {
        // The type is in the six bits below the top bit of the first byte: 0x42 gives 33.
        if (unit.size() < 2 || ((static_cast<uint8_t>(unit[0]) >> 1) & 0x3F) != kHevcSps) continue;
        const std::vector<bool> bits = payloadBits(unit, 2);
        size_t pos = 4;  // sps_video_parameter_set_id
        uint64_t subLayers = 0;
        for (int i = 0; i < 3; ++i) subLayers = (subLayers << 1) | (bits.at(pos++) ? 1 : 0);
        // With sub-layers the profile and level part would be longer, and the fixed skip below
        // would land in the wrong place.
        if (subLayers != 0) throw std::runtime_error("SPS with sub-layers");
        // One bit for the temporal nesting flag, then the profile and level.
        pos += 1 + kHevcPtlBits;
        readUe(bits, pos);  // sps_seq_parameter_set_id
        const uint64_t chroma = readUe(bits, pos);
        // Chroma format 3 is followed by one more flag, separate_colour_plane_flag.
        if (chroma == 3) ++pos;
        const size_t sizeStart = pos;
        // The old width and height are read only to step over them. Their codes vary in length, so
        // the new ones can shift all later bits.
        readUe(bits, pos);
        readUe(bits, pos);
        // The rest up to the stop bit, which ends the payload.
        size_t stop = bits.size();
        while (stop > 0 && !bits[stop - 1]) --stop;
        BitWriter w;
        for (size_t i = 0; i < sizeStart; ++i) w.bit(bits[i]);
        w.ue(width);
        w.ue(height);
        if (heldMinus1 >= 0) {
            // conformance window, bit depths, log2_max_pic_order_cnt_lsb_minus4
            const bool window = bits.at(pos++);
            // The window is switched off, because its offsets were meant for the old size. If
            // there was one, its four values are read and left out.
            w.bit(false);
            for (int i = 0; window && i < 4; ++i) readUe(bits, pos);
            for (int i = 0; i < 3; ++i) w.ue(readUe(bits, pos));
            w.bit(bits.at(pos++));  // sub_layer_ordering_info_present_flag
            // Drops the old buffering, reorder and latency values. One set is enough, as
            // sub-layers were ruled out above; the new set holds the wanted buffering value and
            // two zeros.
            for (int i = 0; i < 3; ++i) readUe(bits, pos);
            w.ue(static_cast<uint64_t>(heldMinus1));
            w.ue(0);
            w.ue(0);
        }
        // Ends before the old stop bit, because trailing() writes a new one and aligns again.
        for (size_t i = pos; i + 1 < stop; ++i) w.bit(bits[i]);
        w.trailing();
        // Escaping is done afresh, since the shifted bits can form zero runs in other places.
        unit = unit.substr(0, 2) + w.escaped();
    }
    return units;
}

}  // namespace vrltest

#include "OXKit/ffmpeg_native/SpsPictureSize.h"

#include <algorithm>
#include <limits>

namespace {

constexpr int kBitsPerByte = 8;
// Exp-Golomb codes of the syntax elements read here fit in 32 bits.
constexpr int kMaxLeadingZeros = 32;
constexpr uint8_t kEmulationPrevention = 3;
// 00 00 01: the decoder starts a NAL unit after every one it finds.
constexpr size_t kShortStartCodeBytes = 3;

constexpr uint8_t kH264TypeMask = 0x1F;
constexpr uint8_t kH264Sps = 7;
constexpr size_t kH264HeaderBytes = 1;
// Profiles whose SPS the decoder reads with the chroma format, bit depths
// and scaling lists: its list, not the standard's. It reads 144 (the old
// 4:4:4 profile) so, and 134, 135 and 139 without them; a reader that
// differs sees another size in the same bits.
constexpr uint32_t kH264HighProfiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 144};
constexpr int kH264ProfileBits = 8;
constexpr int kH264ConstraintAndLevelBits = 16;
constexpr uint64_t kChroma444 = 3;
constexpr uint64_t kMaxChromaFormat = 3;
constexpr int kScalingLists = 8;
constexpr int kScalingLists444 = 12;
constexpr int kSmallScalingLists = 6;
constexpr int kSmallScalingListSize = 16;
constexpr int kLargeScalingListSize = 64;
constexpr int kScalingDeltaRange = 256;
constexpr int kInitialScale = 8;
constexpr int64_t kMinScalingDelta = -128;
constexpr int64_t kMaxScalingDelta = 127;
// What the decoder takes in an H.264 SPS; it refuses the reading otherwise.
constexpr uint64_t kMaxSpsId = 31;
constexpr uint64_t kMaxBitDepth = 14;
constexpr uint64_t kMaxLog2Minus4 = 12;
constexpr uint64_t kMaxPocType = 2;
constexpr uint64_t kMaxPocCycle = 255;
constexpr uint64_t kMacroblock = 16;
constexpr uint64_t kDefaultBitDepth = 8;
constexpr int kSampleBits = 8;
// The most pictures the decoders take from an SPS for reference (H.264's
// max_num_ref_frames, HEVC's picture buffer) and for output order (H.264's
// num_reorder_frames): a field read otherwise than the decoder reads it
// counts as this many.
constexpr uint64_t kMaxDecoderPictures = 16;
// A sample the decoder may store in two bytes, for an HEVC SPS whose bit
// depth could not be read.
constexpr uint64_t kUnknownBitDepth = 16;
// The largest values the decoder's short Exp-Golomb readers read as these
// do; a larger one sends the decoder's reading elsewhere.
constexpr uint64_t kMaxShortCode = 30;
constexpr uint64_t kMaxMiddleCode = 8190;
constexpr uint64_t kMaxLongCode = 0xFFFFFFFE;
constexpr int kCropFields = 4;
// H.264 VUI: the fields before the bitstream restriction.
constexpr int kAspectIdcBits = 8;
constexpr uint32_t kExtendedSar = 255;
// The decoder refuses an aspect ratio index above its table but for the
// extended one.
constexpr uint32_t kMaxAspectIdc = 16;
constexpr int kSarBits = 32;
constexpr int kVideoFormatAndRangeBits = 4;
constexpr int kColourDescriptionBits = 24;
constexpr int kTimingBits = 65;
constexpr int kHrdScaleBits = 8;
constexpr int kHrdLengthBits = 20;
constexpr int kRestrictionShortCodes = 4;
// The decoder checks a picture against its pixel bound with the width
// rounded up to its line alignment, at most this.
constexpr uint64_t kDecoderWidthAlignment = 64;

constexpr int kHevcTypeShift = 1;
constexpr uint8_t kHevcTypeMask = 0x3F;
constexpr uint8_t kHevcSps = 33;
constexpr size_t kHevcHeaderBytes = 2;
constexpr int kHevcVpsIdBits = 4;
constexpr int kHevcSubLayersBits = 3;
constexpr uint32_t kHevcMaxSubLayersMinus1 = 6;
constexpr int kHevcNestingBits = 1;
// profile_tier_level: the general profile (88 bits) and level (8 bits).
constexpr int kHevcGeneralProfileBits = 88;
constexpr int kHevcLevelBits = 8;
constexpr int kHevcSubLayerSlots = 8;
constexpr int kHevcReservedPairBits = 2;
constexpr int kHevcSubLayerProfileBits = 88;
constexpr int kHevcSubLayerLevelBits = 8;
// The coding tree block sizes the standard allows (16 to 64, as log2), and
// the smallest coding block's log2 at a coded value of 0.
constexpr uint64_t kHevcMinCodingBlockLog2 = 3;
constexpr uint64_t kHevcMinCodingTreeLog2 = 4;
constexpr uint64_t kHevcMaxCodingTreeLog2 = 6;

// Reads the bits of a NAL unit's payload, dropping emulation-prevention
// bytes (00 00 03) on the way unless told to keep them. Every read checks
// what is left.
class RbspBits {
public:
    RbspBits(const uint8_t* data, size_t len, bool keepEscapes = false)
        : data_(data), len_(len), keepEscapes_(keepEscapes) {}

    bool bit(uint32_t& b) {
        if (bitsLeft_ == 0) {
            if (!keepEscapes_ && pos_ < len_ && zeros_ >= 2 && data_[pos_] == kEmulationPrevention) {
                ++pos_;
                zeros_ = 0;
            }
            if (pos_ >= len_) return false;
            byte_ = data_[pos_++];
            zeros_ = byte_ == 0 ? zeros_ + 1 : 0;
            bitsLeft_ = kBitsPerByte;
        }
        --bitsLeft_;
        b = (byte_ >> bitsLeft_) & 1u;
        return true;
    }
    bool bits(int n, uint32_t& v) {
        v = 0;
        for (int i = 0; i < n; ++i) {
            uint32_t b = 0;
            if (!bit(b)) return false;
            v = (v << 1) | b;
        }
        return true;
    }
    bool skip(int n) {
        uint32_t b = 0;
        for (int i = 0; i < n; ++i) {
            if (!bit(b)) return false;
        }
        return true;
    }
    bool ue(uint64_t& v) {
        int zeros = 0;
        uint32_t b = 0;
        for (;;) {
            if (!bit(b)) return false;
            if (b != 0) break;
            if (++zeros > kMaxLeadingZeros) return false;
        }
        uint64_t rest = 0;
        for (int i = 0; i < zeros; ++i) {
            if (!bit(b)) return false;
            rest = (rest << 1) | b;
        }
        v = (uint64_t{1} << zeros) - 1 + rest;
        return true;
    }
    bool se(int64_t& v) {
        uint64_t k = 0;
        if (!ue(k)) return false;
        v = (k & 1u) != 0 ? static_cast<int64_t>((k + 1) / 2) : -static_cast<int64_t>(k / 2);
        return true;
    }
    // Whether a 1 bit is still to come: the decoder reads a payload up to its
    // stop bit (the last 1), and one read past it is an overread.
    bool stopBitAhead() const {
        RbspBits rest = *this;
        uint32_t b = 0;
        while (rest.bit(b)) {
            if (b != 0) return true;
        }
        return false;
    }

private:
    const uint8_t* data_;
    size_t len_;
    bool keepEscapes_;
    size_t pos_ = 0;
    uint8_t byte_ = 0;
    int bitsLeft_ = 0;
    int zeros_ = 0;
};

// `inRange` turns false on a delta the decoder refuses.
bool skipScalingList(RbspBits& r, int size, bool& inRange) {
    int64_t last = kInitialScale;
    int64_t next = kInitialScale;
    for (int j = 0; j < size; ++j) {
        if (next != 0) {
            int64_t delta = 0;
            if (!r.se(delta)) return false;
            if (delta < kMinScalingDelta || delta > kMaxScalingDelta) inRange = false;
            next = ((last + delta) % kScalingDeltaRange + kScalingDeltaRange) % kScalingDeltaRange;
        }
        if (next != 0) last = next;
    }
    return true;
}

bool isHighProfile(uint32_t profile) {
    for (uint32_t p : kH264HighProfiles) {
        if (p == profile) return true;
    }
    return false;
}

// A code the decoder reads alike only up to `max`.
bool ueUpTo(RbspBits& r, uint64_t max, uint64_t& v) { return r.ue(v) && v <= max; }

bool skipHrd(RbspBits& r) {
    uint64_t count = 0;
    uint64_t v = 0;
    if (!ueUpTo(r, kMaxShortCode, count) || !r.skip(kHrdScaleBits)) return false;
    for (uint64_t i = 0; i <= count; ++i) {
        if (!ueUpTo(r, kMaxLongCode, v) || !ueUpTo(r, kMaxLongCode, v) || !r.skip(1)) return false;
    }
    return r.skip(kHrdLengthBits);
}

// The H.264 VUI's num_reorder_frames and max_dec_frame_buffering (0 when it
// has no bitstream restriction); false when the decoder may read them
// otherwise (a field cut short or beyond what its readers read alike).
bool h264Vui(RbspBits& r, uint64_t& reorder, uint64_t& decodeBuffer) {
    reorder = 0;
    decodeBuffer = 0;
    uint32_t flag = 0;
    uint32_t idc = 0;
    uint64_t v = 0;
    if (!r.bit(flag)) return false;
    if (flag != 0 && (!r.bits(kAspectIdcBits, idc) || (idc > kMaxAspectIdc && idc != kExtendedSar) ||
                      (idc == kExtendedSar && !r.skip(kSarBits))))
        return false;
    if (!r.bit(flag) || (flag != 0 && !r.skip(1))) return false;
    if (!r.bit(flag)) return false;
    if (flag != 0) {
        uint32_t colour = 0;
        if (!r.skip(kVideoFormatAndRangeBits) || !r.bit(colour) || (colour != 0 && !r.skip(kColourDescriptionBits)))
            return false;
    }
    if (!r.bit(flag) || (flag != 0 && (!ueUpTo(r, kMaxMiddleCode, v) || !ueUpTo(r, kMaxMiddleCode, v))))
        return false;
    if (!r.bit(flag) || (flag != 0 && !r.skip(kTimingBits))) return false;
    uint32_t nalHrd = 0;
    uint32_t vclHrd = 0;
    if (!r.bit(nalHrd) || (nalHrd != 0 && !skipHrd(r))) return false;
    if (!r.bit(vclHrd) || (vclHrd != 0 && !skipHrd(r))) return false;
    if ((nalHrd != 0 || vclHrd != 0) && !r.skip(1)) return false;
    // pic_struct_present_flag, bitstream_restriction_flag
    if (!r.skip(1) || !r.bit(flag)) return false;
    if (flag == 0) return true;
    if (!r.skip(1)) return false;
    for (int i = 0; i < kRestrictionShortCodes; ++i) {
        if (!ueUpTo(r, kMaxShortCode, v)) return false;
    }
    return ueUpTo(r, kMaxShortCode, reorder) && ueUpTo(r, kMaxShortCode, decodeBuffer);
}

// One reading of an H.264 SPS. `final`: the decoder takes this reading as
// it is (every check it makes passes and nothing is read past the stop bit),
// so that it never reads the unit again another way.
bool h264Size(RbspBits& r, NALUnitUtil::PictureSize& out, bool& final) {
    final = false;
    uint32_t profile = 0;
    uint64_t id = 0;
    if (!r.bits(kH264ProfileBits, profile) || !r.skip(kH264ConstraintAndLevelBits) || !r.ue(id)) return false;
    bool taken = id <= kMaxSpsId;
    uint64_t chroma = 1;
    uint64_t lumaDepth = kDefaultBitDepth;
    uint64_t chromaDepth = kDefaultBitDepth;
    if (isHighProfile(profile)) {
        uint32_t flag = 0;
        if (!r.ue(chroma) || chroma > kMaxChromaFormat) return false;
        uint32_t separatePlanes = 0;
        if (chroma == kChroma444 && !r.bit(separatePlanes)) return false;
        // bit depths, then the transform-bypass flag
        if (!r.ue(lumaDepth) || !r.ue(chromaDepth) || !r.skip(1) || !r.bit(flag)) return false;
        taken = taken && separatePlanes == 0 && lumaDepth == chromaDepth && lumaDepth <= kMaxBitDepth - kDefaultBitDepth;
        lumaDepth += kDefaultBitDepth;
        chromaDepth += kDefaultBitDepth;
        if (flag != 0) {
            const int lists = chroma == kChroma444 ? kScalingLists444 : kScalingLists;
            for (int i = 0; i < lists; ++i) {
                uint32_t present = 0;
                if (!r.bit(present)) return false;
                if (present != 0 && !skipScalingList(r, i < kSmallScalingLists ? kSmallScalingListSize
                                                                                : kLargeScalingListSize,
                                                     taken))
                    return false;
            }
        }
    }
    uint64_t v = 0;
    uint64_t pocType = 0;
    if (!r.ue(v) || !r.ue(pocType) || pocType > kMaxPocType) return false;
    taken = taken && v <= kMaxLog2Minus4;
    if (pocType == 0) {
        if (!r.ue(v)) return false;
        taken = taken && v <= kMaxLog2Minus4;
    } else if (pocType == 1) {
        int64_t offset = 0;
        uint64_t cycle = 0;
        if (!r.skip(1) || !r.se(offset) || !r.se(offset) || !r.ue(cycle) || cycle > kMaxPocCycle) return false;
        for (uint64_t i = 0; i < cycle; ++i) {
            if (!r.se(offset)) return false;
        }
    }
    uint64_t refs = 0;
    uint64_t widthMbs = 0;
    uint64_t heightUnits = 0;
    // max_num_ref_frames, gaps_in_frame_num_value_allowed_flag
    if (!r.ue(refs) || !r.skip(1) || !r.ue(widthMbs) || !r.ue(heightUnits)) return false;
    taken = taken && refs <= kMaxDecoderPictures;
    // A unit that ends here the decoder reads once more past its end, as
    // zeros: as interlaced, twice as high.
    uint32_t frameMbsOnly = 0;
    const bool whole = r.bit(frameMbsOnly);
    out.width = (widthMbs + 1) * kMacroblock;
    out.height = (heightUnits + 1) * kMacroblock * (frameMbsOnly != 0 ? 1 : 2);
    out.chromaFormat = chroma;
    out.lumaBitDepth = lumaDepth;
    out.chromaBitDepth = chromaDepth;
    // The decoder keeps its reference frames and, apart from them, as many
    // pictures held back for output order as the VUI asks. The VUI's
    // decoded-picture buffer counts as references too when larger.
    uint64_t reorder = kMaxDecoderPictures;
    uint64_t decodeBuffer = 0;
    uint32_t cropping = 0;
    uint32_t vui = 0;
    bool read = whole && (frameMbsOnly != 0 || r.skip(1)) && r.skip(1) && r.bit(cropping);
    uint64_t crop[kCropFields] = {0};
    for (int i = 0; read && cropping != 0 && i < kCropFields; ++i) read = ueUpTo(r, kMaxMiddleCode, crop[i]);
    // Cropping the decoder finds invalid it may drop or refuse: only a valid
    // one leaves the reading as it is.
    const uint64_t stepX = chroma == 1 || chroma == 2 ? 2 : 1;
    const uint64_t stepY = (frameMbsOnly != 0 ? 1 : 2) * (chroma == 1 ? 2 : 1);
    taken = taken && (crop[0] + crop[1]) * stepX < out.width && (crop[2] + crop[3]) * stepY < out.height;
    read = read && r.bit(vui);
    if (read && vui == 0) reorder = 0;
    if (read && vui != 0 && !h264Vui(r, reorder, decodeBuffer)) {
        read = false;
        reorder = kMaxDecoderPictures;
        decodeBuffer = 0;
    }
    out.keptPictures = (refs > decodeBuffer ? refs : decodeBuffer) + reorder;
    final = taken && read && reorder <= kMaxDecoderPictures && r.stopBitAhead();
    return true;
}

bool hevcSize(RbspBits& r, NALUnitUtil::PictureSize& out) {
    uint32_t subLayers = 0;
    if (!r.skip(kHevcVpsIdBits) || !r.bits(kHevcSubLayersBits, subLayers) || subLayers > kHevcMaxSubLayersMinus1 ||
        !r.skip(kHevcNestingBits) || !r.skip(kHevcGeneralProfileBits + kHevcLevelBits))
        return false;
    uint32_t profilePresent[kHevcSubLayerSlots] = {0};
    uint32_t levelPresent[kHevcSubLayerSlots] = {0};
    for (uint32_t i = 0; i < subLayers; ++i) {
        if (!r.bit(profilePresent[i]) || !r.bit(levelPresent[i])) return false;
    }
    if (subLayers > 0) {
        for (uint32_t i = subLayers; i < kHevcSubLayerSlots; ++i) {
            if (!r.skip(kHevcReservedPairBits)) return false;
        }
    }
    for (uint32_t i = 0; i < subLayers; ++i) {
        if (profilePresent[i] != 0 && !r.skip(kHevcSubLayerProfileBits)) return false;
        if (levelPresent[i] != 0 && !r.skip(kHevcSubLayerLevelBits)) return false;
    }
    uint64_t v = 0;
    uint64_t chroma = 0;
    if (!r.ue(v) || !r.ue(chroma) || chroma > kMaxChromaFormat) return false;
    if (chroma == kChroma444 && !r.skip(1)) return false;
    if (!r.ue(out.width) || !r.ue(out.height)) return false;
    out.chromaFormat = chroma;
    // Until read, the most the decoder takes.
    out.lumaBitDepth = kUnknownBitDepth;
    out.chromaBitDepth = kUnknownBitDepth;
    out.keptPictures = kMaxDecoderPictures;
    uint32_t window = 0;
    if (!r.bit(window)) return true;
    for (int i = 0; window != 0 && i < kCropFields; ++i) {
        if (!ueUpTo(r, kMaxLongCode, v)) return true;
    }
    uint64_t lumaDepth = 0;
    uint64_t chromaDepth = 0;
    if (!ueUpTo(r, kMaxLongCode, lumaDepth) || !ueUpTo(r, kMaxLongCode, chromaDepth)) return true;
    out.lumaBitDepth = lumaDepth + kDefaultBitDepth;
    out.chromaBitDepth = chromaDepth + kDefaultBitDepth;
    // log2_max_pic_order_cnt_lsb_minus4, then the picture buffer of every
    // sub-layer (of the highest only, when the others are not given): the
    // decoder keeps what the largest asks, and one more picture than it holds
    // back for output order.
    uint32_t everyLayer = 0;
    if (!ueUpTo(r, kMaxLongCode, v) || !r.bit(everyLayer)) return true;
    uint64_t kept = 0;
    for (uint32_t i = everyLayer != 0 ? 0 : subLayers; i <= subLayers; ++i) {
        uint64_t bufferMinus1 = 0;
        uint64_t reorder = 0;
        if (!ueUpTo(r, kMaxLongCode, bufferMinus1) || !ueUpTo(r, kMaxLongCode, reorder) ||
            !ueUpTo(r, kMaxLongCode, v))
            return true;
        const uint64_t layer = (bufferMinus1 > reorder ? bufferMinus1 : reorder) + 1;
        if (layer > kept) kept = layer;
    }
    out.keptPictures = kept;
    // log2_min_luma_coding_block_size_minus3 and the difference to the
    // largest: the coding tree block's side. A value the standard does not
    // allow leaves the smallest.
    uint64_t minimumMinus3 = 0;
    uint64_t difference = 0;
    if (!ueUpTo(r, kMaxLongCode, minimumMinus3) || !ueUpTo(r, kMaxLongCode, difference)) return true;
    const uint64_t log2 = minimumMinus3 + kHevcMinCodingBlockLog2 + difference;
    if (minimumMinus3 <= kHevcMaxCodingTreeLog2 && difference <= kHevcMaxCodingTreeLog2 && log2 >= kHevcMinCodingTreeLog2 &&
        log2 <= kHevcMaxCodingTreeLog2)
        out.codingTree = uint64_t{1} << log2;
    return true;
}

bool isSps(uint8_t header, bool h264) {
    return h264 ? (header & kH264TypeMask) == kH264Sps : ((header >> kHevcTypeShift) & kHevcTypeMask) == kHevcSps;
}

// Where the next 00 00 01 at or after `from` starts; `len` when none does.
size_t nextStartCode(const uint8_t* data, size_t len, size_t from) {
    for (size_t i = from; i + kShortStartCodeBytes <= len; ++i) {
        // A third byte above 1 rules out a code starting at i, i + 1 or i + 2.
        if (data[i + 2] > 1) {
            i += 2;
            continue;
        }
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i;
    }
    return len;
}

// Every reading of one SPS unit that gives a size, into `out`; how many.
// The decoder reads an H.264 SPS it could not take a second time, with its
// emulation-prevention bytes kept as data (without such bytes both readings
// are the same). Which of the two it decodes with depends on checks made
// after the size, so both count, and a reading that fails here takes nothing
// from the other: the unit is unread only when both fail.
constexpr int kMaxReadings = 2;
int spsReadings(const uint8_t* nal, size_t len, bool h264, NALUnitUtil::PictureSize (&out)[kMaxReadings]) {
    if (nal == nullptr) return 0;
    int n = 0;
    if (h264) {
        if (len <= kH264HeaderBytes || (nal[0] & kH264TypeMask) != kH264Sps) return 0;
        RbspBits r(nal + kH264HeaderBytes, len - kH264HeaderBytes);
        bool final = false;
        out[n] = NALUnitUtil::PictureSize{};
        if (h264Size(r, out[n], final)) ++n;
        RbspBits raw(nal + kH264HeaderBytes, len - kH264HeaderBytes, true);
        bool rawFinal = false;
        out[n] = NALUnitUtil::PictureSize{};
        if (h264Size(raw, out[n], rawFinal)) {
            // A first reading the decoder takes leaves the second unread but
            // for its size, still held to the bound as before.
            if (final) {
                out[n].keptPictures = 0;
                out[n].chromaFormat = out[0].chromaFormat;
                out[n].lumaBitDepth = out[0].lumaBitDepth;
                out[n].chromaBitDepth = out[0].chromaBitDepth;
            }
            ++n;
        }
        return n;
    }
    if (len <= kHevcHeaderBytes || ((nal[0] >> kHevcTypeShift) & kHevcTypeMask) != kHevcSps) return 0;
    RbspBits r(nal + kHevcHeaderBytes, len - kHevcHeaderBytes);
    return hevcSize(r, out[0]) ? 1 : 0;
}

}  // namespace

namespace NALUnitUtil {

uint64_t PictureSize::area() const {
    if (width != 0 && height > std::numeric_limits<uint64_t>::max() / width)
        return std::numeric_limits<uint64_t>::max();
    return width * height;
}

uint64_t PictureSize::decoderArea() const {
    if (width > std::numeric_limits<uint64_t>::max() - (kDecoderWidthAlignment - 1))
        return std::numeric_limits<uint64_t>::max();
    const uint64_t aligned = (width + kDecoderWidthAlignment - 1) / kDecoderWidthAlignment * kDecoderWidthAlignment;
    return PictureSize{aligned, height}.area();
}

uint64_t PictureSize::pictureBytes() const {
    // Counted in half bytes: a 4:2:0 picture's two chroma planes hold half a
    // sample per pixel between them.
    constexpr uint64_t kLumaHalves = 2;
    constexpr uint64_t kChromaHalves[] = {0, 1, 2, 4};
    const auto sampleBytes = [](uint64_t depth) { return (depth + kSampleBits - 1) / kSampleBits; };
    const uint64_t chroma = chromaFormat <= kMaxChromaFormat ? kChromaHalves[chromaFormat] : kChromaHalves[kChroma444];
    const uint64_t halves = kLumaHalves * sampleBytes(lumaBitDepth) + chroma * sampleBytes(chromaBitDepth);
    const uint64_t pixels = decoderArea();
    if (halves != 0 && pixels > std::numeric_limits<uint64_t>::max() / halves)
        return std::numeric_limits<uint64_t>::max();
    return (pixels * halves + 1) / 2;
}

uint64_t PictureSize::heldBytes() const {
    const uint64_t pictures = keptPictures + 1;
    const uint64_t bytes = pictureBytes();
    if (pictures == 0 || bytes > std::numeric_limits<uint64_t>::max() / pictures)
        return std::numeric_limits<uint64_t>::max();
    return bytes * pictures;
}

bool spsPictureSize(const uint8_t* nal, size_t len, bool h264, PictureSize& out) {
    PictureSize readings[kMaxReadings];
    const int n = spsReadings(nal, len, h264, readings);
    out = PictureSize{};
    if (n == 0) return false;
    out = readings[0];
    for (int i = 1; i < n; ++i) {
        if (readings[i].decoderArea() > out.decoderArea()) out = readings[i];
    }
    return true;
}

AnnouncedPictures announcedPictures(const uint8_t* data, size_t len, bool h264) {
    AnnouncedPictures out;
    if (data == nullptr) return out;
    size_t code = nextStartCode(data, len, 0);
    while (code < len) {
        const size_t begin = code + kShortStartCodeBytes;
        const size_t end = nextStartCode(data, len, begin);
        if (begin < end && isSps(data[begin], h264)) {
            PictureSize readings[kMaxReadings];
            const int n = spsReadings(data + begin, end - begin, h264, readings);
            if (n > 0) {
                ++out.read;
            } else {
                ++out.unread;
            }
            for (int i = 0; i < n; ++i) {
                const PictureSize& size = readings[i];
                if (size.decoderArea() > out.largest.decoderArea()) out.largest = size;
                out.largestPictureBytes = std::max(out.largestPictureBytes, size.pictureBytes());
                out.largestHeldBytes = std::max(out.largestHeldBytes, size.heldBytes());
                out.smallestCodingTree = out.smallestCodingTree == 0 ? size.codingTree
                                                                     : std::min(out.smallestCodingTree, size.codingTree);
            }
        }
        code = end;
    }
    return out;
}

}  // namespace NALUnitUtil

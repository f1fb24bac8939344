#include "OXKit/ffmpeg_native/SpsPictureSize.h"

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
constexpr uint64_t kMaxPocType = 2;
constexpr uint64_t kMaxPocCycle = 255;
constexpr uint64_t kMacroblock = 16;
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

private:
    const uint8_t* data_;
    size_t len_;
    bool keepEscapes_;
    size_t pos_ = 0;
    uint8_t byte_ = 0;
    int bitsLeft_ = 0;
    int zeros_ = 0;
};

bool skipScalingList(RbspBits& r, int size) {
    int64_t last = kInitialScale;
    int64_t next = kInitialScale;
    for (int j = 0; j < size; ++j) {
        if (next != 0) {
            int64_t delta = 0;
            if (!r.se(delta)) return false;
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

bool h264Size(RbspBits& r, NALUnitUtil::PictureSize& out) {
    uint32_t profile = 0;
    uint64_t v = 0;
    if (!r.bits(kH264ProfileBits, profile) || !r.skip(kH264ConstraintAndLevelBits) || !r.ue(v)) return false;
    if (isHighProfile(profile)) {
        uint64_t chroma = 0;
        uint32_t flag = 0;
        if (!r.ue(chroma) || chroma > kMaxChromaFormat) return false;
        if (chroma == kChroma444 && !r.skip(1)) return false;
        // bit depths, then the transform-bypass flag
        if (!r.ue(v) || !r.ue(v) || !r.skip(1) || !r.bit(flag)) return false;
        if (flag != 0) {
            const int lists = chroma == kChroma444 ? kScalingLists444 : kScalingLists;
            for (int i = 0; i < lists; ++i) {
                uint32_t present = 0;
                if (!r.bit(present)) return false;
                if (present != 0 &&
                    !skipScalingList(r, i < kSmallScalingLists ? kSmallScalingListSize : kLargeScalingListSize))
                    return false;
            }
        }
    }
    uint64_t pocType = 0;
    if (!r.ue(v) || !r.ue(pocType) || pocType > kMaxPocType) return false;
    if (pocType == 0) {
        if (!r.ue(v)) return false;
    } else if (pocType == 1) {
        int64_t offset = 0;
        uint64_t cycle = 0;
        if (!r.skip(1) || !r.se(offset) || !r.se(offset) || !r.ue(cycle) || cycle > kMaxPocCycle) return false;
        for (uint64_t i = 0; i < cycle; ++i) {
            if (!r.se(offset)) return false;
        }
    }
    uint64_t widthMbs = 0;
    uint64_t heightUnits = 0;
    uint32_t frameMbsOnly = 0;
    // max_num_ref_frames, gaps_in_frame_num_value_allowed_flag
    if (!r.ue(v) || !r.skip(1) || !r.ue(widthMbs) || !r.ue(heightUnits) || !r.bit(frameMbsOnly)) return false;
    out.width = (widthMbs + 1) * kMacroblock;
    out.height = (heightUnits + 1) * kMacroblock * (frameMbsOnly != 0 ? 1 : 2);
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
    return r.ue(out.width) && r.ue(out.height);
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

bool spsPictureSize(const uint8_t* nal, size_t len, bool h264, PictureSize& out) {
    out = PictureSize{};
    if (nal == nullptr) return false;
    if (h264) {
        if (len <= kH264HeaderBytes || (nal[0] & kH264TypeMask) != kH264Sps) return false;
        // The decoder reads an SPS it could not take a second time, with its
        // emulation-prevention bytes kept as data (without such bytes both
        // readings are the same). Which of the two it decodes with depends
        // on checks made after the size, so a reading that fails here takes
        // nothing from the other: the unit is unread only when both fail.
        RbspBits r(nal + kH264HeaderBytes, len - kH264HeaderBytes);
        PictureSize first;
        const bool firstRead = h264Size(r, first);
        RbspBits raw(nal + kH264HeaderBytes, len - kH264HeaderBytes, true);
        PictureSize second;
        const bool secondRead = h264Size(raw, second);
        if (!firstRead && !secondRead) return false;
        out = !secondRead || (firstRead && first.decoderArea() >= second.decoderArea()) ? first : second;
        return true;
    }
    if (len <= kHevcHeaderBytes || ((nal[0] >> kHevcTypeShift) & kHevcTypeMask) != kHevcSps) return false;
    RbspBits r(nal + kHevcHeaderBytes, len - kHevcHeaderBytes);
    return hevcSize(r, out);
}

AnnouncedPictures announcedPictures(const uint8_t* data, size_t len, bool h264) {
    AnnouncedPictures out;
    if (data == nullptr) return out;
    size_t code = nextStartCode(data, len, 0);
    while (code < len) {
        const size_t begin = code + kShortStartCodeBytes;
        const size_t end = nextStartCode(data, len, begin);
        if (begin < end && isSps(data[begin], h264)) {
            PictureSize size;
            if (spsPictureSize(data + begin, end - begin, h264, size)) {
                ++out.read;
                if (size.decoderArea() > out.largest.decoderArea()) out.largest = size;
            } else {
                ++out.unread;
            }
        }
        code = end;
    }
    return out;
}

}  // namespace NALUnitUtil

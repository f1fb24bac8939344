/*
 * Finds the NAL units of an H.264 or HEVC frame, collects the parameter sets and the first slice's
 * position, and can turn lengths into start codes or escape a payload. The split settles the
 * layout first, then gives one callback to the matching walker, which passes it the offset and
 * payload of each unit. That callback takes the codec from the first unit and fills the result. No
 * state is kept between calls, and the payload pointers lead into the caller's buffer.
 */
#include "OXKit/ffmpeg_native/NALUnitUtil.h"

#include <cstring>
#include <functional>

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
constexpr int kH264Sps = 7;
constexpr int kH264Pps = 8;
constexpr int kH264FirstVcl = 1;
constexpr int kH264LastVcl = 5;
constexpr int kHevcVps = 32;
constexpr int kHevcSps = 33;
constexpr int kHevcPps = 34;
constexpr int kHevcAud = 35;
constexpr int kHevcPrefixSei = 39;
constexpr int kHevcLastVcl = 31;
// Emulation prevention guards against 00 00 followed by a byte up to this.
constexpr uint8_t kEpbLimit = 3;
constexpr uint8_t kEpb = 3;

// The 4-byte start code read as one word in the other byte order.
constexpr uint8_t kSwappedStartCode[4] = {1, 0, 0, 0};

// Each byte is widened before the shift, since a plain uint8_t would become a signed int and a top
// byte of 0x80 or more would reach its sign bit.
uint32_t readLength(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

bool startsWith(const uint8_t* p, size_t len, const uint8_t (&code)[4]) {
    return len >= sizeof(code) && std::memcmp(p, code, sizeof(code)) == 0;
}

// Every unit's length is at least 1 and the last one ends exactly at the end.
bool lengthsWalkToTheEnd(const uint8_t* data, size_t len) {
    size_t pos = 0;
    while (len - pos >= NALUnitUtil::kLengthPrefixBytes) {
        const uint32_t n = readLength(data + pos);
        // Comparing n with what remains, instead of adding it to pos first, keeps pos at or below
        // len, so len - pos cannot wrap around.
        if (n == 0 || n > len - pos - NALUnitUtil::kLengthPrefixBytes) return false;
        pos += NALUnitUtil::kLengthPrefixBytes + n;
    }
    return pos == len;
}

size_t startCodeLength(const uint8_t* p, size_t remaining) {
    // The longer form is tried first: for 00 00 00 01 the three-byte test fails at offset 0, where
    // the third byte is 0.
    if (remaining >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) return 4;
    if (remaining >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) return 3;
    return 0;
}

// Calls f(offset of the unit's start code or length, first payload byte, payload length).
using UnitFn = std::function<void(size_t, const uint8_t*, size_t)>;

bool forEachAnnexB(const uint8_t* data, size_t len, const UnitFn& f) {
    size_t pos = 0;
    bool any = false;
    while (pos < len) {
        const size_t sc = startCodeLength(data + pos, len - pos);
        if (sc == 0) break;
        const size_t payload = pos + sc;
        size_t next = payload;
        size_t nextStart = len;
        while (next + 3 <= len) {
            if (data[next] == 0 && data[next + 1] == 0 && data[next + 2] == 1) {
                // The search matches the last three bytes of a start code. For 00 00 00 01 that is
                // its second zero, so the unit ends one byte earlier; the zero would otherwise be
                // counted as payload. The next > payload test stops the step back from entering
                // this unit's own start code.
                nextStart = next > payload && data[next - 1] == 0 ? next - 1 : next;
                break;
            }
            ++next;
        }
        // Two start codes in a row enclose no payload. Such a unit is skipped, so the callback may
        // read nal[0] without a length check.
        if (nextStart > payload) {
            f(pos, data + payload, nextStart - payload);
            any = true;
        }
        pos = nextStart;
    }
    return any;
}

bool forEachLengthPrefixed(const uint8_t* data, size_t len, const UnitFn& f) {
    size_t pos = 0;
    bool any = false;
    while (len - pos >= NALUnitUtil::kLengthPrefixBytes) {
        const uint32_t n = readLength(data + pos);
        // A bad length ends the walk, but units already passed to f stand and the result stays
        // true.
        if (n == 0 || n > len - pos - NALUnitUtil::kLengthPrefixBytes) break;
        f(pos, data + pos + NALUnitUtil::kLengthPrefixBytes, n);
        any = true;
        pos += NALUnitUtil::kLengthPrefixBytes + n;
    }
    return any;
}

// Tells the codecs apart by the two-byte HEVC header. 40 01 gives type 32, layer 0 and a nonzero
// temporal field, so it passes; an H.264 SPS starting with 67 has its low bit set and fails the
// layer test.
bool looksHevc(const uint8_t* nal, size_t n) {
    if (n < 2 || (nal[0] & 0x80) != 0) return false;
    const int type = (nal[0] >> 1) & 0x3F;
    const bool layerZero = (nal[0] & 0x01) == 0 && (nal[1] >> 3) == 0;
    const bool tidOk = (nal[1] & 0x07) != 0;
    return layerZero && tidOk &&
           (type == kHevcVps || type == kHevcSps || type == kHevcPps || type == kHevcAud || type == kHevcPrefixSei);
}

std::string annexB(const uint8_t* nal, size_t n) {
    std::string s(reinterpret_cast<const char*>(kStartCode), sizeof(kStartCode));
    s.append(reinterpret_cast<const char*>(nal), n);
    return s;
}

}  // namespace

namespace NALUnitUtil {

bool isLengthPrefixed(const uint8_t* data, size_t len) {
    if (data == nullptr || len < kLengthPrefixBytes) return false;
    if (startsWith(data, len, kStartCode) || startsWith(data, len, kSwappedStartCode)) return false;
    // 00 00 01 2C may be a start code or the length 300, so only the walk over the whole frame can
    // decide.
    if (startCodeLength(data, len) != 0) return lengthsWalkToTheEnd(data, len);
    return true;
}

bool splitInfoFromIFrame(const uint8_t* data, size_t len, HEVC_CSD0_Info& out) {
    // Cleared first because a set is stored only while its field is empty; a reused struct would
    // keep the old ones.
    out = HEVC_CSD0_Info{};
    if (data == nullptr || len == 0) return false;
    out.lengthPrefixed = isLengthPrefixed(data, len);
    bool first = true;
    const UnitFn f = [&](size_t offset, const uint8_t* nal, size_t n) {
        // The first unit fixes the codec for the whole input; later units are read with that
        // header layout even if they look different.
        if (first) {
            out.isH264 = !looksHevc(nal, n);
            first = false;
        }
        if (out.isH264) {
            const int type = nal[0] & 0x1F;
            if (type == kH264Sps && out.sps.empty()) out.sps = annexB(nal, n);
            if (type == kH264Pps && out.pps.empty()) out.pps = annexB(nal, n);
            if (type >= kH264FirstVcl && type <= kH264LastVcl && out.sliceOffset < 0)
                out.sliceOffset = static_cast<int>(offset);
        } else {
            const int type = (nal[0] >> 1) & 0x3F;
            if (type == kHevcVps && out.vps.empty()) out.vps = annexB(nal, n);
            if (type == kHevcSps && out.sps.empty()) out.sps = annexB(nal, n);
            if (type == kHevcPps && out.pps.empty()) out.pps = annexB(nal, n);
            if (type <= kHevcLastVcl && out.sliceOffset < 0) out.sliceOffset = static_cast<int>(offset);
        }
    };
    return out.lengthPrefixed ? forEachLengthPrefixed(data, len, f) : forEachAnnexB(data, len, f);
}

int lengthPrefixToAnnexB(uint8_t* data, size_t len) {
    if (!isLengthPrefixed(data, len)) return 0;
    int units = 0;
    size_t pos = 0;
    while (len - pos > kLengthPrefixBytes) {
        // The length must be read before the start code overwrites it. Both take four bytes, so no
        // payload moves.
        const uint32_t n = readLength(data + pos);
        if (n > len - pos - kLengthPrefixBytes) break;
        for (size_t i = 0; i < kLengthPrefixBytes; ++i) data[pos + i] = kStartCode[i];
        pos += kLengthPrefixBytes + n;
        ++units;
    }
    return units;
}

void appendWithEmulationPrevention(std::string& out, const uint8_t* payload, size_t len) {
    int zeros = 0;
    for (size_t i = 0; i < len; ++i) {
        const uint8_t b = payload[i];
        // 00 00 01 becomes 00 00 03 01. The run restarts after the inserted byte, and b itself is
        // counted below, so four zeros become 00 00 03 00 00. Bytes already in out do not count
        // towards the run.
        if (zeros >= 2 && b <= kEpbLimit) {
            out.push_back(static_cast<char>(kEpb));
            zeros = 0;
        }
        out.push_back(static_cast<char>(b));
        zeros = b == 0 ? zeros + 1 : 0;
    }
}

}  // namespace NALUnitUtil

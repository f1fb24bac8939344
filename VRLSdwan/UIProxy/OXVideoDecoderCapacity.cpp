/*
 * Converts a receiver's codec list to and from its compact byte form, and to a short text. Writing
 * and reading both end at the first empty pair, so a used pair placed after an empty one is not
 * sent. Reading keeps the valid pairs found before a bad codec instead of rejecting the whole
 * input.
 */
#include "VRLSdwan/UIProxy/OXVideoDecoderCapacity.h"

#include <vector>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLUtils.h"

namespace {

constexpr size_t kValueBytes = 2;
constexpr int kCodecShift = 3;
constexpr int kCapabilityMask = 0x7;
// A codec field of 31 (bytes 248..255) is an empty entry.
constexpr int kEmptyCodecField = 0x1F;
constexpr int kMaxValidCapability = 3;

std::string hexOf(const unsigned char* data, unsigned long len) {
    return VRLUtils::bin_to_hex_shared(data, static_cast<int>(len > 0x7FFFFFFFul ? 0x7FFFFFFFul : len));
}

}  // namespace

shared_const_buffer OXVideoDecoderCapacity::toData() const {
    size_t n = kMaxEntries;
    // Slot 7 needs no test: whether used or empty, it makes eight pair bytes. An empty list gives
    // n = 1, the end byte alone.
    for (size_t i = 0; i + 1 < kMaxEntries; ++i) {
        if (entries[i].codec == VIDEO_CODEC_NONE) {
            n = i + 1;
            break;
        }
    }
    std::vector<char> out(kValueBytes + n);
    const uint16_t v = static_cast<uint16_t>(value);
    out[0] = static_cast<char>(v >> 8);
    out[1] = static_cast<char>(v & 0xFF);
    for (size_t i = 0; i < n; ++i) {
        // Codec 1 with capability 2 gives 8 | 2 = 10. An empty pair's -1 shifts to 0xFFFFFFF8,
        // whose low byte 248 is the end mark.
        const uint32_t byte = (static_cast<uint32_t>(entries[i].codec) << kCodecShift) |
                              (static_cast<uint32_t>(entries[i].capability) & kCapabilityMask);
        out[kValueBytes + i] = static_cast<char>(byte & 0xFF);
    }
    return shared_const_buffer(out);
}

std::shared_ptr<OXVideoDecoderCapacity> OXVideoDecoderCapacity::initWithData(const unsigned char* data,
                                                                             unsigned long len) {
    if (data == nullptr || len < kValueBytes) return nullptr;
    auto cap = std::make_shared<OXVideoDecoderCapacity>();
    cap->value = static_cast<int16_t>(static_cast<uint16_t>((data[0] << 8) | data[1]));
    size_t stop = 0;
    for (; stop < kMaxEntries && kValueBytes + stop < len; ++stop) {
        const unsigned char byte = data[kValueBytes + stop];
        int codec = byte >> kCodecShift;
        // Done before the range check, so that an end byte is taken as the end of the list, not
        // tested as codec 31.
        if (codec == kEmptyCodecField) codec = VIDEO_CODEC_NONE;
        const int capability = byte & kCapabilityMask;
        if (codec > kVideoCodecCategoryMax) {
            VRL_LOGW("DecoderCapacity: invalid codec value:%d in index:%d. full binary:%s", codec,
                     static_cast<int>(stop), hexOf(data, len).c_str());
            break;
        }
        // Unlike a bad codec, a capability of 4 to 7 is only logged; the pair is stored as
        // received and reading goes on.
        if (capability > kMaxValidCapability) {
            VRL_LOGW("DecoderCapacity: invalid codec cap value:%d in index:%d. full binary:%s", capability,
                     static_cast<int>(stop), hexOf(data, len).c_str());
        }
        cap->entries[stop].codec = codec;
        cap->entries[stop].capability = capability;
        if (codec == VIDEO_CODEC_NONE) break;
    }
    // Also clears the capability bits an end byte of 249 to 255 left in its entry.
    for (size_t i = stop; i < kMaxEntries; ++i) cap->entries[i] = Entry{};
    return cap;
}

std::string OXVideoDecoderCapacity::simpleDesc() const {
    std::string out;
    // Goes through all eight entries: one pair 1:2 and value 1 give "1:2 ", seven times "-1; ",
    // then "f:1".
    for (const Entry& e : entries) {
        if (e.codec == VIDEO_CODEC_NONE) {
            out += "-1; ";
            continue;
        }
        out += static_cast<char>('0' + e.codec);
        out += ':';
        out += static_cast<char>('0' + e.capability);
        out += ' ';
    }
    out += "f:" + std::to_string(value);
    return out;
}

/*
 * Converts the per-frame record between its six wire bytes and three 16-bit fields, and maintains
 * the flag word among them. Parsing and serializing mirror each other, so a change to the order of
 * fields in one must be made in the other. The orientation mappers produce values already shifted
 * into position, which setFlag can merge directly.
 */
#include "VRLKit/Video/VRLVideoFrameContext.h"

#include <algorithm>
#include <string>

#include "VRLSdwan/Utils/VRLCommonUtil.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

// At most this many bytes of a malformed context are printed in the warning.
constexpr size_t kMaxLoggedBytes = 6144;
// Rotating an orientation value right by 3 bits gives 0..3 for the device
// field and 4, 8 or 12 for the camera field; anything larger is a plain bit.
constexpr unsigned kRotation = 3;
constexpr unsigned kLargestOrientationKey = 12;
constexpr unsigned kLargestDeviceKey = 3;
constexpr uint16_t kKeepWithoutDeviceField = 0xE7;
constexpr uint16_t kKeepWithoutCameraField = 0x9F;

uint16_t rotateRight16(uint16_t v, unsigned n) {
    // The cast drops what the left shift pushes past bit 15, leaving the low bits wrapped to the
    // top: 0x0001 becomes 0x2000, 0x0018 becomes 3.
    return static_cast<uint16_t>((v >> n) | (v << (16u - n)));
}

uint16_t readBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

std::shared_ptr<VRLVideoFrameContext> VRLVideoFrameContext::initWithData(const shared_const_buffer& data) {
    if (data.size() != kWireSize) {
        const size_t shown = std::min(data.size(), kMaxLoggedBytes);
        const std::string hex =
            shown == 0 ? std::string() : VRLCommonUtil::bin_to_hex_shared(data.bytes(), static_cast<int>(shown));
        VRL_LOGW("video context data size %d is not correct. first 6k:%s", static_cast<int>(data.size()), hex.c_str());
        return nullptr;
    }
    const uint8_t* p = data.bytes();
    // Fields outside the record keep their defaults.
    auto ctx = std::make_shared<VRLVideoFrameContext>();
    ctx->flags = readBE16(p);
    ctx->audioSeq = readBE16(p + 2);
    ctx->timeLow = readBE16(p + 4);
    return ctx;
}

shared_const_buffer VRLVideoFrameContext::toData() const {
    const uint8_t bytes[kWireSize] = {
        static_cast<uint8_t>(flags >> 8),    static_cast<uint8_t>(flags & 0xFF),
        static_cast<uint8_t>(audioSeq >> 8), static_cast<uint8_t>(audioSeq & 0xFF),
        static_cast<uint8_t>(timeLow >> 8),  static_cast<uint8_t>(timeLow & 0xFF)};
    return shared_const_buffer(bytes, sizeof(bytes));
}

void VRLVideoFrameContext::setFlag(unsigned short value) {
    const unsigned k = rotateRight16(value, kRotation);
    // 0x0080 gives 16 and 0x0001 gives 0x2000, so both are simply ORed in.
    if (k > kLargestOrientationKey) {
        flags = static_cast<uint16_t>(flags | value);
        return;
    }
    // Zero also lands here, so setFlag(0) clears the device field.
    if (k <= kLargestDeviceKey) {
        flags = static_cast<uint16_t>(flags & kKeepWithoutDeviceField);
    } else if (k % 4 == 0) {
        flags = static_cast<uint16_t>(flags & kKeepWithoutCameraField);
    }
    flags = static_cast<uint16_t>(flags | value);
}

uint16_t VRLVideoFrameContext::deviceOrientationFlagForTesting(int orientation) {
    switch (orientation) {
        case 2: return 0x0008;
        case 3: return 0x0018;
        case 4: return 0x0010;
        default: return 0x0000;
    }
}

// Check for -1 before calling setFlag: converted to 16 bits it is 0xFFFF, which would set every
// flag.
int VRLVideoFrameContext::cameraOrientationFlag(int orientation) {
    switch (orientation) {
        case 1: return 0x0000;
        case 2: return 0x0020;
        case 3: return 0x0060;
        case 4: return 0x0040;
        default: return -1;
    }
}

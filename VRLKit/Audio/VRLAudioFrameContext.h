#pragma once
// The 3-byte header that travels beside every Opus packet a member sends:
// the packet's duration (5, 10, 20 or 40 ms) and the sender's speech volume
// as a 4-bit code.
//
// Wire form: byte 0 flags (bit 7 extension present, bits 4-5 duration code,
// the other bits zero as sent and kept on receipt), then a big-endian 16-bit
// word whose low 4 bits are the volume code. toData always writes 3 bytes;
// initWithData takes any length when the extension bit is clear and exactly
// 3 bytes when it is set.

#include <cstdint>
#include <memory>

#include "VRLSdwan/Utils/shared_buffer.h"

// Values written into the flags byte's duration bits (4-5).
enum VRLAudioExtraAttribute : uint8_t {
    VRLAudioExtraAttributeMs20 = 0x00,
    VRLAudioExtraAttributeMs10 = 0x10,
    VRLAudioExtraAttributeMs40 = 0x20,
    VRLAudioExtraAttributeMs5 = 0x30,
};

class VRLAudioFrameContext {
public:
    static constexpr size_t kWireSize = 3;
    static constexpr uint8_t kExtensionBit = 0x80;
    static constexpr uint8_t kDurationMask = 0x30;
    static constexpr uint16_t kVolumeMask = 0x000F;
    static constexpr int kVolumeCodes = 16;
    // Mean absolute 16-bit amplitude of each volume code.
    static constexpr int vTable[kVolumeCodes] = {0,   10,  20,  40,  70,  110, 160, 220,
                                                 290, 370, 460, 560, 680, 820, 1000, 1200};

    VRLAudioFrameContext() = default;

    // Duration codes clear bits 4-5 first; any other value is OR-ed in as is.
    // Returns the flags byte as it was before the OR.
    uint8_t setFlag(VRLAudioExtraAttribute attr);
    bool hasExtContext() const { return (flags_ & kExtensionBit) != 0; }
    bool isFrameMs5() const { return (flags_ & kDurationMask) == VRLAudioExtraAttributeMs5; }
    bool isFrameMs10() const { return (flags_ & kDurationMask) == VRLAudioExtraAttributeMs10; }
    bool isFrameMs20() const { return (flags_ & kDurationMask) == VRLAudioExtraAttributeMs20; }
    bool isFrameMs40() const { return (flags_ & kDurationMask) == VRLAudioExtraAttributeMs40; }
    // The frame duration in ms that the duration bits name.
    int frameMs() const;

    // Volume code 0-15, or -1 without the extension.
    int getvolume() const;
    // Values outside 0..15 are refused with a warning; bits 4-15 are kept.
    void setVolume(int v);

    uint8_t flags() const { return flags_; }
    uint16_t word() const { return word_; }

    shared_const_buffer toData() const;
    // Empty when the bytes are not a context (see the header comment).
    static std::shared_ptr<VRLAudioFrameContext> initWithData(const shared_const_buffer& data);

private:
    uint8_t flags_ = kExtensionBit;
    uint16_t word_ = 0;
};

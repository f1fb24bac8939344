#pragma once
// Per-frame metadata that travels with every video image from capture to the
// encoder, over the transport beside the encoded frame, and from the decoder
// to the renderer. The first three fields form a fixed 6-byte big-endian
// record on the wire; the rest lives only in memory on one side.

#include <cstdint>
#include <memory>

#include "VRLKit/Video/OXVideoTransformMeta.h"
#include "VRLSdwan/Utils/shared_buffer.h"

// Bits of the flag word.
enum VRLVideoFrameFlag : uint16_t {
    VRLVideoFrameFlagIFrame = 0x0001,
    VRLVideoFrameFlagFrontCamera = 0x0002,
    VRLVideoFrameFlagMirrored = 0x0004,
    VRLVideoFrameFlagDeviceOrientationMask = 0x0018,
    VRLVideoFrameFlagCameraOrientationMask = 0x0060,
    VRLVideoFrameFlagNotRenderToScreen = 0x0080,
};

class VRLVideoFrameContext {
public:
    static constexpr size_t kWireSize = 6;

    // Parses the 6-byte wire form; any other length logs a warning and gives
    // an empty pointer.
    static std::shared_ptr<VRLVideoFrameContext> initWithData(const shared_const_buffer& data);
    shared_const_buffer toData() const;

    // ORs a flag in; an orientation value first clears its own field (see the
    // source for the exact rule).
    void setFlag(unsigned short value);
    uint16_t getFlags() const { return flags; }

    bool isIFrame() const { return (flags & VRLVideoFrameFlagIFrame) != 0; }
    bool isFrontCamera() const { return (flags & VRLVideoFrameFlagFrontCamera) != 0; }
    bool isMirrored() const { return (flags & VRLVideoFrameFlagMirrored) != 0; }
    bool flagNotRenderToScreen() const { return (flags & VRLVideoFrameFlagNotRenderToScreen) != 0; }
    // Both unshifted, as stored in the flag word.
    uint16_t deviceOrientation() const { return flags & VRLVideoFrameFlagDeviceOrientationMask; }
    uint16_t cameraOrientation() const { return flags & VRLVideoFrameFlagCameraOrientationMask; }

    // Flag-word values of orientation source values 1 to 4 (anything else:
    // device 0, camera "leave unchanged", reported as -1).
    static uint16_t deviceOrientationFlagForTesting(int orientation);
    static int cameraOrientationFlag(int orientation);

    // Wire fields.
    uint16_t flags = 0;
    uint16_t audioSeq = 0;
    uint16_t timeLow = 0;
    // Local only.
    uint8_t localMark = 0;
    int64_t timestamp = 0;
    uint8_t decodeMark = 0;
    std::shared_ptr<OXVideoTransformMeta> transformMeta;
};

#pragma once
// One Opus frame waiting in a jitter buffer, with the marks the buffer puts
// on it for the receive session.

#include <cstdint>
#include <memory>

#include "VRLKit/Audio/VRLAudioFrameContext.h"
#include "VRLSdwan/Utils/shared_buffer.h"

struct VRLBufferFrame {
    shared_const_buffer payload;
    int16_t seqid = 0;
    // The frame before this one is missing: restore it from this frame's
    // in-band FEC data first.
    bool fecFirst = false;
    // Drop without decoding (the buffer is catching up).
    bool skip = false;
    // Level for the ring buffer's tryFastPlay, 0-6.
    int32_t fastPlayLevel = 0;
    // How often the frame was handed out again in place of a missing one.
    int32_t repeatCount = 0;
    std::shared_ptr<VRLAudioFrameContext> context;
    // Steady ms at which the jitter buffer queued the frame.
    int64_t arrivalMs = 0;
};

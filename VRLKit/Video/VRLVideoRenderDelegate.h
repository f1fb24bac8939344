#pragma once
// One queued received frame, and the incoming session's side of the render
// scheduler.

#include <cstdint>
#include <memory>

#include "VRLKit/Video/VRLVideoFrameContext.h"
#include "VRLSdwan/Utils/shared_buffer.h"

struct VRLRenderFrame {
    shared_const_buffer frame;
    std::shared_ptr<VRLVideoFrameContext> context;
    uint16_t seq = 0;  // transport sequence number
};

class VRLVideoRenderDelegate {
public:
    virtual ~VRLVideoRenderDelegate() = default;
    // The frame's time has come: decode it, and show it unless its context
    // says not-to-screen.
    virtual void readyToRenderVideoFrame(std::shared_ptr<VRLRenderFrame> frame) = 0;
    virtual bool isLastFrameDecoded() const = 0;
    // n frames were dropped or will not be shown.
    virtual void reportSkipFrameNumber(int n) = 0;
};

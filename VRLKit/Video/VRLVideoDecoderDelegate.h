#pragma once
// Receiver of a decoder's output, called on the implementation's threads.

#include <memory>

#include "VRLKit/Video/OXVideoImageBuffer.h"
#include "VRLKit/Video/VRLVideoFormat.h"
#include "VRLKit/Video/VRLVideoFrameContext.h"

class VRLVideoDecoderDelegate {
public:
    virtual void decodeOutput(std::shared_ptr<OXVideoImageBuffer> image, std::shared_ptr<VRLVideoFrameContext> context) = 0;
    virtual void onVideoFormatChange(std::shared_ptr<VRLVideoFormat> format) = 0;
    // The decoder cannot go on without a key frame.
    virtual void decodeFailedNeedIFrame() = 0;
    virtual ~VRLVideoDecoderDelegate() = default;
};

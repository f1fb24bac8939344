#pragma once
// Receiver of an encoder's output. Called on the implementation's own worker
// thread; implementers hop to their own queue when they need one.

#include <memory>

#include "VRLKit/Video/VRLVideoFormat.h"
#include "VRLKit/Video/VRLVideoFrameContext.h"
#include "VRLSdwan/Utils/shared_buffer.h"

class VRLVideoEncoderDelegate {
public:
    // One encoded frame with the context it was encoded with; key frames have
    // the I-frame bit set. Timestamps in milliseconds.
    virtual void encodeOutput(shared_const_buffer frame, std::shared_ptr<VRLVideoFrameContext> context, long long pts,
                              long long dts) = 0;
    virtual void onVideoFormatChange(std::shared_ptr<VRLVideoFormat> format) = 0;
    virtual ~VRLVideoEncoderDelegate() = default;
};

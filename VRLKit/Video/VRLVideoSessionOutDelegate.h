#pragma once
// Receiver of an outgoing stream's encoded frames (the video engine).

#include <memory>

#include "VRLKit/Video/VRLVideoFrameContext.h"
#include "VRLSdwan/Utils/shared_buffer.h"

class VRLVideoSessionOutDelegate {
public:
    virtual void outputVideoData(shared_const_buffer frame, std::shared_ptr<VRLVideoFrameContext> context, short seq,
                                 bool isThumb) = 0;
    virtual ~VRLVideoSessionOutDelegate() = default;
};

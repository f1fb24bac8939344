#pragma once
// The video engine's side of an incoming video session.

#include <memory>

#include "VRLKit/Video/OXVideoImageBuffer.h"
#include "VRLKit/Video/VRLVideoFrameContext.h"

class VRLVideoSessionInDelegate {
public:
    // A decoded image that may be shown; called on the decoder's thread.
    virtual void receiveVideoFrame(std::shared_ptr<OXVideoImageBuffer> image, std::shared_ptr<VRLVideoFrameContext> context,
                                   unsigned long long uid) = 0;
    // The session needs a key frame from the member.
    virtual void askForIFrame(long long uid) = 0;
    virtual ~VRLVideoSessionInDelegate() = default;
};

#pragma once
// The policy an outgoing stream asks, before encoding, at what size to encode
// a captured image for the bitrate the transport currently suggests.

#include <memory>

#include "VRLKit/Video/OXVideoSize.h"

#include "VRLKit/Video/VRLVideoEngineLoad.h"

class VRLVideoEncodeOutputSizeAdjuster {
public:
    // The engine whose load the streams read through the policy.
    virtual void setVideoEngine(std::weak_ptr<VRLVideoEngineLoad> engine) = 0;
    virtual std::weak_ptr<VRLVideoEngineLoad> getVideoEngine() const = 0;
    // A copy: the capture path, the codec switch and the tick read it on
    // different threads.
    virtual OXVideoSize getLastSize() const = 0;
    // bitrate in bits per second; the third argument is unused by the
    // default policy, and so is the frame rate.
    virtual OXVideoSize calculateCurrSize(OXVideoSize image, int suggestedBitrate, int reserved, int frameRate) = 0;
    virtual void setLastSize(OXVideoSize size) = 0;
    virtual void setHalfSizeHint(bool on) = 0;
    virtual void setEncoderSupportQuickSizeChange(bool on) = 0;
    virtual ~VRLVideoEncodeOutputSizeAdjuster() = default;
};

// The default policy; the flag has no effect.
std::shared_ptr<VRLVideoEncodeOutputSizeAdjuster> createDefAdjuster(bool forThumb);

#pragma once
// The decoder implementation a factory installs behind VRLVideoDecoder. Images
// arrive later through the wrapper's delegate, on the implementation's threads.

#include <memory>
#include <string>

#include "VRLKit/CallQuality/VRLPublicIndicator.h"
#include "VRLKit/Video/VRLVideoFrameContext.h"
#include "VRLKit/Video/VideoCodecTypes.h"
#include "VRLSdwan/Utils/shared_buffer.h"

class VRLVideoDecoderImpl {
public:
    virtual void decode(shared_const_buffer frame, std::shared_ptr<VRLVideoFrameContext> context) = 0;
    virtual void invalidDecodeConfig() = 0;
    virtual void pause(bool paused) = 0;
    virtual bool isLastFrameDecoded() const = 0;
    virtual std::string detailTimeCost() const = 0;
    virtual int lastAvgFrameTimeCost() const = 0;
    virtual VRLPublicIndicator getCodecCostTimeMetrix() = 0;
    virtual VideoCodecSupport queryCodecSupport(VideoCodecCategory c) const = 0;
    // 0 software, 1 hardware with images copied to memory, 2 hardware surfaces.
    virtual int32_t isHardwareAccelerated() const = 0;
    virtual bool setVideoCodecMode(VideoCodecMode mode) const = 0;
    virtual void destroy() = 0;

protected:
    virtual ~VRLVideoDecoderImpl() = default;
};

#pragma once
// The encoder implementation a factory installs behind VRLVideoEncoder. It
// runs its codec on its own worker thread and must accept calls from any
// thread; it reads the wrapper's settings and delegate through its back
// pointer. The slot order is part of the interface.

#include <memory>
#include <string>

#include "VRLKit/CallQuality/VRLPublicIndicator.h"
#include "VRLKit/Video/OXVideoImageBuffer.h"
#include "VRLKit/Video/VRLVideoFrameContext.h"
#include "VRLKit/Video/VideoCodecTypes.h"
#include "VRLSdwan/Utils/shared_buffer.h"

class VRLVideoEncoderImpl {
public:
    virtual OXVideoSize getOutputSize() const = 0;
    virtual bool setOutputSize(OXVideoSize size) = 0;
    virtual bool setMaxBitRate(uint32_t bps) = 0;
    virtual void setAverageBitRate(uint32_t bps) = 0;
    virtual void setExpectedFrameRate(uint32_t fps) = 0;
    virtual void setGopSize(int frames) = 0;
    virtual VideoCodecCategory getVideoCodecCategory() const = 0;
    virtual bool setVideoCodecCategory(VideoCodecCategory c) = 0;
    virtual VRLPublicIndicator getCodecCostTimeMetrix() const = 0;
    virtual VideoCodecMode getVideoCodecMode() const = 0;
    virtual bool setVideoCodecMode(VideoCodecMode mode) = 0;
    virtual void encode(std::shared_ptr<OXVideoImageBuffer> image, std::shared_ptr<VRLVideoFrameContext> context,
                        int seiType, shared_const_buffer seiPayload) = 0;
    virtual void forceIFrame() = 0;
    virtual void invalidEncodeConfig() = 0;
    virtual void pause(bool paused) = 0;
    virtual VideoCodecSupport queryCodecSupport(VideoCodecCategory c) const = 0;
    virtual int32_t isHardwareAccelerated() const = 0;
    virtual void prepareEncodeContext(OXPixelFormat format, const OXVideoSize& size) = 0;
    virtual std::string detailTimeCost() const = 0;
    virtual int pendingFrameCnt() const = 0;
    // Drains the codec through the delegate, interval ms between outputs, at
    // most countLimit frames (-1: no limit); returns when done.
    virtual void flush(int interval, int countLimit) = 0;
    virtual bool isReady() = 0;
    virtual bool setRateControlMethod(RateControlMethod m) = 0;
    virtual RateControlMethod getRateControlMethod() const = 0;
    virtual bool setVideoContentType(VideoContentType t) = 0;
    virtual VideoContentType getVideoContentType() const = 0;
    virtual bool SetMaxDelayTasks(int tasks) = 0;
    virtual int getPendingTasks() const = 0;
    // Ends the implementation; it frees itself, possibly on another thread.
    virtual void destroy() = 0;
    virtual void addExcludeEncoder(const std::string& name) const = 0;
    virtual void clearExcludeEncoders() const = 0;

protected:
    // Only destroy() ends an implementation.
    virtual ~VRLVideoEncoderImpl() = default;
};

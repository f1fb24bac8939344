#pragma once
// The core library's handle on a video decoder; forwards to the
// implementation a factory made, or answers fixed defaults without one.

#include <atomic>
#include <memory>
#include <string>

#include "VRLKit/Video/VRLVideoDecoderDelegate.h"
#include "VRLKit/Video/VRLVideoDecoderImpl.h"
#include "VRLSdwan/Utils/VRLMutex.h"

class VRLVideoDecoder {
public:
    using Factory = void* (*)(VRLVideoDecoder*);

    static std::shared_ptr<VRLVideoDecoder> init();
    static std::shared_ptr<VRLVideoDecoder> init(Factory factory);
    VRLVideoDecoder();
    explicit VRLVideoDecoder(Factory factory);
    ~VRLVideoDecoder();
    VRLVideoDecoder(const VRLVideoDecoder&) = delete;
    VRLVideoDecoder& operator=(const VRLVideoDecoder&) = delete;

    bool hasImpl() const { return impl_ != nullptr; }

    std::shared_ptr<VRLVideoDecoderDelegate> getDelegate() const;
    void setDelegate(std::shared_ptr<VRLVideoDecoderDelegate> d);
    void resetDelegate() { setDelegate(nullptr); }

    void decode(shared_const_buffer frame, std::shared_ptr<VRLVideoFrameContext> context);
    bool isLastFrameDecoded() const;
    std::string detailTimeCost() const;
    int lastAvgFrameTimeCost() const;
    VRLPublicIndicator getCodecCostTimeMetrix();
    VideoCodecSupport queryCodecSupport(VideoCodecCategory c) const;
    int32_t isHardwareAccelerated() const;
    bool setVideoCodecMode(VideoCodecMode mode) const;

    // Drop the codec context; the next key frame builds a new one.
    void invalidate();
    // Pause and drop the codec context.
    void stop();
    void resume();

    std::atomic<uint64_t> uid{0};

private:
    mutable vrl::Mutex delegateMutex_;
    std::shared_ptr<VRLVideoDecoderDelegate> delegate_ VRL_GUARDED_BY(delegateMutex_);
    VRLVideoDecoderImpl* impl_ = nullptr;
};

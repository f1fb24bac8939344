#pragma once
// The core library's only handle on a video encoder: it keeps a few settings
// and forwards every operation to the implementation a factory made. Without
// an implementation every operation is a no-op with a fixed default result.
//
// The implementation reads the settings and the delegate from its own worker
// thread while the owner changes them, so they are atomics and the delegate
// sits behind a small lock.

#include <atomic>
#include <memory>
#include <string>

#include "VRLKit/Video/VRLVideoEncoderDelegate.h"
#include "VRLKit/Video/VRLVideoEncoderImpl.h"
#include "VRLSdwan/Utils/VRLMutex.h"

class VRLVideoEncoder {
public:
    using Factory = void* (*)(VRLVideoEncoder*);

    static constexpr uint32_t kDefaultFrameRate = 30;
    static constexpr int kDefaultGopSize = 30;

    static std::shared_ptr<VRLVideoEncoder> init();
    static std::shared_ptr<VRLVideoEncoder> init(Factory factory);
    VRLVideoEncoder();
    explicit VRLVideoEncoder(Factory factory);
    ~VRLVideoEncoder();
    VRLVideoEncoder(const VRLVideoEncoder&) = delete;
    VRLVideoEncoder& operator=(const VRLVideoEncoder&) = delete;

    bool hasImpl() const { return impl_ != nullptr; }

    // The receiver of encoded frames (a strong reference: owners clear it).
    std::shared_ptr<VRLVideoEncoderDelegate> getDelegate() const;
    void setDelegate(std::shared_ptr<VRLVideoEncoderDelegate> d);
    void resetDelegate() { setDelegate(nullptr); }

    // Stored settings.
    void setAverageBitRate(uint32_t bps);
    uint32_t getAverageBitRate() const { return averageBitRate.load(); }
    void setGopSize(int frames);
    int getGopSize() const { return gopSize.load(); }
    void setExpectedFrameRate(uint32_t fps);

    // Forwarded to the implementation.
    OXVideoSize getOutputSize() const;
    bool setOutputSize(OXVideoSize size);
    bool setMaxBitRate(uint32_t bps);
    VideoCodecCategory getVideoCodecCategory() const;
    bool setVideoCodecCategory(VideoCodecCategory c);
    VRLPublicIndicator getCodecCostTimeMetrix() const;
    VideoCodecMode getVideoCodecMode() const;
    bool setVideoCodecMode(VideoCodecMode mode);
    void encode(std::shared_ptr<OXVideoImageBuffer> image, std::shared_ptr<VRLVideoFrameContext> context, int seiType,
                shared_const_buffer seiPayload);
    void forceIFrame();
    void invalidEncodeConfig();
    void pause(bool paused);
    VideoCodecSupport queryCodecSupport(VideoCodecCategory c) const;
    int32_t isHardwareAccelerated() const;
    void prepareEncodeContext(OXPixelFormat format, const OXVideoSize& size);
    std::string detailTimeCost() const;
    int pendingFrameCnt() const;
    void flush(int interval, int countLimit);
    bool isReady();
    bool setRateControlMethod(RateControlMethod m);
    RateControlMethod getRateControlMethod() const;
    bool setVideoContentType(VideoContentType t);
    VideoContentType getVideoContentType() const;
    bool SetMaxDelayTasks(int tasks);
    int getPendingTasks() const;
    void addExcludeEncoder(const std::string& name) const;
    void clearExcludeEncoders() const;

    // Pause while in the background; a fresh codec context when back.
    void handleEnterBackground();
    void handleEnterForeground();

    // Read by the implementation through its back pointer.
    std::atomic<uint64_t> uid{0};
    std::atomic<bool> isThumb{true};
    std::atomic<uint32_t> averageBitRate{0};
    std::atomic<uint32_t> frameRate{kDefaultFrameRate};
    std::atomic<int> gopSize{kDefaultGopSize};

private:
    mutable vrl::Mutex delegateMutex_;
    std::shared_ptr<VRLVideoEncoderDelegate> delegate_ VRL_GUARDED_BY(delegateMutex_);
    VRLVideoEncoderImpl* impl_ = nullptr;
};

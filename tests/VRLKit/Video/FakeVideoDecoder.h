#pragma once
// A fake decoder implementation on its own worker thread: every frame becomes
// a small I420 image, or a failure report while the test asks for failures.
// Like a real one, it may be destroyed on its worker, when the delegate it
// holds for a delivery was the last reference to the decoder's owner.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "VRLKit/Video/VRLVideoDecoder.h"
#include "VRLSdwan/Utils/VRLThread.h"

namespace vrltest {

class FakeVideoDecoderImpl : public VRLVideoDecoderImpl {
public:
    static void* factory(VRLVideoDecoder* wrapper);
    // The implementation the factory made last.
    static FakeVideoDecoderImpl* last();

    explicit FakeVideoDecoderImpl(VRLVideoDecoder* wrapper);

    void decode(shared_const_buffer frame, std::shared_ptr<VRLVideoFrameContext> context) override;
    void invalidDecodeConfig() override { invalidations.fetch_add(1); }
    void pause(bool paused) override { paused_.store(paused); }
    bool isLastFrameDecoded() const override;
    std::string detailTimeCost() const override { return "fake"; }
    int lastAvgFrameTimeCost() const override { return avgCost.load(); }
    VRLPublicIndicator getCodecCostTimeMetrix() override { return {}; }
    VideoCodecSupport queryCodecSupport(VideoCodecCategory) const override { return VIDEO_CODEC_SUPPORT_SOFTWARE; }
    int32_t isHardwareAccelerated() const override { return 0; }
    bool setVideoCodecMode(VideoCodecMode) const override { return true; }
    void destroy() override;

    std::atomic<bool> failing{false};
    std::atomic<int> avgCost{-1};
    std::atomic<int> decoded{0};
    std::atomic<int> invalidations{0};

protected:
    // Only destroy() ends an implementation (a test may derive one).
    ~FakeVideoDecoderImpl() override = default;

private:
    struct Item {
        shared_const_buffer frame;
        std::shared_ptr<VRLVideoFrameContext> context;
    };
    void run();
    void runThenEnd();

    VRLVideoDecoder* wrapper_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Item> queue_;
    bool stopping_ = false;
    bool busy_ = false;
    std::atomic<bool> paused_{false};
    bool selfDelete_ = false;  // written and read on the worker thread only
    VRLThread worker_;
};

}  // namespace vrltest

#pragma once
// A fake encoder implementation whose readiness, pace and worker thread the
// test controls. Each encoded frame carries the encoder's serial number and
// its own frame number, so tests can tell which encoder produced what.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VRLKit/Video/VRLVideoEncoder.h"

namespace vrltest {

struct FakeEncodedFrame {
    uint32_t encoderSerial = 0;
    uint32_t frameNumber = 0;
};
// Parses the payload the fake encoder writes.
FakeEncodedFrame parseFakeFrame(const shared_const_buffer& frame);

class FakeVideoEncoderImpl;

// Settings for the encoders the factory makes next, and the list of encoders
// made so far. One per test; process-wide because the factory is a plain
// function.
class FakeEncoderControl {
public:
    static FakeEncoderControl& instance();
    void resetForTest();

    // The factory to install: makes a FakeVideoEncoderImpl.
    static void* factory(VRLVideoEncoder* wrapper);
    // A factory that makes nothing.
    static void* nullFactory(VRLVideoEncoder*) { return nullptr; }

    // New encoders are ready this long after prepareEncodeContext (kit clock);
    // a negative value: never ready.
    void setReadyDelayMs(int64_t ms);
    // Encoders made from now on start held (see FakeVideoEncoderImpl::setHold).
    void setHold(bool hold);
    // While held, every encoder's isReady() waits for the release: a switch
    // thread asking stays just there.
    void holdReadyQueries(bool held);
    size_t readyQueriesWaiting() const;
    void waitWhileReadyQueriesHeld();
    void setCategory(VideoCodecCategory c);
    // What encoders made from now on answer for every codec they are asked
    // about (software by default).
    void setSupport(VideoCodecSupport s);

    std::vector<FakeVideoEncoderImpl*> created() const;
    size_t createdCount() const;
    // Encoders made and not yet destroyed.
    size_t liveCount() const;
    // Journal of the calls the encoders received, "serial:call".
    std::vector<std::string> journal() const;
    void note(uint32_t serial, const std::string& call);
    // Frames handed to the encoders: those of thumbnail encoders, and those
    // that arrived already marked as key frames. An encoder marks only the
    // frames it encodes, so a marked arrival carries another encoder's mark.
    void countFrame(bool thumbnail, bool marked);
    size_t thumbnailFrames() const;
    size_t framesMarkedOnArrival() const;

    int64_t readyDelayMs() const;
    bool hold() const;
    VideoCodecCategory category() const;
    VideoCodecSupport support() const;

private:
    mutable std::mutex mutex_;
    int64_t readyDelayMs_ = 0;
    bool hold_ = false;
    VideoCodecCategory category_ = VIDEO_CODEC_H264;
    VideoCodecSupport support_ = VIDEO_CODEC_SUPPORT_SOFTWARE;
    uint32_t nextSerial_ = 1;
    std::vector<FakeVideoEncoderImpl*> created_;
    std::vector<std::string> journal_;
    size_t thumbnailFrames_ = 0;
    size_t framesMarkedOnArrival_ = 0;
    bool readyQueriesHeld_ = false;
    size_t readyQueriesWaiting_ = 0;
    std::condition_variable readyRelease_;
    friend class FakeVideoEncoderImpl;
};

class FakeVideoEncoderImpl : public VRLVideoEncoderImpl {
public:
    FakeVideoEncoderImpl(VRLVideoEncoder* wrapper, uint32_t serial);

    uint32_t serial() const { return serial_; }
    VRLVideoEncoder* wrapper() const { return wrapper_; }
    uint32_t averageBitRate() const;
    int gopSize() const;
    int forcedIFrames() const;
    // While held, this encoder queues frames but does not output them.
    void setHold(bool hold);

    OXVideoSize getOutputSize() const override;
    bool setOutputSize(OXVideoSize size) override;
    bool setMaxBitRate(uint32_t) override { return true; }
    void setAverageBitRate(uint32_t bps) override;
    void setExpectedFrameRate(uint32_t) override {}
    void setGopSize(int frames) override;
    VideoCodecCategory getVideoCodecCategory() const override;
    bool setVideoCodecCategory(VideoCodecCategory c) override;
    VRLPublicIndicator getCodecCostTimeMetrix() const override { return {}; }
    VideoCodecMode getVideoCodecMode() const override { return VIDEO_CODEC_MODE_AUTO; }
    bool setVideoCodecMode(VideoCodecMode) override { return true; }
    void encode(std::shared_ptr<OXVideoImageBuffer> image, std::shared_ptr<VRLVideoFrameContext> context, int seiType,
                shared_const_buffer seiPayload) override;
    void forceIFrame() override;
    void invalidEncodeConfig() override;
    void pause(bool paused) override;
    VideoCodecSupport queryCodecSupport(VideoCodecCategory) const override { return support_; }
    int32_t isHardwareAccelerated() const override { return 0; }
    void prepareEncodeContext(OXPixelFormat format, const OXVideoSize& size) override;
    std::string detailTimeCost() const override { return "fake"; }
    int pendingFrameCnt() const override;
    void flush(int interval, int countLimit) override;
    bool isReady() override;
    bool setRateControlMethod(RateControlMethod) override { return true; }
    RateControlMethod getRateControlMethod() const override { return RATE_CONTROL_VBR; }
    bool setVideoContentType(VideoContentType) override { return true; }
    VideoContentType getVideoContentType() const override { return VIDEO_CONTENT_CAMERA; }
    bool SetMaxDelayTasks(int) override { return true; }
    int getPendingTasks() const override { return pendingFrameCnt(); }
    void destroy() override;
    void addExcludeEncoder(const std::string&) const override {}
    void clearExcludeEncoders() const override {}

private:
    ~FakeVideoEncoderImpl() override;
    struct Item {
        std::shared_ptr<VRLVideoFrameContext> context;
    };
    void workerLoop();
    void runWorker();
    void output(const Item& item);

    VRLVideoEncoder* wrapper_;
    const uint32_t serial_;
    const VideoCodecSupport support_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Item> queue_;
    bool stopping_ = false;
    bool hold_ = false;
    bool paused_ = false;
    bool prepared_ = false;
    int64_t readyAtMs_ = -1;
    bool keyNext_ = true;
    int forced_ = 0;
    uint32_t frameNumber_ = 0;
    uint32_t averageBitRate_ = 0;
    int gopSize_ = 0;
    VideoCodecCategory category_;
    OXVideoSize size_;
    std::mutex outputMutex_;  // one output at a time: worker or flush
    bool selfDelete_ = false;  // written and read on the worker thread only
    std::thread worker_;
};

}  // namespace vrltest

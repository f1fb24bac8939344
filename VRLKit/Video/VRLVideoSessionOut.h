#pragma once
// One outgoing encoded video stream (main or thumbnail). It paces captured
// images down to a frame rate derived from the bitrate, corrects the bitrate
// it gives the encoder by what the encoder really produces, asks the size
// policy at what size to encode and switches encoders when the size or codec
// must change, stamps each frame with the audio recording sequence for lip
// sync, and hands every encoded frame to its delegate. Key-frame requests of
// members are answered under a spacing rule.
//
// Threads: images arrive on the capture path, encoded frames on the
// encoder's worker, the once-a-second tick on the shared strand, key-frame
// requests on the transport's thread, and the encoder switch runs on a
// thread of its own. The stream owns its switch threads; each holds the
// stream while it runs, so the stream's end joins threads that are done, or
// hands the one it ends on to the thread reaper.

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "VRLKit/CallQuality/VRLCallQuality.h"
#include "VRLKit/Video/OXCodecMetrix.h"
#include "VRLKit/Video/VRLVideoAudioPort.h"
#include "VRLKit/Video/VRLVideoEncodeOutputSizeAdjuster.h"
#include "VRLKit/Video/VRLVideoEncoder.h"
#include "VRLKit/Video/VRLVideoSessionOutDelegate.h"
#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/VRLThread.h"

// VRLVideoSessionOut is defined in VRLVideoSessionOut.cpp and VRLVideoSessionOutSwitch.cpp.
class VRLVideoSessionOut : public VRLVideoEncoderDelegate, public std::enable_shared_from_this<VRLVideoSessionOut> {
public:
    using EncoderFactory = VRLVideoEncoder::Factory;

    static std::shared_ptr<VRLVideoSessionOut> init(EncoderFactory factory);
    VRLVideoSessionOut();
    ~VRLVideoSessionOut() override;

    // From the encoder.
    void encodeOutput(shared_const_buffer frame, std::shared_ptr<VRLVideoFrameContext> context, long long pts,
                      long long dts) override;
    void onVideoFormatChange(std::shared_ptr<VRLVideoFormat> format) override;

    virtual void processNewVideoCaptureData(std::shared_ptr<OXVideoImageBuffer> image,
                                            std::shared_ptr<VRLVideoFrameContext> context);
    // A member asks for a key frame; c is the codec decided for it (-1 none).
    virtual void forceIFrame(long long uid, VideoCodecCategory c);
    virtual void prepareEncoder(OXPixelFormat format, const OXVideoSize& size);
    virtual bool isSwitchingOutputSizeTo(const OXVideoSize& size) const;
    virtual bool startSwitchOutputSizeTo(const OXVideoSize& last, const OXVideoSize& to, OXPixelFormat format);
    virtual bool startSwitchCodecTo(VideoCodecCategory c);
    virtual int calculateGopSizeWhenCreate(int ignored);
    virtual bool adjustBitrateMultifier();

    // Builds a replacement encoder for a new size or codec and hands over to
    // it once ready (c = -1 keeps the codec).
    bool switchEncoder(const OXVideoSize& last, const OXVideoSize& to, OXPixelFormat format, VideoCodecCategory c);

    void setUid(uint64_t uid);
    void setAverageBitrate(unsigned bps);
    unsigned getAverageBitrate() const;
    void setMaxBitRate(unsigned bps);
    void setFramerate(unsigned fps);
    bool setVideoCodecCategory(VideoCodecCategory c);
    VideoCodecCategory getVideoCodecCategory() const;
    VideoCodecCategory getUsedVideoCodecCategory() const;
    bool setVideoCodecMode(VideoCodecMode mode);
    VideoCodecMode getVideoCodecMode() const;
    bool setVideoContentType(VideoContentType t);
    VideoContentType getVideoContentType() const;

    int realBitrate() const;
    float bitrateOverflowRate() const;
    bool isAllowForceIFrame() const;

    void handleEnterBackground();
    void handleEnterForeground();
    // Waits for the encoder switches still under way to end. For an owner
    // letting go of the stream, after handleEnterBackground(): each switch
    // then finds its replacement abandoned at its next look. A switch thread
    // holds the stream, so one left running would end the stream, and what
    // the stream holds, later on that thread, past its owner's stop (at
    // process exit, past the kit's own teardown).
    void joinSwitchThreads();

    // A consistent copy of the encoder in use / the replacement being prepared.
    std::shared_ptr<VRLVideoEncoder> currentEncoder() const;
    std::shared_ptr<VRLVideoEncoder> currentSwitchingEncoderForTesting() const;
    std::shared_ptr<OXCodecMetrix> metrix() const { return codecMetrix; }
    float getBitrateMultiplierForTesting() const { return bitrateMultiplier.load(); }
    void setBitrateMultiplierForTesting(float m) { bitrateMultiplier.store(m); }
    int getTargetFrameRateForTesting() const { return targetFrameRate.load(); }
    // The rate last given to setFramerate.
    int getExpectedFrameRate() const { return expectedFrameRate.load(); }
    bool getHalfSizeHintForTesting() const { return halfSizeHint.load(); }
    // Switch threads still running in the process (for orderly shutdown).
    static int runningSwitchThreadsForTesting();

    // Written by the engine when it makes the stream.
    std::shared_ptr<VRLVideoSessionOutDelegate> delegate;
    bool isThumb = false;
    std::shared_ptr<VRLCallQuality> callQuality;
    std::shared_ptr<VRLVideoAudioPort> audioEngine;
    std::shared_ptr<VRLVideoEncodeOutputSizeAdjuster> sizeAdjuster;
    // Whether this is a low-end device; empty: the device information decides.
    std::function<bool()> lowEndDevice;
    // Written by the engine before every image.
    std::atomic<int> suggestedBitrate{0};  // kbit/s
    std::atomic<int> repairRateJump{0};
    std::atomic<int> callMode{1};
    std::atomic<bool> overPermit{false};

protected:
    friend class TmpVideoEncoderDelegate;
    friend struct VRLVideoSwitchThread;

    // Steps of the per-image path.
    void applyTierRule(int s);
    void applyFrameRateCaps();
    bool encoderBehind() const;
    bool isLowEnd() const;
    bool paceOut();
    void applyBitrate(int s, int f);
    void applyOutputSize(const std::shared_ptr<OXVideoImageBuffer>& image, int f);
    bool shouldForceIFrameNow(int64_t now) const;
    void onTick();
    void applyHalfSizeHintOnTick();
    void reportHistory();
    const char* streamName() const { return isThumb ? "thumb" : "main"; }
    uint64_t encoderUid() const;

    // encoder, switchingEncoder, switch state and threads, iFrameTimes, videoFormat
    mutable vrl::RecursiveMutex mutex;
    std::shared_ptr<VRLVideoEncoder> encoder VRL_GUARDED_BY(mutex);
    std::atomic<short> seq{0};
    std::atomic<int> targetFrameRate{30};
    std::atomic<int> expectedFrameRate{30};
    float frameCredit = 0;        // capture path only
    int frameCreditTenths_ = 0;  // the credit rounded to tenths, capture path only
    std::shared_ptr<VRLVideoFormat> videoFormat VRL_GUARDED_BY(mutex);
    std::shared_ptr<OXCodecMetrix> codecMetrix;
    std::atomic<bool> halfSizeHint{false};
    std::atomic<bool> autoCodec{false};
    EncoderFactory encoderFactory = nullptr;
    std::shared_ptr<VRLVideoEncoder> switchingEncoder VRL_GUARDED_BY(mutex);
    std::vector<VRLThread> switchThreads VRL_GUARDED_BY(mutex);
    OXVideoSize switchingSize VRL_GUARDED_BY(mutex);
    int64_t lastScaleUpTime VRL_GUARDED_BY(mutex) = 0;
    int64_t lastScaleDownTime VRL_GUARDED_BY(mutex) = 0;
    int64_t scaleInTryStart VRL_GUARDED_BY(mutex) = 0;
    VideoCodecCategory switchingCodec VRL_GUARDED_BY(mutex) = VIDEO_CODEC_NONE;
    std::atomic<int> lastPixelFormat{OX_PIX_FMT_NONE};
    std::deque<int64_t> iFrameTimes VRL_GUARDED_BY(mutex);
    std::atomic<float> bitrateMultiplier{1.0f};
    std::atomic<int> lastBitrate{0};
};

// The go-between that receives a replacement encoder's output until its
// first frame cuts the previous encoder off.
class TmpVideoEncoderDelegate : public VRLVideoEncoderDelegate,
                                public std::enable_shared_from_this<TmpVideoEncoderDelegate> {
public:
    void encodeOutput(shared_const_buffer frame, std::shared_ptr<VRLVideoFrameContext> context, long long pts,
                      long long dts) override;
    void onVideoFormatChange(std::shared_ptr<VRLVideoFormat> format) override;
    ~TmpVideoEncoderDelegate() override;

    void setPreviousEncoder(std::shared_ptr<VRLVideoEncoder> previous);

    std::shared_ptr<VRLVideoEncoder> createdEncoder;
    std::shared_ptr<VRLVideoSessionOut> stream;

private:
    // previousEncoder and pendingFormat: switch thread and encoder worker
    vrl::Mutex mutex_;
    std::shared_ptr<VRLVideoEncoder> previousEncoder VRL_GUARDED_BY(mutex_);
    std::shared_ptr<VRLVideoFormat> pendingFormat VRL_GUARDED_BY(mutex_);
};

// Hands the previous encoder to a go-between; any other delegate is refused.
void swicth_on_delegate(std::shared_ptr<VRLVideoEncoderDelegate> d, std::shared_ptr<VRLVideoEncoder> previous);

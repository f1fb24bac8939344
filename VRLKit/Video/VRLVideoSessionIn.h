#pragma once
// The receive side of one remote member's video: received frames are queued
// with the member's render scheduler, decoded when it releases them, and the
// images that may be shown are handed to the engine. Decoder failures are
// recovered at the next queued key frame or by asking the member for one;
// the decoder is released in the background or while the member's video is
// not shown, and a process-wide count of running decoders is kept.

#include <atomic>
#include <memory>

#include "VRLKit/CallQuality/VRLCallQuality.h"
#include "VRLKit/Video/OXCodecMetrix.h"
#include "VRLKit/Video/OXVideoTransformMeta.h"
#include "VRLKit/Video/VRLVideoDecoder.h"
#include "VRLKit/Video/VRLVideoRender.h"
#include "VRLKit/Video/VRLVideoSessionInDelegate.h"
#include "VRLSdwan/Metrix/OXMemberUIOfMeInfo.h"
#include "VRLSdwan/Utils/VRLMutex.h"

class VRLVideoSessionIn : public VRLVideoDecoderDelegate,
                          public VRLVideoRenderDelegate,
                          public std::enable_shared_from_this<VRLVideoSessionIn> {
public:
    static std::shared_ptr<VRLVideoSessionIn> initWithFrom(unsigned long long uid, std::shared_ptr<VRLVideoDecoder> decoder,
                                                           std::shared_ptr<VRLVideoAudioPort> audioEngine,
                                                           std::shared_ptr<VRLCallQuality> callQuality);
    VRLVideoSessionIn(unsigned long long uid, std::shared_ptr<VRLVideoDecoder> decoder);
    ~VRLVideoSessionIn() override;

    // From the decoder.
    void decodeOutput(std::shared_ptr<OXVideoImageBuffer> image, std::shared_ptr<VRLVideoFrameContext> context) override;
    void onVideoFormatChange(std::shared_ptr<VRLVideoFormat> format) override;
    void decodeFailedNeedIFrame() override;
    // From the render scheduler.
    void readyToRenderVideoFrame(std::shared_ptr<VRLRenderFrame> frame) override;
    bool isLastFrameDecoded() const override;
    void reportSkipFrameNumber(int n) override;

    virtual void invalidDecoder();
    virtual int getDecodeLoad() const;

    void processReceiveVideoData(shared_const_buffer frame, std::shared_ptr<VRLVideoFrameContext> context,
                                 unsigned short seq, unsigned long long uid);
    void handleEnterBackground();
    void handleEnterForeground();

    static int runningDecoderCount() { return runningDecoderCount_.load(); }
    std::shared_ptr<OXCodecMetrix> metrix() const { return codecMetrix; }
    // The log ratio of the per-second line for n running decoders.
    static int logSamplingRatio(int n);
    // The decoder load figure for a lateness and an average decode cost.
    static int decodeLoadFor(int lateness, int avgCostMs);

    const unsigned long long uid;
    std::shared_ptr<VRLVideoSessionInDelegate> delegate;
    std::shared_ptr<OXVideoTransformMeta> transformMeta;
    std::atomic<int64_t> lastIFrameRequestLogTime{0};

    // The member's view of this user (how it shows this user and what it
    // decodes); empty until the member's layout or a key-frame request
    // brings one. Written by the transport's and the engine's threads.
    std::shared_ptr<OXMemberUIOfMeInfo> getMemberView() const { return std::atomic_load(&memberView); }
    void setMemberView(std::shared_ptr<OXMemberUIOfMeInfo> view) { std::atomic_store(&memberView, std::move(view)); }

private:
    std::shared_ptr<OXMemberUIOfMeInfo> memberView;

    // The running count holds each session at most once: the foreground and
    // the first key frame after a reset both raise it, but only the first of
    // them counts until a release or the background lowers it again.
    int raiseRunningCount();
    void lowerRunningCount();
    void onTick();
    void reportHistory();

    static std::atomic<int> runningDecoderCount_;
    std::atomic<bool> counted_{false};

    std::shared_ptr<VRLCallQuality> callQuality;
    std::shared_ptr<VRLVideoRender> render;
    std::atomic<int64_t> lastReceive{0};
    std::atomic<int64_t> invalidTime{0};
    std::shared_ptr<VRLVideoDecoder> decoder;
    mutable vrl::Mutex formatMutex_;
    std::shared_ptr<VRLVideoFormat> videoFormat VRL_GUARDED_BY(formatMutex_);
    std::shared_ptr<OXCodecMetrix> codecMetrix;
};

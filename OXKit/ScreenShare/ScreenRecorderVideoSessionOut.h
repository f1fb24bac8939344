#pragma once
// One outgoing screen-share stream (main or thumbnail). Its output adjuster
// decides, image by image, what is encoded; a debug switch can turn the
// stream off; a key-frame request re-encodes the last image when the screen
// has not changed since. The bitrate multiplier of camera streams does not
// apply to screen content.
//
// Threads: images arrive on the capture's thread; key-frame requests on the
// transport's; the adjuster is replaced by the engine under its own lock.

#include <atomic>
#include <cstdint>
#include <memory>

#include "OXKit/ScreenShare/ScreenShareStreamPorts.h"
#include "OXKit/ScreenShare/VideoOutputAdjuster.h"
#include "VRLKit/Video/VRLVideoSessionOut.h"
#include "VRLSdwan/Utils/VRLMutex.h"

class ScreenRecorderVideoSessionOut : public VRLVideoSessionOut {
public:
    static constexpr int64_t kSkipSwitchReadMs = 60000;
    // A key-frame request re-encodes the last image only when it is older.
    static constexpr int64_t kRepeatImageMinAgeMs = 100;
    static constexpr const char* kSkipKey = "screenrecorder.skipout";
    static constexpr const char* kTryHevcKey = "screenshare.tryh265";

    static std::shared_ptr<ScreenRecorderVideoSessionOut> init(EncoderFactory factory);
    ScreenRecorderVideoSessionOut();
    ~ScreenRecorderVideoSessionOut() override;

    void processNewVideoCaptureData(std::shared_ptr<OXVideoImageBuffer> image,
                                    std::shared_ptr<VRLVideoFrameContext> context) override;
    void forceIFrame(long long uid, VideoCodecCategory c) override;
    bool adjustBitrateMultifier() override { return false; }

    void setVideoOutputAdjuster(std::shared_ptr<VideoOutputAdjuster> adjuster);
    std::shared_ptr<VideoOutputAdjuster> videoOutputAdjuster() const;
    OXVideoSize getOutputSize() const;
    void setOutputSize(const OXVideoSize& size);

    // The stream as its adjuster sees it; holds the stream weakly, so the
    // adjuster the stream holds does not keep it alive.
    std::shared_ptr<ShareStreamPort> streamPort();

    static int32_t getDefaultBitRate(const OXVideoSize& size, int frameRate);

private:
    static bool readSkipSwitch();

    mutable vrl::Mutex stateMutex_;
    std::shared_ptr<VideoOutputAdjuster> adjuster_ VRL_GUARDED_BY(stateMutex_);
    std::shared_ptr<OXVideoImageBuffer> lastImage_ VRL_GUARDED_BY(stateMutex_);
    std::shared_ptr<VRLVideoFrameContext> lastContext_ VRL_GUARDED_BY(stateMutex_);
};

// The process-wide debug switches of the screen-share streams
// ("debugconfig.json" in the data directory, read once on first use).
bool ScreenShareTryHevc();

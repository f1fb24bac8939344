#pragma once
// The video engine of the screen-share participant. Its capture is the
// screen (a VRLScreenCapture of the screen-share kind) instead of a camera;
// it runs the capture-parameter detection once when made and takes the
// output size, frame rate and bitrate from it when the preview starts; its
// two streams are screen-share streams, each steered by its own output
// adjuster; it adds the share mode (document or video) and passes window
// exclusion and source selection to the capture.
//
// Threads: as its base. Images arrive on the capture's thread; StartPreview,
// Start and the mode change run under the engine's recursive mutex.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "OXKit/ScreenShare/VRLScreenCapture.h"
#include "OXKit/ScreenShare/ScreenRecordParameterDetector.h"
#include "OXKit/ScreenShare/ScreenRecorderVideoSessionOut.h"
#include "OXKit/ScreenShare/VideoOutputAdjuster.h"
#include "VRLKit/Video/VRLVideoEngine.h"

class ScreenRecorderVideoEngine : public VRLVideoEngine {
public:
    static constexpr int kScreenShareClientType = 1;
    static constexpr int kFpsLogEvery = 120;
    // Above this many output pixels the encoder's maximum gets more room.
    static constexpr int64_t kLargeOutputPixels = 2088960;
    static constexpr double kLargeOutputMaxFactor = 1.6;
    static constexpr unsigned kBitsPerKbitForMax = 1024;

    // `factory` makes the native screen capturer (tests pass their own).
    static std::shared_ptr<ScreenRecorderVideoEngine> init(
        VRLScreenCapture::NativeFactory factory = FFMpegScreenCaptureImplFactory);
    explicit ScreenRecorderVideoEngine(VRLScreenCapture::NativeFactory factory = FFMpegScreenCaptureImplFactory);
    ~ScreenRecorderVideoEngine() override;

    bool StartPreview() override;
    bool Start() override;
    void Stop() override;
    void setVideoAverageBitrate(unsigned bps) override;
    bool setVideoCodecCategory(VideoCodecCategory c) override;
    bool setVideoMaxAvergeBitrate(unsigned kbps) override;
    void onNewVideoCaptureData(std::shared_ptr<OXVideoImageBuffer> image,
                               std::shared_ptr<VRLVideoFrameContext> context) override;

    void setWindowTitle(const std::string& title);
    bool IsEnableExcludeWindow();
    void SetEnableExcludeWindow(bool enable);
    bool SetExcludeWindows(const std::vector<int64_t>& windows, const std::vector<bool>& alpha_flags);
    bool AddExcludeWindow(int64_t window, bool alpha_flag);
    bool RemoveExcludeWindow(int64_t window);
    bool ClearExcludeWindows();
    void BeginFullScreenExclude(int64_t window);
    void EndFullScreenExclude(int64_t window);
    bool SelectWindow(int64_t window);
    bool SelectScreen(int64_t screen);

    bool SetScreenShareMode(int mode);
    bool ChangeScreenShareMode();
    int GetScreenShareMode() const { return mode_.load(); }

    // Observation.
    OXVideoSize outputSize();
    OXVideoSize sourceSizeForTesting();
    unsigned maxAverageBitrateBps() const { return maxAverageBitrate_.load(); }
    int64_t capturedImagesForTesting() const { return capturedImages_.load(); }
    std::shared_ptr<VideoOutputAdjuster> mainAdjusterForTesting();
    std::shared_ptr<VideoOutputAdjuster> thumbAdjusterForTesting();
    std::shared_ptr<DetectorImpl> detector() const { return detector_; }
    // The transport's measures and the maximum, as the adjusters read them.
    std::shared_ptr<ShareEnginePort> enginePort();

private:
    std::shared_ptr<VRLScreenCapture> screenCapture();
    std::shared_ptr<ScreenRecorderVideoSessionOut> screenStream(bool thumb);
    // Under m_mutex.
    void applyDetectedParameters(const std::shared_ptr<VRLScreenCapture>& capture);

    VRLScreenCapture::NativeFactory factory_;
    std::shared_ptr<DetectorImpl> detector_;
    // Under m_mutex (the base's recursive engine lock).
    OXVideoSize sourceSize_;
    OXVideoSize outputSize_;
    std::shared_ptr<VideoOutputAdjuster> mainAdjuster_;
    std::shared_ptr<VideoOutputAdjuster> thumbAdjuster_;
    std::atomic<int64_t> previewStartMs_{0};
    std::atomic<int64_t> capturedImages_{0};
    std::atomic<unsigned> maxAverageBitrate_{0};
    std::atomic<int> mode_{kScreenShareDocument};
};

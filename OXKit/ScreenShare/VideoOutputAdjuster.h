#pragma once
// Decides, for every captured image of one screen-share stream (main or
// thumbnail), whether to encode it, and steers the stream's average and
// maximum bitrate, its frame rate and (main stream, video mode) its output
// size from the transport session's measures.
//
// Two policies: video mode keeps the frame rate and follows the suggested
// bitrate closely; document mode trades frame rate for per-frame quality.
// No lock: it runs on the thread that hands images to the stream; only the
// share mode is set from other threads.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "OXKit/ScreenShare/ScreenShareStreamPorts.h"
#include "VRLKit/Video/OXVideoSize.h"

// 0 document, 1 video.
enum ScreenShareModeValue : int { kScreenShareDocument = 0, kScreenShareVideo = 1 };

class VideoOutputAdjuster {
public:
    static constexpr int kDefaultCaptureFrameRate = 30;
    // A suggested bitrate of exactly this lets one image per second through.
    static constexpr int kOneImagePerSecondKbps = 12;
    static constexpr int kMinAverageKbps = 64;
    static constexpr int64_t kSizeChangeHoldMs = 30001;
    static constexpr int64_t kBitrateDownHoldMs = 100;
    static constexpr int64_t kBitrateUpHoldMs = 1000;

    // Throws std::invalid_argument without a stream.
    static std::shared_ptr<VideoOutputAdjuster> init(std::shared_ptr<ShareStreamPort> stream,
                                                     std::shared_ptr<ShareEnginePort> engine,
                                                     const OXVideoSize& full_size);
    VideoOutputAdjuster(std::shared_ptr<ShareStreamPort> stream, const OXVideoSize& full_size);

    void setCaptureFrameRate(int fps);
    int getCaptureFrameRate() const { return capture_frame_rate_; }
    int getFrameRate() const { return frame_rate_; }
    const std::vector<int>& acceptedFrameRatesForTesting() const { return accepted_; }
    void setWanttedBitrateKbps(int kbps);
    int getWanttedBitrateKbps() const { return wanted_kbps_; }
    bool SetScreenShareMode(int mode);
    int GetScreenShareMode() const { return mode_.load(); }
    void setFullOutputSize(const OXVideoSize& size) { full_size_ = size; }
    OXVideoSize fullOutputSizeForTesting() const { return full_size_; }

    // True when the image is to be encoded.
    bool onNewVideoCaptureDataCheckFrameRate(bool is_key_frame, bool is_thumbnail);

    int adjustFrameRateAndBitrate(double exceed_ratio, int kbps);
    int AdjustFrameRateFromRepairRate();
    int CalcRealFrameRate() const;
    // Each side divided, truncated, then rounded up to a multiple of 16.
    static OXVideoSize roundTo(const OXVideoSize& size, double divisor);

    int getGopSize() const;
    std::shared_ptr<ShareEnginePort> getVideoEngine() const { return engine_; }
    OXVideoSize calculateCurrentOutputSize(const OXVideoSize& size, int frame_rate) const;
    double getPermitRatioLimit() const;
    int adjustByPermitRatio(double ratio, int value) const;

private:
    bool checkVideo(bool is_key_frame, bool is_thumbnail);
    bool checkDocument(bool is_key_frame, bool is_thumbnail);
    void adjustVideoSize(int target_kbps, int half_limit_kbps);
    bool frameGate(double allowance, bool is_key_frame, bool forced);
    bool idleStreamProbe() const;

    int capture_frame_rate_ = kDefaultCaptureFrameRate;
    int frame_rate_ = kDefaultCaptureFrameRate;
    double frame_credit_ = 0;
    std::shared_ptr<ShareStreamPort> stream_;
    double bitrate_multiplier_ = 1.0;
    std::vector<int> accepted_;
    int wanted_kbps_ = 0;
    std::shared_ptr<ShareEnginePort> engine_;
    OXVideoSize full_size_;
    std::atomic<int> mode_{kScreenShareDocument};
    int64_t last_bitrate_change_ms_ = 0;
    int64_t last_size_change_ms_ = 0;
};

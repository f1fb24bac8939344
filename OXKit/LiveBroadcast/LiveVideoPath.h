#pragma once
// The video half of a live push: every image of the source goes through
// lag shedding to the H.264 encoder, with a timestamp message riding on the
// first image at least kSeiSpacingMs after the previous one; when the source
// falls silent for more than kRepeatAfterMs the last image is encoded again
// (in its own pixel format), and a still picture is pushed that way alone.
// Encoded frames leave through the sink. Every image of the source counts
// toward a frame-rate log line, written once per kStatisticsSeconds x frame
// rate images with the rate they came at since the previous line.
//
// Threads: images arrive on the source's thread, interpolate() on the
// owner's strand once a second, encoded frames on the encoder's thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "VRLKit/Video/OXVideoImageBuffer.h"
#include "VRLKit/Video/VRLVideoEncoderDelegate.h"
#include "VRLKit/Video/VRLVideoFrameContext.h"
#include "VRLSdwan/Utils/VRLMutex.h"
#include "VRLSdwan/Utils/shared_buffer.h"

class VRLVideoEncoder;

class LiveVideoPath : public VRLVideoEncoderDelegate, public std::enable_shared_from_this<LiveVideoPath> {
public:
    using Sink = std::function<void(shared_const_buffer frame, int64_t pts, bool key)>;
    static constexpr int64_t kSeiSpacingMs = 251;
    static constexpr int64_t kRepeatAfterMs = 1000;
    static constexpr int kPictureType = 4;
    static constexpr int kCameraType = 1;
    static constexpr int kSeiUserData = 5;
    // The frame-rate line is written once per this many seconds' worth of
    // images at the set rate.
    static constexpr int kStatisticsSeconds = 120;

    struct Settings {
        int width = 1280;
        int height = 720;
        int frameRate = 24;
        int bitrate = 1500000;
        int videoType = 0;
        bool shortGop = true;
    };

    explicit LiveVideoPath(Sink sink);
    ~LiveVideoPath() override;

    // Sets the encoder up; false when none can be made.
    bool initEncoder(const Settings& settings);
    void releaseEncoder();
    // The stream writer's lag level (0 to 3): one image in 1, 3, 6 or 12
    // reaches the encoder, the last of each run (a lag period starts by
    // shedding).
    void setLagLevel(int level) { lagLevel_.store(level); }

    // An image of the source (screen, window, camera).
    void FrameReady(std::shared_ptr<OXVideoImageBuffer> image, std::shared_ptr<VRLVideoFrameContext> context);
    // A still picture read from a local file, scaled to the push size; false
    // when the file cannot be read as an image.
    bool SelectPicture(const std::string& path, int width, int height);
    // Once a second: repeats the last image when the source fell silent.
    void interpolate();

    void encodeOutput(shared_const_buffer frame, std::shared_ptr<VRLVideoFrameContext> context, long long pts,
                      long long dts) override;
    void onVideoFormatChange(std::shared_ptr<VRLVideoFormat>) override {}

    int videoType() const { return videoType_.load(); }
    // Images handed to the encoder, and frames it gave back (the encoder
    // holds a few frames for its look-ahead).
    int64_t submittedFramesForTesting() const { return submitted_.load(); }
    int64_t encodedFramesForTesting() const { return encoded_.load(); }
    // Images the encoder has not taken up yet (it drops those beyond its
    // limit when they come in a burst).
    int pendingEncodesForTesting();

private:
    std::shared_ptr<VRLVideoEncoder> encoder();
    // Counts every image of the source (shed ones too) and logs the rate
    // they came at once per kStatisticsSeconds x frame rate images.
    void countImage(const OXVideoImageBuffer& image, int64_t now, int64_t previousImageMs);

    Sink sink_;
    vrl::Mutex mutex_;
    std::shared_ptr<OXVideoImageBuffer> lastImage_ VRL_GUARDED_BY(mutex_);
    std::shared_ptr<VRLVideoEncoder> encoder_ VRL_GUARDED_BY(mutex_);
    std::atomic<int64_t> lastVideoMs_{0};
    std::atomic<int64_t> seiMs_{-1};
    std::atomic<int> lagLevel_{0};
    std::atomic<int> dropCount_{0};
    std::atomic<int> videoType_{0};
    std::atomic<int> frameRate_{Settings{}.frameRate};
    // Images counted since statBaseMs_ (-1 until the first image); images
    // arrive on one source thread at a time.
    std::atomic<int> statCount_{0};
    std::atomic<int64_t> statBaseMs_{-1};
    std::atomic<int64_t> submitted_{0};
    std::atomic<int64_t> encoded_{0};
    // The encoder's group is counted in images at the set frame rate. Images
    // that come slower (a starved capture, a lag level shedding images, a
    // silent source repeated once a second) stretch it to many seconds, and a
    // viewer who joins waits that long for a picture. So a key frame is asked
    // for once the group's time at the set rate, and half again, has passed.
    // The stamp of the newest key frame, come out or asked for.
    std::atomic<int64_t> keyFrameDueMs_{0};
    std::atomic<int64_t> lastKeyMs_{-1};
    void askKeyFrameIfDue(VRLVideoEncoder& encoder, int64_t imageMs);
};

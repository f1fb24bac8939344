#pragma once
// Chooses the output sizes, frame rates and bitrates a screen share or a
// recording may use. The candidates come from the size of the capture
// source; each one is completed and kept when its frame rate is one the
// encoder path sustains. Nothing here runs the capture: only its source size
// is read, once.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "VRLKit/Video/OXVideoSize.h"

class VRLVideoCapture;

enum OXVideoSizeOrientation : int { kOXVideoSizeLandscape = 0, kOXVideoSizePortrait = 1 };

class AbstractScreenRecordParameterDetector {
public:
    struct Parameter {
        // 0 stands for the source width (the height is then replaced too).
        int32_t width = 0;
        int32_t height = 0;
        int32_t frameRate = 0;
        int32_t bitrate = 0;  // bit/s
        // Frames between key frames; 0 until the test sets it.
        int32_t gopSize = 0;
        int32_t achievedFrameRate = 0;
        int32_t reserved = 0;
    };

    virtual void detect(std::vector<Parameter> candidates) = 0;
    virtual void automaticDetect() = 0;
    virtual std::vector<Parameter> getLastDetectPassedParameters() = 0;
    virtual bool allTestsAreDone() = 0;
    virtual void stopTest() = 0;

protected:
    // Owners hold the implementation itself; nobody deletes through the base.
    ~AbstractScreenRecordParameterDetector() = default;
};

class DetectorImpl final : public AbstractScreenRecordParameterDetector,
                           public std::enable_shared_from_this<DetectorImpl> {
public:
    // A candidate above this frame rate fails outright; the band from
    // kFirstFailingFrameRate up to it fails with a log line.
    static constexpr int kMaxTestedFrameRate = 34;
    static constexpr int kFirstFailingFrameRate = 32;
    static constexpr int kAchievedFrameRate = 30;
    static constexpr int kGopSecondsFactor = 15;

    DetectorImpl() = default;

    void setVideoCapture(std::shared_ptr<VRLVideoCapture> capture);

    void detect(std::vector<Parameter> candidates) override;
    void automaticDetect() override;
    std::vector<Parameter> getLastDetectPassedParameters() override { return passed_; }
    bool allTestsAreDone() override { return done_.load(); }
    // May come from another thread; a running detect stops after its current candidate.
    void stopTest() override { stop_.store(true); }

    bool test(Parameter& candidate);
    std::vector<OXVideoSize> generateSize(OXVideoSize ignored);
    static std::vector<OXVideoSize> getSizeOf(OXVideoSizeOrientation orientation, int long_side, int short_side,
                                              int target_short);
    static std::vector<OXVideoSize> getSizeOf(OXVideoSizeOrientation orientation, int long_side, int short_side,
                                              int first_target, int second_target);
    // Width c and height a × c / b, truncated to a multiple of 4.
    static OXVideoSize getAs(int a, int b, int c);

    // The stored source size, for tests and owners that want to show it.
    OXVideoSize sourceSizeForTesting() const { return source_; }

private:
    void readSourceSize();
    static std::vector<OXVideoSize> sizesFor(OXVideoSizeOrientation orientation, int long_side, int short_side,
                                             const std::vector<int>& targets);

    std::vector<Parameter> passed_;
    OXVideoSize source_;
    std::atomic<bool> done_{false};
    std::atomic<bool> stop_{false};
    std::shared_ptr<VRLVideoCapture> capture_;
};

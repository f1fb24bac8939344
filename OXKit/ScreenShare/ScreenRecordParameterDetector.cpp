#include "OXKit/ScreenShare/ScreenRecordParameterDetector.h"

#include <algorithm>
#include <utility>

#include "OXKit/ScreenShare/ScreenShareDefaultBitRate.h"
#include "VRLKit/Video/VRLVideoCapture.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {
// Short sides up to this are shared as they are.
constexpr int kKeepSourceShortSide = 900;
// Up to this short side the smaller candidate is two thirds of it.
constexpr int kTwoThirdsShortSide = 1200;
// From this short side on a quarter-size candidate is added.
constexpr int kQuarterShortSide = 2400;
// A candidate's frame rate may exceed what the test measures by this much.
constexpr int kFrameRateTestMargin = 4;
// The rates tried for every size, in order: the low one twice, then the high one.
constexpr int kLowFrameRate = 12;
constexpr int kHighFrameRate = 24;
constexpr int kPricingFrameRate = 30;
// Failures a detection tolerates before it gives up.
constexpr int kToleratedFailures = 1;

int TruncateTo4(int value) { return value & ~3; }
}  // namespace

void DetectorImpl::setVideoCapture(std::shared_ptr<VRLVideoCapture> capture) { capture_ = std::move(capture); }

void DetectorImpl::readSourceSize() {
    if (!source_.isEmpty()) return;
    if (!capture_) {
        VRL_LOGW("this: %p, no capture to read the source size from", static_cast<void*>(this));
        return;
    }
    source_ = capture_->getCaptureVideoSize();
}

bool DetectorImpl::test(Parameter& candidate) {
    if (candidate.width == 0) {
        readSourceSize();
        candidate.width = source_.width;
        candidate.height = source_.height;
    }
    if (candidate.gopSize == 0) candidate.gopSize = kGopSecondsFactor * candidate.frameRate;
    candidate.achievedFrameRate = kAchievedFrameRate;
    if (candidate.frameRate > kMaxTestedFrameRate) return false;
    if (candidate.frameRate < kFirstFailingFrameRate) return true;
    VRL_LOGI("adding framerate test result: from %d to %d, actual:%d", candidate.frameRate,
             candidate.frameRate + kFrameRateTestMargin, kAchievedFrameRate);
    return false;
}

void DetectorImpl::detect(std::vector<Parameter> candidates) {
    done_.store(false);
    stop_.store(false);
    int failures = 0;
    bool first_pass = true;
    for (const Parameter& original : candidates) {
        Parameter candidate = original;
        if (test(candidate)) {
            if (first_pass) {
                passed_.assign(1, candidate);
                first_pass = false;
            } else {
                passed_.push_back(candidate);
            }
        } else {
            // Failures count over the whole detection; a failing low-rate
            // candidate after an earlier failure means nothing smaller helps.
            if (failures > kToleratedFailures) break;
            if (candidate.frameRate == kLowFrameRate && failures > 0) break;
            ++failures;
        }
        if (stop_.load()) return;
    }
    done_.store(true);
}

void DetectorImpl::automaticDetect() {
    readSourceSize();
    if (source_.isEmpty()) {
        // Without a source size every candidate would be 0 × 0: refuse.
        VRL_LOGE("this: %p, no source size, nothing to detect", static_cast<void*>(this));
        done_.store(true);
        return;
    }
    std::vector<Parameter> candidates;
    for (const OXVideoSize& size : generateSize(source_)) {
        const int32_t bitrate = ScreenShareDefaultBitRate(size, kPricingFrameRate);
        for (int rate : {kLowFrameRate, kLowFrameRate, kHighFrameRate}) {
            Parameter p;
            p.width = size.width;
            p.height = size.height;
            p.frameRate = rate;
            p.bitrate = bitrate;
            candidates.push_back(p);
        }
    }
    detect(std::move(candidates));
}

std::vector<OXVideoSize> DetectorImpl::generateSize(OXVideoSize /*ignored*/) {
    const int short_side = std::min(source_.width, source_.height);
    const int long_side = std::max(source_.width, source_.height);
    const OXVideoSizeOrientation orientation =
        source_.width < source_.height ? kOXVideoSizePortrait : kOXVideoSizeLandscape;
    if (short_side <= kKeepSourceShortSide) return {source_};
    if (short_side <= kTwoThirdsShortSide) return getSizeOf(orientation, long_side, short_side, 2 * short_side / 3);
    if (short_side < kQuarterShortSide) return getSizeOf(orientation, long_side, short_side, short_side / 2);
    return getSizeOf(orientation, long_side, short_side, short_side / 4, short_side / 2);
}

std::vector<OXVideoSize> DetectorImpl::getSizeOf(OXVideoSizeOrientation orientation, int long_side, int short_side,
                                                 int target_short) {
    return sizesFor(orientation, long_side, short_side, {target_short});
}

std::vector<OXVideoSize> DetectorImpl::getSizeOf(OXVideoSizeOrientation orientation, int long_side, int short_side,
                                                 int first_target, int second_target) {
    return sizesFor(orientation, long_side, short_side, {first_target, second_target});
}

std::vector<OXVideoSize> DetectorImpl::sizesFor(OXVideoSizeOrientation orientation, int long_side, int short_side,
                                                const std::vector<int>& targets) {
    auto arranged = [orientation](int short_px, int long_px) {
        return orientation == kOXVideoSizePortrait ? OXVideoSize{short_px, long_px} : OXVideoSize{long_px, short_px};
    };
    // The first entry stands for the source size; the test fills it in.
    std::vector<OXVideoSize> sizes{OXVideoSize{}};
    if (short_side <= 0) return sizes;
    for (int target : targets) {
        const int scaled_long =
            target == short_side
                ? long_side
                : TruncateTo4(static_cast<int>(static_cast<int64_t>(target) * long_side / short_side));
        sizes.push_back(arranged(target, scaled_long));
    }
    if (!targets.empty() && targets.front() < short_side) sizes.push_back(arranged(short_side, long_side));
    return sizes;
}

OXVideoSize DetectorImpl::getAs(int a, int b, int c) {
    if (b == 0) return OXVideoSize{c, 0};
    return OXVideoSize{c, TruncateTo4(static_cast<int>(static_cast<int64_t>(a) * c / b))};
}

/*
 * Chooses the size to encode an image at from the suggested bitrate and the size chosen last time.
 * calculateCurrSize runs the whole decision under mutex_: applyTiers picks a short side from a
 * table that fits the image's shape, applyHalfSizeHint may then cap the result, and the outcome is
 * stored as lastSize_ for the next call. That feedback selects between the step-down and step-up
 * thresholds, so results depend on the order of calls. The engine reference has its own lock and
 * plays no part in the choice.
 */
#include "VRLKit/Video/DefVideoOutputSizeAdjuster.h"

#include <algorithm>
#include <cmath>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

// Rows must rise by short side and bitrate, because applyTiers takes the first row that matches.
constexpr VRLOutputSizeTier kWideLarge[] = {
    {180, 180000, 320000}, {360, 500000, 640000}, {720, 1000000, 1500000}, {1080, 1800000, 2400000}};
constexpr VRLOutputSizeTier kWideSmall[] = {{180, 200000, 300000}, {240, 300000, 360000}};
constexpr VRLOutputSizeTier kOtherLarge[] = {
    {240, 40000, 64000}, {480, 600000, 700000}, {720, 1000000, 1500000}, {1080, 1800000, 2400000}};
constexpr VRLOutputSizeTier kOtherSmall[] = {{240, 40000, 80000}};

constexpr double kWideAspect = 16.0 / 9.0;
// Lets sizes rounded for encoding count as 16:9: 848x480 is off by about 0.011 and passes, while
// 1920x1088 is off by about 0.013 and uses the other tables.
constexpr double kWideAspectTolerance = 0.012;
// A short side above this uses the large tables.
constexpr int kLargeShortSide = 599;
// 16:9 images of these short sides also use the large table.
constexpr int kWideLargeExtraA = 180;
constexpr int kWideLargeExtraB = 360;
// Images whose short side is at most this are never scaled down.
constexpr int kSmallestScaledShortSide = 480;
// A scaled result keeping more than this share of the pixels is not worth it.
constexpr double kTooSmallChangeShare = 0.7;
// Below this short side, a first choice without a last size is doubled.
constexpr int kDoubledFirstChoiceBelow = 360;
// The 1080p images that the half-size hint caps at 720p.
constexpr int64_t kArea1920x1088 = 1920LL * 1088;
constexpr int64_t kArea1920x1080 = 1920LL * 1080;
constexpr int64_t kArea1280x720 = 1280LL * 720;
constexpr int kWidth1920 = 1920;
constexpr OXVideoSize kLandscape720p{1280, 720};
constexpr OXVideoSize kPortrait720p{720, 1280};

std::atomic<bool> gLoggedOnce{false};

// Adding 3 and clearing the two low bits rounds up: 270 becomes 272, and 272 stays.
int roundUpTo4(int64_t v) { return static_cast<int>((v + 3) & ~int64_t{3}); }

// A square image counts as landscape.
bool isLandscape(const OXVideoSize& s) { return s.width >= s.height; }

OXVideoSize orientLike(const OXVideoSize& image, int longSide, int shortSide) {
    return isLandscape(image) ? OXVideoSize{longSide, shortSide} : OXVideoSize{shortSide, longSide};
}

}  // namespace

std::shared_ptr<VRLVideoEncodeOutputSizeAdjuster> createDefAdjuster(bool /*forThumb*/) {
    return std::make_shared<DefVideoOutputSizeAdjuster>();
}

void DefVideoOutputSizeAdjuster::setVideoEngine(std::weak_ptr<VRLVideoEngineLoad> engine) {
    vrl::LockGuard lk(engineMutex_);
    engine_ = std::move(engine);
}

std::weak_ptr<VRLVideoEngineLoad> DefVideoOutputSizeAdjuster::getVideoEngine() const {
    vrl::LockGuard lk(engineMutex_);
    return engine_;
}

OXVideoSize DefVideoOutputSizeAdjuster::getLastSize() const {
    vrl::LockGuard lk(mutex_);
    return lastSize_;
}

void DefVideoOutputSizeAdjuster::setLastSize(OXVideoSize size) {
    vrl::LockGuard lk(mutex_);
    lastSize_ = size;
}

void DefVideoOutputSizeAdjuster::setHalfSizeHint(bool on) {
    vrl::LockGuard lk(mutex_);
    halfSizeHint_ = on;
}

// When off, the tiers are skipped and the image keeps its size, unless the half-size hint caps it.
void DefVideoOutputSizeAdjuster::setEncoderSupportQuickSizeChange(bool on) {
    vrl::LockGuard lk(mutex_);
    quickSizeChange_ = on;
}

VRLOutputSizeTierTable DefVideoOutputSizeAdjuster::tableFor(int longSide, int shortSide) {
    const bool wide = shortSide > 0 && std::fabs(static_cast<double>(longSide) / shortSide - kWideAspect) <
                                           kWideAspectTolerance;
    if (wide) {
        if (shortSide > kLargeShortSide || shortSide == kWideLargeExtraA || shortSide == kWideLargeExtraB)
            return {kWideLarge, std::size(kWideLarge)};
        return {kWideSmall, std::size(kWideSmall)};
    }
    if (shortSide > kLargeShortSide) return {kOtherLarge, std::size(kOtherLarge)};
    return {kOtherSmall, std::size(kOtherSmall)};
}

OXVideoSize DefVideoOutputSizeAdjuster::applyTiers(OXVideoSize image, int bitrate, int last) {
    const int longSide = std::max(image.width, image.height);
    const int shortSide = std::min(image.width, image.height);
    const VRLOutputSizeTierTable table = tableFor(longSide, shortSide);
    const bool wide = table.tiers == kWideLarge || table.tiers == kWideSmall;

    int chosen = shortSide;
    for (size_t i = 0; i < table.count; ++i) {
        const VRLOutputSizeTier& t = table.tiers[i];
        // The gap between the thresholds prevents flapping. For a 1280x720 image, a last side of
        // 720 drops to 360 only below 500000, but a last side of 360 returns to 720 only from
        // 640000. With no last size, last is 0 and the step-up thresholds apply.
        if (bitrate < t.downBitrate || (last <= t.shortSide && bitrate < t.upBitrate)) {
            chosen = t.shortSide;
            break;
        }
    }
    // A tier can be larger than the image, which is never enlarged: a short side of 700 with the
    // 720 tier stays 700.
    const int g = std::min(chosen, shortSide);

    if (last == 0 || !gLoggedOnce.exchange(true)) {
        VRL_LOGI("input: suggestBitrate:%d,lastHeight:%d,height:%d,is169:%d,confcnt:%d,ret:%d", bitrate, last,
                 shortSide, wide ? 1 : 0, static_cast<int>(table.count), g);
    }
    if (g == shortSide) return image;

    const int tw = static_cast<int>((static_cast<int64_t>(g) * longSide / shortSide + 3) & ~int64_t{3});
    const int th = (g + 3) & ~3;
    // For example, 1440x810 to 1280x720 would keep 79% of the pixels and is refused; 1920x1080 to
    // 1280x720 keeps 44% and goes on.
    if (static_cast<double>(tw) * th > kTooSmallChangeShare * longSide * shortSide) {
        VRL_LOGI("tosize %d*%d change too small from origin:%d*%d. ignore.", tw, th, longSide, shortSide);
        return image;
    }
    if (shortSide <= kSmallestScaledShortSide) return image;
    // A first choice starts less harshly: 1280x720 at 200000 picks the 180 tier, and with no last
    // size the result is 640x360 instead of 320x180.
    if (last != 0 || g >= kDoubledFirstChoiceBelow) return orientLike(image, tw, th);
    const int dw = static_cast<int>((2LL * g * longSide / shortSide + 3) & ~int64_t{3});
    const int dh = (2 * g + 3) & ~3;
    return orientLike(image, dw, dh);
}

OXVideoSize DefVideoOutputSizeAdjuster::applyHalfSizeHint(OXVideoSize image, OXVideoSize result, int bitrate) const {
    const OXVideoSize last = lastSize_;
    // If the last size already halves one side of the image, it is kept rather than grown, which
    // avoids a needless size change.
    if (result.area() > last.area() && (last.width == image.width / 2 || last.height == image.height / 2))
        return last;
    const int64_t imageArea = image.area();
    // 1080p images are capped at 720p, not at 960x540. A last size with the 720p pixel count is
    // reused as it is.
    if (imageArea == kArea1920x1088 || imageArea == kArea1920x1080) {
        if (result.area() > kArea1280x720) {
            if (last.area() == kArea1280x720) return last;
            result = image.width == kWidth1920 ? kLandscape720p : kPortrait720p;
        }
    } else {
        const int longSide = std::max(image.width, image.height);
        const int shortSide = std::min(image.width, image.height);
        const int halfShort = shortSide / 2;
        // Scaling from the halved short side keeps the image's shape; 960x540 gives 480x270,
        // rounded up to 480x272. The check avoids dividing by zero for an image without pixels.
        const int halfLong = shortSide > 0 ? static_cast<int>(static_cast<int64_t>(longSide) * halfShort / shortSide) : 0;
        const OXVideoSize half = orientLike(image, roundUpTo4(halfLong), roundUpTo4(halfShort));
        if (result.area() > half.area()) result = half;
    }
    if (result.area() != last.area()) {
        VRL_LOGI("With halfsize hint, to size changing to: %d*%d. image:%d*%d, last:%d*%d. bitrate:%d", result.width,
                 result.height, image.width, image.height, last.width, last.height, bitrate);
    }
    return result;
}

OXVideoSize DefVideoOutputSizeAdjuster::calculateCurrSize(OXVideoSize image, int suggestedBitrate, int /*reserved*/,
                                                          int /*frameRate*/) {
    vrl::LockGuard lk(mutex_);
    OXVideoSize result = image;
    // An image without pixels has no shape to choose by; it passes unchanged.
    if (quickSizeChange_ && image.width > 0 && image.height > 0) {
        // The last short side is read by the image's orientation: height for landscape, width for
        // portrait.
        const int last = isLandscape(image) ? lastSize_.height : lastSize_.width;
        result = applyTiers(image, suggestedBitrate, last);
        if (result.area() != lastSize_.area() && !halfSizeHint_) {
            VRL_LOGI("to size changing to: %d*%d. image:%d*%d, last:%d*%d. bitrate:%d", result.width, result.height,
                     image.width, image.height, lastSize_.width, lastSize_.height, suggestedBitrate);
        }
    }
    if (halfSizeHint_) result = applyHalfSizeHint(image, result, suggestedBitrate);
    // Stored even when the image passes unscaled, so the next call no longer counts as a first
    // choice.
    lastSize_ = result;
    return result;
}

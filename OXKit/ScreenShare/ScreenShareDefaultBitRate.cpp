#include "OXKit/ScreenShare/ScreenShareDefaultBitRate.h"

namespace {
struct BitrateStep {
    int64_t below_pixels;
    int32_t bitrate;
};
// Fixed steps up to 1,500,000 pixels; above that the rate follows the area.
constexpr BitrateStep kSteps[] = {
    {307200, 786432},
    {921600, 1024000},
    {1280000, 1310720},
    {1500000, 1500000},
};
constexpr int64_t kLinearUpTo = 2400000;
constexpr double kLargeAreaFactor = 0.9;
}  // namespace

int32_t ScreenShareDefaultBitRate(const OXVideoSize& size, int /*frame_rate*/) {
    // A signed 32-bit product, as the stream computes it for sizes it can carry.
    const int64_t pixels = static_cast<int64_t>(size.width) * size.height;
    for (const auto& step : kSteps) {
        if (pixels < step.below_pixels) return step.bitrate;
    }
    if (pixels <= kLinearUpTo) return static_cast<int32_t>(pixels);
    return static_cast<int32_t>(static_cast<double>(pixels) * kLargeAreaFactor);
}

#include "OXKit/ffmpeg_native/FrameRateThinner.h"

#include <cmath>

bool FrameRateThinner::keep(int wanted, int cameraRate, int64_t steadyNowMs) {
    bool kept = true;
    if (wanted > 0 && wanted < cameraRate) {
        credit_ += static_cast<float>(wanted) / static_cast<float>(cameraRate);
        const auto c = static_cast<int>(std::nearbyint(kSteps * credit_));
        if (c >= static_cast<int>(kSteps)) {
            credit_ -= static_cast<float>(c) / kSteps;
        } else if (lastFrameMs_ != 0 && steadyNowMs - lastFrameMs_ > kGapMs / wanted) {
            credit_ = 0;
        } else {
            kept = false;
        }
    }
    lastFrameMs_ = steadyNowMs;
    return kept;
}

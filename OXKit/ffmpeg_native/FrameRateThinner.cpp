#include "OXKit/ffmpeg_native/FrameRateThinner.h"

#include <cmath>

namespace {

constexpr float kOneFrame = 1.0f;

}  // namespace

bool FrameRateThinner::keep(int wanted, int cameraRate, int64_t steadyNowMs) {
    bool kept = true;
    if (wanted > 0 && wanted < cameraRate) {
        credit_ += static_cast<float>(wanted) / static_cast<float>(cameraRate);
        const auto c = static_cast<int>(std::nearbyint(kSteps * credit_));
        if (c >= static_cast<int>(kSteps)) {
            // A frame that goes on spends one frame's worth and the rest
            // carries over. Spending all of it would pass every second frame
            // whenever the wanted rate lies between half the camera's and the
            // whole: 8 of 15 became 7.5. Rates of one in k frames are met
            // exactly as before.
            credit_ -= kOneFrame;
        } else if (lastFrameMs_ != 0 && steadyNowMs - lastFrameMs_ > kGapMs / wanted) {
            credit_ = 0;
        } else {
            kept = false;
        }
    }
    lastFrameMs_ = steadyNowMs;
    return kept;
}

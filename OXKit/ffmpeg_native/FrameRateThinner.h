#pragma once
// Thins a camera's frames evenly down to a wanted rate below the camera's
// own. Each frame adds the wanted share of a frame as credit; a frame goes
// on once a whole frame's worth has gathered. A frame that comes after a
// long gap goes on too and the credit starts afresh, so a camera that
// delivers slower than its format says is not thinned further.
//
// Used by the capture thread alone.

#include <cstdint>

class FrameRateThinner {
public:
    // Credit is compared in tenths of a frame.
    static constexpr float kSteps = 10.0f;
    // A frame later than this many ms divided by the wanted rate after the
    // one before goes on.
    static constexpr int64_t kGapMs = 1300;

    // Whether the camera's frame read at `steadyNowMs` goes on, for a
    // camera at `cameraRate` frames a second of which `wanted` are wanted
    // (0 or less, or not below the camera's rate: every frame).
    bool keep(int wanted, int cameraRate, int64_t steadyNowMs);

private:
    float credit_ = 0.0f;
    int64_t lastFrameMs_ = 0;
};

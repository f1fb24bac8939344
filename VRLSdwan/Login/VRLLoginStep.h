#pragma once
// Steps of a login or token refresh, as told to VRLLoginManagerDelegate::onLogin.
// The values are fixed; 3 and 4 are not used.

#include <cstdint>

enum VRLLoginStep : int32_t {
    VRLLoginStepLoginStarted = 1,
    VRLLoginStepLoginSucceeded = 2,
    VRLLoginStepRefreshStarted = 5,
    // Also told to an observer added while logged in.
    VRLLoginStepRefreshed = 6,
};

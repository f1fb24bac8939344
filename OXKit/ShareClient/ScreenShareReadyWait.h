#pragma once
// How the screen-share participant gets ready: its login by uid, tried
// again with a growing pause while the service gives no code, and the wait
// for its signalling, bounded on the kit's clock.

#include <functional>

namespace ScreenShareReadyWait {

// A login answered with -1 (the service's answer carried no code) is tried
// again after this, doubling up to the cap.
constexpr int kLoginRetryFirstMs = 500;
constexpr int kLoginRetryMaxMs = 4000;
constexpr int kLoginRetryCode = -1;
// The signalling is polled at this step; both phases together give up after
// the limit.
constexpr int kStepMs = 100;
constexpr int kLimitMs = 30000;

// One login attempt; it calls `done` with the answer's code.
using LoginAttempt = std::function<void(std::function<void(int code)> done)>;

// Runs `attempt` now, and again on the main queue while it answers -1 and
// `wanted` holds (checked when the answer comes and when the pause ends).
// Any other answer ends the retries.
void RunLogin(LoginAttempt attempt, std::function<bool()> wanted);

// Blocks until `inited` and then `connected` hold (true), or until kLimitMs
// have passed on the kit's clock (false).
bool WaitForSignalling(const std::function<bool()>& inited, const std::function<bool()>& connected);

}  // namespace ScreenShareReadyWait

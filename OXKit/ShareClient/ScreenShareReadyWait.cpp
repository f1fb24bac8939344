/*
 * Retries a login through answer callbacks and main-queue timers, and separately blocks a thread
 * until signalling is up. RunLogin starts the first attempt and each later one is chained from the
 * answer before it, so no thread sleeps through the pauses. WaitForSignalling does sleep on its
 * caller's thread, polling two conditions in turn against one start time.
 */
#include "OXKit/ShareClient/ScreenShareReadyWait.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>

#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace ScreenShareReadyWait {

namespace {

// The shared pointer keeps the attempt alive after RunLogin returns, through each callback and
// timer. `retryMs` is the pause after this attempt fails: 500, 1000, 2000, 4000, then 4000 each
// time. The number of tries has no limit, so while the answer stays -1 it is `wanted` that ends
// the chain.
void attemptLogin(std::shared_ptr<const LoginAttempt> attempt, std::function<bool()> wanted, int retryMs) {
    (*attempt)([attempt, wanted, retryMs](int code) {
        if (code != kLoginRetryCode || !wanted()) return;
        // Tried again after a growing pause, not at once: the service is
        // not hammered while ready waits.
        const int next = std::min(retryMs * 2, kLoginRetryMaxMs);
        VRL_LOGI("screen login is tried again in %d ms", retryMs);
        VRLDispatch::sharedInst().scheduleOnMainQueue(
            [attempt, wanted, next] {
                if (wanted()) attemptLogin(attempt, wanted, next);
            },
            static_cast<unsigned long long>(retryMs));
    });
}

// Polls `condition` every kStepMs until it holds or the limit counted from
// `startMs` passes; `waited` is the time spent so far.
bool pollUntil(const std::function<bool()>& condition, int64_t startMs, int64_t& waited, const char* line) {
    // The condition is tested before the clock, so one that already holds returns true with no
    // sleep and leaves `waited` as it was.
    while (!condition()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
        waited = vrl::KitClock::steadyMs() - startMs;
        VRL_LOGI("%s,wait_time: %lld", line, static_cast<long long>(waited));
        if (waited >= kLimitMs) return false;
    }
    return true;
}

}  // namespace

void RunLogin(LoginAttempt attempt, std::function<bool()> wanted) {
    attemptLogin(std::make_shared<const LoginAttempt>(std::move(attempt)), std::move(wanted), kLoginRetryFirstMs);
}

bool WaitForSignalling(const std::function<bool()>& inited, const std::function<bool()>& connected) {
    // Both phases count from this one start: if `inited` takes 20000 ms, `connected` has about
    // 10000 ms left, not a fresh 30000.
    const int64_t start = vrl::KitClock::steadyMs();
    int64_t waited = 0;
    if (!pollUntil(inited, start, waited, "wait ready")) {
        VRL_LOGW("ready fail, wait_time: %lld", static_cast<long long>(waited));
        return false;
    }
    VRL_LOGI("start check connect");
    if (!pollUntil(connected, start, waited, "wait signal connect ready")) {
        VRL_LOGW("ready signal connect fail, wait_time: %lld", static_cast<long long>(waited));
        return false;
    }
    VRL_LOGI("ready success, wait_time: %lld", static_cast<long long>(waited));
    return true;
}

}  // namespace ScreenShareReadyWait

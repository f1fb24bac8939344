#pragma once
// The kit's one monotonic clock and the two process-wide offsets from which
// wall-clock and server-aligned milliseconds are derived.
//
// In production KitClock::now() is std::chrono::steady_clock. A test can put
// the clock under manual control and move it forward; timers of the kit are
// vrl::SteadyTimer, whose waits are cut into 1 ms slices while the clock is
// manual, so advancing test time fires them promptly.

#include <atomic>
#include <chrono>
#include <cstdint>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/wait_traits.hpp>

// steady-clock ms minus wall-clock ms; set at load, recalibrated on resume.
std::atomic<int64_t>& gDeltaOfSteadyAndWallTime();
// local wall-clock ms minus the server's ms; 0 until a login answer sets it.
std::atomic<int64_t>& gDeltaOfTimestampWithServer();

namespace vrl {

struct KitClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<KitClock, duration>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept;

    // Milliseconds on the monotonic clock (truncated toward zero).
    static int64_t steadyMs() noexcept;
    // steadyMs() - gDeltaOfSteadyAndWallTime().
    static int64_t wallMs() noexcept;
    // wallMs() - gDeltaOfTimestampWithServer().
    static int64_t serverMs() noexcept;
    // One fresh reading of steady minus system clock, in ms.
    static int64_t measureSteadyMinusWallMs() noexcept;

    // ---- test seams -------------------------------------------------------
    // Switches the clock to manual time, starting at the current real reading.
    static void setManualForTesting(bool manual) noexcept;
    static bool isManual() noexcept;
    // Moves manual time forward (no effect on the real clock).
    static void advanceForTesting(duration d) noexcept;
    static void advanceMsForTesting(int64_t ms) noexcept { advanceForTesting(std::chrono::milliseconds(ms)); }
};

// Caps each real wait at 1 ms while the clock is manual, so a timer notices
// advanced test time; in production the wait is the full duration.
struct KitClockWaitTraits {
    static KitClock::duration to_wait_duration(const KitClock::duration& d);
    static KitClock::duration to_wait_duration(const KitClock::time_point& t);
};

using SteadyTimer = boost::asio::basic_waitable_timer<KitClock, KitClockWaitTraits>;

// Test helper: manual time for the lifetime of the object.
class ScopedManualClock {
public:
    ScopedManualClock() { KitClock::setManualForTesting(true); }
    ~ScopedManualClock() { KitClock::setManualForTesting(false); }
    ScopedManualClock(const ScopedManualClock&) = delete;
    ScopedManualClock& operator=(const ScopedManualClock&) = delete;
};

}  // namespace vrl

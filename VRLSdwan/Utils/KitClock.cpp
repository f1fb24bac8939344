#include "VRLSdwan/Utils/KitClock.h"

#include <algorithm>

#include "VRLSdwan/Utils/VRLRateWindow.h"

// Both are made on first use, so clock readings taken by an application's
// static initialisers already see them.
std::atomic<int64_t>& gDeltaOfSteadyAndWallTime() {
    static std::atomic<int64_t> delta{vrl::KitClock::measureSteadyMinusWallMs()};
    return delta;
}

std::atomic<int64_t>& gDeltaOfTimestampWithServer() {
    static std::atomic<int64_t> delta{0};
    return delta;
}

namespace vrl {
namespace {

std::atomic<bool> gManual{false};
std::atomic<int64_t> gManualNs{0};

constexpr auto kManualWaitSlice = std::chrono::milliseconds(1);

int64_t realSteadyNs() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

KitClock::time_point KitClock::now() noexcept {
    if (gManual.load(std::memory_order_acquire)) {
        return time_point(duration(gManualNs.load(std::memory_order_acquire)));
    }
    return time_point(duration(realSteadyNs()));
}

int64_t KitClock::steadyMs() noexcept {
    return now().time_since_epoch().count() / 1000000;
}

int64_t KitClock::wallMs() noexcept {
    return steadyMs() - gDeltaOfSteadyAndWallTime().load(std::memory_order_relaxed);
}

int64_t KitClock::serverMs() noexcept {
    return wallMs() - gDeltaOfTimestampWithServer().load(std::memory_order_relaxed);
}

int64_t KitClock::measureSteadyMinusWallMs() noexcept {
    const int64_t steady = realSteadyNs() / 1000000;
    const int64_t wall = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count() /
                         1000;
    return steady - wall;
}

void KitClock::setManualForTesting(bool manual) noexcept {
    // Settable time starts at the real reading each time, so it may fall
    // inside a rate window that an earlier stretch of settable time opened
    // further ahead: windows start afresh whenever the time line changes.
    if (gManual.load() != manual) VRLRateWindow::restartAll();
    if (manual) {
        if (!gManual.load()) gManualNs.store(realSteadyNs(), std::memory_order_release);
        gManual.store(true, std::memory_order_release);
    } else {
        gManual.store(false, std::memory_order_release);
    }
}

bool KitClock::isManual() noexcept { return gManual.load(std::memory_order_acquire); }

void KitClock::advanceForTesting(duration d) noexcept {
    gManualNs.fetch_add(d.count(), std::memory_order_acq_rel);
}

KitClock::duration KitClockWaitTraits::to_wait_duration(const KitClock::duration& d) {
    if (gManual.load(std::memory_order_acquire)) {
        return std::min<KitClock::duration>(d, kManualWaitSlice);
    }
    return d;
}

KitClock::duration KitClockWaitTraits::to_wait_duration(const KitClock::time_point& t) {
    const KitClock::time_point n = KitClock::now();
    // Saturate instead of overflowing when t is at the clock's limit.
    if (t < n) return KitClock::duration::zero();
    const auto left = t - n;
    return to_wait_duration(left);
}

}  // namespace vrl

/*
 * Blocks the calling thread for a real sleep, or polls a manual clock in 1 ms real steps until its
 * deadline.
 */
#include "VRLKit/Video/KitClockSleep.h"

#include <chrono>
#include <thread>

#include "VRLSdwan/Utils/KitClock.h"

namespace vrl {

void sleepOnKitClockMs(int64_t ms) {
    if (!KitClock::isManual()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return;
    }
    const int64_t deadline = KitClock::steadyMs() + ms;
    // Checking isManual() again ends the wait if the clock leaves manual mode meanwhile.
    while (KitClock::isManual() && KitClock::steadyMs() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace vrl

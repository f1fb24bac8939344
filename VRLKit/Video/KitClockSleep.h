#pragma once
// Waits on the kit clock: a real sleep in production; under a manual test
// clock, until the test has advanced the clock far enough.

#include <cstdint>

namespace vrl {
void sleepOnKitClockMs(int64_t ms);
}  // namespace vrl

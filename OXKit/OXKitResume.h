#pragma once
// The process-wide half of the kit's resume handling: which caller does the
// work after a wake-up (one per spacing, whichever kit and thread asks), and
// the recalibration of the monotonic-to-wall-clock offset that every
// component reads.

#include <cstdint>

namespace OXKitResume {

// At most one resume does its work in this many milliseconds, process-wide.
constexpr int64_t kMinSpacingMs = 20000;
// An offset that moved by this much or less is left alone.
constexpr int64_t kOffsetToleranceMs = 100;

// Whether the caller at monotonic time `steadyMs` may do the work. The
// first caller of a spacing wins with a compare-and-swap; every other one,
// including the losers of the race, gets false.
bool claim(int64_t steadyMs);

// Stores `measuredOffset` (monotonic minus wall-clock ms, read now) as the
// process-wide offset when it differs from the stored one by more than the
// tolerance, with a log line; true when it did.
bool recalibrate(int64_t measuredOffset, int64_t steadyMs, int64_t wallMs, int64_t kitNowMs);

// Forgets the last resume, so that the next claim wins.
void resetForTesting();

}  // namespace OXKitResume

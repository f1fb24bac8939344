#pragma once
// Waiting in tests: on a condition with a time-out, never on a fixed sleep.

#include <chrono>
#include <functional>

#include "VRLSdwan/Utils/VRLDispatch.h"

namespace vrl::test {

// The default limit of a wait; scaled under the sanitizers.
constexpr std::chrono::milliseconds kDefaultWait{5000};

// Polls `pred` about every millisecond until it holds (true) or `timeout`,
// scaled for sanitizer builds, has passed (false).
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kDefaultWait);

// Posts an empty task to `strand` (of any dispatch pool) and waits until
// it ran: everything posted to the strand before the call has run.
// False when the strand did not get there within `timeout` (scaled).
bool drainStrand(const VRLStrand& strand, std::chrono::milliseconds timeout = kDefaultWait);

}  // namespace vrl::test

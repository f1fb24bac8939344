#pragma once
// The catch-all at the top of a thread, a pool task or an observer call: an
// exception that escapes the function is reported and swallowed, so one
// faulty function never ends a thread that serves others. The caller decides
// what happens next from the result (go on serving, or end the thread). On a
// thread of the kit a SIGPIPE left pending by the thread's earlier writes is
// dropped first, and the signal is held back again after the function (see
// SigpipeCallScope.h).

#include <functional>

namespace vrl {

// Receives the text of an escaped exception; null for one not derived from
// std::exception.
using GuardReport = std::function<void(const char* text)>;

// Runs `fn` (nothing when empty). True when it returned normally, false when
// it threw; `report` has then been given the exception's text. An exception
// thrown by `report` itself is dropped.
bool runGuarded(const std::function<void()>& fn, const GuardReport& report) noexcept;

// The same, logging an escaped exception as an error:
// "<what> ended with an exception: <text>".
bool runGuarded(const char* what, const std::function<void()>& fn) noexcept;

}  // namespace vrl

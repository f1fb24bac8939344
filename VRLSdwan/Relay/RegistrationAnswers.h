#pragma once
// The registrations sent to one relay that still await an answer. Answers
// come unenciphered with the relay's address and carry nothing that names
// the registration they answer, so they are counted, not matched: each
// registration adds one awaited answer for the time a relay may take to
// answer, each answer taken uses the oldest, and answers beyond them are
// repeats (a copy the network made, or anyone sending with the relay's
// address) that must change nothing.
//
// Not locked: the owner of the relay record calls it under its own lock.

#include <cstddef>
#include <cstdint>
#include <deque>

class RegistrationAnswers {
public:
    // A relay answers a registration within a round trip; an answer later
    // than this after a registration answers nothing.
    static constexpr int64_t kWindowMs = 3000;
    // Registrations go out on the owner's timers, a few a second at most:
    // beyond this many in one window the oldest is given up.
    static constexpr size_t kMaxAwaited = 32;

    // A registration went to the relay at steadyMs.
    void noteSent(int64_t steadyMs);
    // Whether an answer arriving at steadyMs answers a registration; if so,
    // that registration awaits nothing any more.
    bool take(int64_t steadyMs);
    // Registrations still awaiting an answer at steadyMs.
    size_t awaited(int64_t steadyMs);

private:
    void dropExpired(int64_t steadyMs);

    std::deque<int64_t> sentMs_;
};

#pragma once
// Bytes counted over the last few seconds, in one-second steps: what a
// sender has paid for lately, as opposed to what it ever paid. Not safe to
// share between threads; its owner's lock guards it.

#include <array>
#include <cstdint>

class VRLRecentBytes {
public:
    static constexpr int kSteps = 5;
    static constexpr int64_t kStepMs = 1000;
    static constexpr int64_t kWindowMs = kSteps * kStepMs;

    void add(int64_t nowMs, uint64_t n);
    // What was added within the window before nowMs (any monotonic clock; a
    // clock that went back counts what was added at later times as recent).
    uint64_t sum(int64_t nowMs) const;
    // Takes away what `other` added, step by step (a part leaving a total).
    void subtract(const VRLRecentBytes& other);

private:
    struct Step {
        bool used = false;
        int64_t index = 0;  // nowMs / kStepMs of the bytes it holds
        uint64_t bytes = 0;
    };
    static bool recent(const Step& s, int64_t nowIndex) { return s.used && s.index > nowIndex - kSteps; }
    std::array<Step, kSteps> steps_{};
};

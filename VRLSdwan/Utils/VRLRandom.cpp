/*
 * Keeps one process-wide xorshift state in an atomic and derives every result from it or from the
 * system source. A draw replaces the state with its successor and returns that same value, so
 * concurrent callers take successive steps of one sequence. A thread's engine takes a single draw
 * as its seed on first use, so a later seed() does not reach an engine that already exists.
 */
#include "VRLSdwan/Utils/VRLRandom.h"

#include <sys/random.h>

#include <atomic>

namespace vrl {
namespace {

std::atomic<uint32_t> gState{Random::kDefaultSeed};

// Maps 0 to 0 and non-zero to non-zero; 1 becomes 8193, then 270369.
uint32_t xorshiftStep(uint32_t x) noexcept {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

}  // namespace

uint32_t Random::fastRandom() noexcept {
    uint32_t cur = gState.load(std::memory_order_relaxed);
    uint32_t next;
    do {
        // A failed exchange reloads cur, so the step is recomputed on each pass.
        next = xorshiftStep(cur);
    } while (!gState.compare_exchange_weak(cur, next, std::memory_order_relaxed));
    return next;
}

void Random::seed(uint32_t value) noexcept {
    gState.store(value == 0 ? kDefaultSeed : value, std::memory_order_relaxed);
}

uint32_t Random::state() noexcept { return gState.load(std::memory_order_relaxed); }

uint32_t Random::reseedFromSystem() noexcept {
    uint32_t value = 0;
    while (value == 0) {
        if (getrandom(&value, sizeof(value), 0) != static_cast<ssize_t>(sizeof(value))) {
            // No entropy source: fall back to stepping the current state.
            value = fastRandom();
        }
    }
    gState.store(value, std::memory_order_relaxed);
    return value;
}

uint32_t Random::u32() noexcept { return fastRandom(); }

bool Random::chance(uint32_t one, uint32_t n) noexcept {
    if (n <= 1 || one >= n) return true;
    return fastRandom() % n < one;
}

std::mt19937& Random::engine() {
    thread_local std::mt19937 eng(fastRandom());
    return eng;
}

}  // namespace vrl

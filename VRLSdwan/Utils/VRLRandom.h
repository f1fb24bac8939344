#pragma once
// The kit's non-cryptographic random source. Everything that wants cheap,
// well-spread numbers (scrambler start values, sampled logs, jitter, shuffles)
// draws here, so tests can seed one place and get repeatable runs. Keys, IVs,
// nonces and UUIDs never come from here: they use RAND_bytes.

#include <cstdint>
#include <random>

namespace vrl {

class Random {
public:
    // Fixed non-zero start value of the xorshift state, used until a reseed.
    static constexpr uint32_t kDefaultSeed = 0x2545F491u;

    // xorshift32 (13, 17, 5) on the process-wide state; returns the new state.
    static uint32_t fastRandom() noexcept;
    // Sets the state; 0 is replaced by kDefaultSeed (the generator would stick at 0).
    static void seed(uint32_t value) noexcept;
    static uint32_t state() noexcept;
    // Reseeds from the system's random source with a non-zero value and returns it.
    static uint32_t reseedFromSystem() noexcept;

    // A uniformly spread 32-bit value (stands in for arc4random).
    static uint32_t u32() noexcept;
    // True one time in n on average (n == 0 or 1: always true).
    static bool chance(uint32_t one, uint32_t n) noexcept;
    // A per-thread Mersenne twister seeded from the shared state, for shuffles.
    static std::mt19937& engine();
};

}  // namespace vrl

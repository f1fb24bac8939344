#pragma once
// Ranks the relays of one relay test from their round-trip times. The
// fastest two lead; the next places mix a relay near the 350 ms limit, some
// relays of fixed list positions and draws from bands of distance to the
// fastest, so that new calls spread over good relays instead of all taking
// the single fastest one. Relays that never answered are ranked after every
// relay that did (unless none answered).

#include <cstdint>
#include <random>
#include <string>
#include <vector>

class VRLUdpRelayRanking {
public:
    static constexpr int kNoAnswer = -1;
    static constexpr int kNearLimitRttMs = 350;
    static constexpr size_t kIndexPickLimit = 5;
    static constexpr int kDrawCounterLimit = 6;
    static constexpr int kExtraPickDraws = 100;
    static constexpr int kBandCount = 8;

    struct Result {
        // Relay indexes, best first; every index exactly once.
        std::vector<int> order;
        // Sorted positions that were chosen for the head of `order`.
        std::vector<int> chosenPositions;
        // Relay indexes in the order of the first sort.
        std::vector<int> sorted;
    };

    // Level of a round-trip time: -1 (no answer) 999, other negatives 998,
    // then coarser steps as the time grows.
    static int level(int rttMs);
    // Band of a distance to the fastest relay (0 to 7).
    static int band(int differenceMs);

    static Result rank(const std::vector<int>& rtts, std::mt19937& rng);
};

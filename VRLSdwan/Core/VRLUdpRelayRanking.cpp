/*
 * Turns round-trip times into an order of relay indexes by sorting them into levels, choosing a
 * varied head and appending the rest. Two numberings run through the code: an index is a relay's
 * place in the input, a position its place after the first sort. Bands and chosen relays are kept
 * as positions and translated to indexes at the end. The random choices all draw from the caller's
 * engine, so the same times and engine state give the same result.
 */
#include "VRLSdwan/Core/VRLUdpRelayRanking.h"

#include <algorithm>
#include <array>

namespace {

constexpr int kLevelNoAnswer = 999;
constexpr int kLevelNegative = 998;
// Upper bounds of the distance bands 0 to 6; band 7 is everything above.
constexpr std::array<int, 7> kBandUpper = {30, 80, 200, 500, 1000, 2000, 3000};
// Relays at these positions of the tested list are favoured for the head.
constexpr std::array<int, 4> kFavouredIndexes = {4, 5, 6, 7};
constexpr size_t kFavouredMinRelays = 6;

struct RelayScore {
    int index;
    int difference;  // the level until the first sort
    int sortKey;
};

}  // namespace

// Integer division makes the steps: 95 gives 9, 120 gives 11, 999 gives 28 and 1000 gives 30. The
// largest 16-bit time, 65535, gives 675, still below the two levels for negative values.
int VRLUdpRelayRanking::level(int t) {
    if (t == kNoAnswer) return kLevelNoAnswer;
    if (t < 0) return kLevelNegative;
    if (t <= 100) return t / 10;
    if (t <= 999) return (t - 100) / 50 + 11;
    return (t - 1000) / 100 + 30;
}

// Upper bounds are inclusive: 30 is band 0, 31 is band 1 and 3001 is band 7.
int VRLUdpRelayRanking::band(int d) {
    for (size_t b = 0; b < kBandUpper.size(); ++b) {
        if (d <= kBandUpper[b]) return static_cast<int>(b);
    }
    return kBandCount - 1;
}

VRLUdpRelayRanking::Result VRLUdpRelayRanking::rank(const std::vector<int>& rtts, std::mt19937& rng) {
    Result out;
    const int n = static_cast<int>(rtts.size());
    if (n == 0) return out;
    const bool anyAnswered = std::any_of(rtts.begin(), rtts.end(), [](int t) { return t >= 0; });
    // Relays without an answer go only where nothing better is left.
    auto usable = [&](int index) { return rtts[static_cast<size_t>(index)] >= 0 || !anyAnswered; };

    std::vector<RelayScore> scores;
    for (int i = 0; i < n; ++i) scores.push_back({i, level(rtts[static_cast<size_t>(i)]), 0});
    for (auto& s : scores) s.sortKey = s.difference;
    std::stable_sort(scores.begin(), scores.end(),
                     [](const RelayScore& a, const RelayScore& b) { return a.sortKey < b.sortKey; });
    // Relays of one level end in random order.
    for (auto run = scores.begin(); run != scores.end();) {
        auto end = std::find_if(run, scores.end(), [&](const RelayScore& s) { return s.sortKey != run->sortKey; });
        std::shuffle(run, end, rng);
        run = end;
    }
    // The head of the shuffled first level need not have the smallest time: 42 and 48 ms share
    // level 4, and 48 may lead. The max below then turns the distance of -6 into 0.
    const int fastest = rtts[static_cast<size_t>(scores[0].index)];
    for (int p = 0; p < n; ++p) {
        RelayScore& s = scores[static_cast<size_t>(p)];
        s.sortKey = p;
        s.difference = std::max(0, rtts[static_cast<size_t>(s.index)] - fastest);
        out.sorted.push_back(s.index);
    }
    auto rttAt = [&](int p) { return rtts[static_cast<size_t>(scores[static_cast<size_t>(p)].index)]; };
    auto indexAt = [&](int p) { return scores[static_cast<size_t>(p)].index; };

    std::array<std::vector<int>, kBandCount> bands;
    if (n > 2) {
        for (int p = 2; p < n; ++p) {
            // An unanswered relay has time -1 and so distance 0; without usable() it would land in
            // the nearest band.
            if (usable(indexAt(p))) bands[static_cast<size_t>(band(scores[static_cast<size_t>(p)].difference))].push_back(p);
        }
    }

    std::vector<int>& chosen = out.chosenPositions;
    chosen.push_back(0);
    if (n > 1) chosen.push_back(1);
    auto isChosen = [&](int p) { return std::find(chosen.begin(), chosen.end(), p) != chosen.end(); };

    if (static_cast<size_t>(n) >= kFavouredMinRelays) {
        int lastNearLimit = -1;
        for (int p = 2; p < n; ++p) {
            if (rttAt(p) < 0) continue;
            if (rttAt(p) > kNearLimitRttMs) break;
            lastNearLimit = p;
        }
        if (lastNearLimit >= 0) chosen.push_back(lastNearLimit);

        std::vector<int> favoured;
        for (int k : kFavouredIndexes) {
            if (k < n) favoured.push_back(k);
        }
        std::shuffle(favoured.begin(), favoured.end(), rng);
        while (chosen.size() < kIndexPickLimit && !favoured.empty()) {
            const int k = favoured.back();
            favoured.pop_back();
            // Favoured numbers are input indexes, so k is translated to its sorted position before
            // it joins `chosen`.
            const int p = static_cast<int>(std::find(out.sorted.begin(), out.sorted.end(), k) - out.sorted.begin());
            // When no relay answered, usable() accepts each of them, and the last condition then
            // lets only the final candidate in.
            if (!isChosen(p) && usable(k) && (favoured.empty() || rtts[static_cast<size_t>(k)] >= 0)) chosen.push_back(p);
        }
    }

    const int c0 = static_cast<int>(chosen.size());
    int counter = c0;
    auto draw = [&](std::vector<int>& b) {
        std::shuffle(b.begin(), b.end(), rng);
        const int p = b.back();
        b.pop_back();
        if (!isChosen(p)) chosen.push_back(p);
        // Counts draws, not additions: a position already chosen still uses up a draw.
        ++counter;
    };
    if (chosen.size() < 7) {
        for (auto& b : bands) {
            if (counter > kDrawCounterLimit) break;
            if (b.empty()) continue;
            // The band that supplies the third draw of this round may give a second one at once.
            const bool third = counter == c0 + 2;
            draw(b);
            if (third && !b.empty() && counter <= kDrawCounterLimit) draw(b);
        }
        if (counter <= kDrawCounterLimit) {
            // The limit is checked on entry only, so each band with positions left gives one more.
            for (auto& b : bands) {
                if (!b.empty()) draw(b);
            }
        }
    }

    std::uniform_int_distribution<int> anyPosition(0, n - 1);
    // The tries are bounded because there may be no unchosen usable relay left, as with n = 2.
    for (int i = 0; i < kExtraPickDraws; ++i) {
        const int p = anyPosition(rng);
        if (!isChosen(p) && usable(indexAt(p))) {
            chosen.push_back(p);
            break;
        }
    }
    if (static_cast<int>(chosen.size()) > n) chosen.resize(static_cast<size_t>(n));

    for (int p : chosen) out.order.push_back(indexAt(p));
    for (int p = 0; p < n; ++p) {
        if (!isChosen(p)) out.order.push_back(indexAt(p));
    }
    return out;
}

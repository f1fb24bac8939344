/*
 * Feeds samples to OXMetrixItemHistoryAccumulator and checks count, sums, extremes, median and
 * high quantiles. The first constructor flag fixes whether it takes integers or doubles, the
 * second whether it keeps the quantiles beyond the median. Those figures are running estimates, so
 * they are compared with Boost's own accumulators on one stream and with the sorted samples on
 * others. Random streams use fixed seeds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include <boost/accumulators/accumulators.hpp>
#include <boost/accumulators/statistics/extended_p_square.hpp>
#include <boost/accumulators/statistics/median.hpp>
#include <boost/accumulators/statistics/stats.hpp>

#include "VRLSdwan/Utils/OXMetrixItemHistoryAccumulator.h"

namespace {

namespace acc = boost::accumulators;

// What a new or cleaned accumulator reports. The minimum starts above the maximum, so extremes
// mean nothing until count() is above 0, and the mean is NaN rather than 0. Extremes of the other
// number kind read 0.
void expectEmpty(const OXMetrixItemHistoryAccumulator& a) {
    EXPECT_EQ(a.count(), 0u);
    EXPECT_EQ(a.sum(), 0);
    EXPECT_EQ(a.median(), 0.0);
    EXPECT_TRUE(std::isnan(a.avg()));
    if (a.isInteger()) {
        EXPECT_EQ(a.min_int(), INT_MAX);
        EXPECT_EQ(a.max_int(), INT_MIN);
        EXPECT_EQ(a.min_double(), 0.0);
    } else {
        EXPECT_EQ(a.min_double(), std::numeric_limits<double>::max());
        EXPECT_EQ(a.max_double(), -std::numeric_limits<double>::max());
        EXPECT_EQ(a.min_int(), 0);
    }
}

TEST(OXMetrixItemHistoryAccumulator, EmptyWrongKindAndClean) {
    for (const bool isInt : {true, false}) {
        OXMetrixItemHistoryAccumulator a(isInt, true);
        expectEmpty(a);
        // A sample of the other kind is dropped.
        if (isInt) {
            a.add_double(3.5);
        } else {
            a.add_int(3);
        }
        EXPECT_EQ(a.count(), 0u);
        // 1 to 20 add up to 210, hence the mean of 10.5.
        for (int i = 1; i <= 20; ++i) isInt ? a.add_int(i) : a.add_double(i);
        EXPECT_EQ(a.count(), 20u);
        EXPECT_DOUBLE_EQ(a.avg(), 10.5);
        a.clean();
        expectEmpty(a);
        // Cleaning drops the samples but keeps both constructor choices.
        EXPECT_TRUE(a.has_other_quantitle());
        EXPECT_EQ(a.isInteger(), isInt);
    }
}

TEST(OXMetrixItemHistoryAccumulator, MedianBeforeAndAtFiveSamples) {
    OXMetrixItemHistoryAccumulator a(true, false);
    const std::array<double, 4> expected = {0, 0, 7, 7};  // the third sample once there are three
    // Nothing is sorted before the fifth sample: after 9, 1, 7, 2 the result is still 7, though
    // the true median is 4.5.
    const std::array<int, 4> samples = {9, 1, 7, 2};
    for (size_t i = 0; i < samples.size(); ++i) {
        a.add_int(samples[i]);
        EXPECT_EQ(a.median(), expected[i]) << i;
    }
    // 1..5 in any order give 3 once the fifth arrives.
    std::array<int, 5> order = {1, 2, 3, 4, 5};
    // Starting from ascending order, next_permutation visits all 120 orders.
    do {
        OXMetrixItemHistoryAccumulator b(true, false);
        for (int v : order) b.add_int(v);
        ASSERT_EQ(b.median(), 3.0);
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(a.quantile_90(), 0.0);
    EXPECT_EQ(a.quantile_99(), 0.0);
    EXPECT_FALSE(a.has_other_quantitle());
}

TEST(OXMetrixItemHistoryAccumulator, SumsAndExtremes) {
    OXMetrixItemHistoryAccumulator real(false, false);
    real.add_double(2.7);
    real.add_double(2.7);
    // The total of 5.4 is cut to 5 at the end. Cutting each sample first would give 4.
    EXPECT_EQ(real.sum(), 5);
    EXPECT_DOUBLE_EQ(real.sum_double(), 5.4);
    EXPECT_EQ(real.min_double(), 2.7);
    EXPECT_EQ(real.max_double(), 2.7);
    real.add_double(-1e300);
    EXPECT_EQ(real.sum(), INT_MIN);  // clamped, never an out-of-range conversion

    // The integer total does not overflow: the mean of large samples stays right.
    OXMetrixItemHistoryAccumulator ints(true, false);
    for (int i = 0; i < 3; ++i) ints.add_int(INT_MAX);
    ints.add_int(-5);
    EXPECT_DOUBLE_EQ(ints.avg(), (3.0 * INT_MAX - 5) / 4);
    // For integers sum() returns the low 32 bits of the wide total: 6442450936 becomes 2147483640.
    // The double kind clamps instead, so only avg() is reliable for large integer totals.
    EXPECT_EQ(ints.sum(), static_cast<int>(static_cast<uint32_t>(3ull * INT_MAX - 5)));
    EXPECT_EQ(ints.min_int(), -5);
    EXPECT_EQ(ints.max_int(), INT_MAX);
    EXPECT_EQ(ints.sum_double(), 0.0);
}

// The estimators are Boost's: fed the same stream, they agree exactly.
TEST(OXMetrixItemHistoryAccumulator, EstimatesEqualBoostOnTheSameStream) {
    const std::array<double, 3> probs = {0.90, 0.95, 0.99};
    acc::accumulator_set<int, acc::stats<acc::tag::median(acc::with_p_square_quantile), acc::tag::extended_p_square>>
        bare(acc::extended_p_square_probabilities = probs);
    OXMetrixItemHistoryAccumulator a(true, true);
    std::mt19937 gen(17);
    std::geometric_distribution<int> dist(0.01);
    for (int i = 0; i < 20000; ++i) {
        const int v = dist(gen);
        bare(v);
        a.add_int(v);
        // Index 3 is the fourth sample, before the median has its five. Index 8 is the ninth,
        // which fills the nine markers Boost keeps for three probabilities. After that every 997th
        // sample is enough.
        if (i == 3 || i == 8 || i % 997 == 0) {
            ASSERT_EQ(a.median(), acc::median(bare)) << i;
            ASSERT_EQ(a.quantile_90(), acc::extended_p_square(bare)[0]) << i;
            ASSERT_EQ(a.quantile_95(), acc::extended_p_square(bare)[1]) << i;
            ASSERT_EQ(a.quantile_99(), acc::extended_p_square(bare)[2]) << i;
        }
    }
    OXMetrixItemHistoryAccumulator copy(a);
    EXPECT_EQ(copy.quantile_95(), a.quantile_95());
    EXPECT_EQ(copy.count(), a.count());
}

// Accuracy on 10^5 samples: each estimate's rank among the samples is within
// kRankTolerance of its probability (0.5 percentage points), whatever the
// distribution's shape.
TEST(OXMetrixItemHistoryAccumulator, QuantilesStayCloseToExactOnLargeStreams) {
    constexpr size_t kSamples = 100000;
    constexpr double kRankTolerance = 0.005;
    // All distributions draw from this one generator in turn, so adding or reordering entries
    // changes the samples of those after it.
    std::mt19937_64 gen(42);
    const struct {
        const char* name;
        std::function<double()> draw;
    } distributions[] = {
        {"uniform", [&] { return std::uniform_real_distribution<double>(0, 1000)(gen); }},
        {"normal", [&] { return std::normal_distribution<double>(100, 15)(gen); }},
        {"exponential", [&] { return std::exponential_distribution<double>(0.05)(gen); }},
        {"lognormal", [&] { return std::lognormal_distribution<double>(3, 1)(gen); }},
        {"bimodal", [&] {
             return std::bernoulli_distribution(0.7)(gen) ? std::normal_distribution<double>(20, 3)(gen)
                                                          : std::normal_distribution<double>(200, 20)(gen);
         }},
    };
    for (const auto& d : distributions) {
        OXMetrixItemHistoryAccumulator a(false, true);
        std::vector<double> all(kSamples);
        for (auto& v : all) {
            v = d.draw();
            a.add_double(v);
        }
        std::sort(all.begin(), all.end());
        // The share of samples below the estimate. For p = 0.90 between 89500 and 90500 of the
        // 100000 samples may lie below it. Comparing ranks lets one tolerance serve distributions
        // of very different scale.
        auto rankOf = [&](double estimate) {
            return static_cast<double>(std::lower_bound(all.begin(), all.end(), estimate) - all.begin()) / kSamples;
        };
        const std::pair<double, double> checks[] = {
            {0.5, a.median()}, {0.90, a.quantile_90()}, {0.95, a.quantile_95()}, {0.99, a.quantile_99()}};
        for (const auto& c : checks) {
            EXPECT_NEAR(rankOf(c.second), c.first, kRankTolerance)
                << d.name << " p=" << c.first << " estimate " << c.second << " exact "
                << all[static_cast<size_t>(c.first * kSamples)];
        }
    }
}

}  // namespace

/*
 * Keeps running statistics for int or double samples, the kind being fixed by the object's mode.
 * The add call that matches the mode updates count, extremes and sum in the private Set, then
 * hands the sample as a double to the Boost median and, if present, quantile estimators. The
 * getters read the Set, and those of the other mode answer 0 without looking at it. Copying,
 * assigning and cleaning each build a new Set, so two objects never share one.
 */
#include "VRLSdwan/Utils/OXMetrixItemHistoryAccumulator.h"

#include <array>
#include <climits>
#include <cmath>
#include <limits>

#include <boost/accumulators/accumulators.hpp>
#include <boost/accumulators/statistics/extended_p_square.hpp>
#include <boost/accumulators/statistics/median.hpp>
#include <boost/accumulators/statistics/stats.hpp>

namespace acc = boost::accumulators;

namespace {

// Ascending, and the order fixes the index that quantile() takes: 0 is 0.90, 1 is 0.95 and 2 is
// 0.99.
constexpr std::array<double, 3> kProbabilities = {0.90, 0.95, 0.99};

using MedianSet = acc::accumulator_set<double, acc::stats<acc::tag::median(acc::with_p_square_quantile)>>;
using QuantileSet = acc::accumulator_set<double, acc::stats<acc::tag::extended_p_square>>;

}  // namespace

// The estimators come from Boost; count, extremes and sum are kept here so
// the integer sum is 64-bit (a 32-bit running sum would overflow) and the
// mean stays right for large totals.
struct OXMetrixItemHistoryAccumulator::Set {
    explicit Set(bool withQuantiles) {
        if (withQuantiles) quantiles.reset(new QuantileSet(acc::extended_p_square_probabilities = kProbabilities));
    }
    // Written out because the unique_ptr member rules out an implicit copy; the quantile estimator
    // is cloned with its progress so far. A new field must be added here too, or copies would
    // start it at its default.
    Set(const Set& o)
        : count(o.count),
          minInt(o.minInt),
          maxInt(o.maxInt),
          sumInt(o.sumInt),
          minDouble(o.minDouble),
          maxDouble(o.maxDouble),
          sumDouble(o.sumDouble),
          median(o.median),
          quantiles(o.quantiles ? new QuantileSet(*o.quantiles) : nullptr) {}

    void estimate(double sample) {
        median(sample);
        if (quantiles) (*quantiles)(sample);
    }
    double quantile(size_t index) const {
        if (!quantiles) return 0.0;
        return acc::extended_p_square(*quantiles)[index];
    }

    uint64_t count = 0;
    // The extremes start at the far ends so that the first sample settles both: a first sample of
    // 5 gives minimum 5 and maximum 5.
    int minInt = INT_MAX;
    int maxInt = INT_MIN;
    int64_t sumInt = 0;
    double minDouble = std::numeric_limits<double>::max();
    // Negated max(), because min() of a double is its smallest positive normal value and would
    // hide negative maxima.
    double maxDouble = -std::numeric_limits<double>::max();
    double sumDouble = 0.0;
    MedianSet median;
    std::unique_ptr<QuantileSet> quantiles;
};

OXMetrixItemHistoryAccumulator::OXMetrixItemHistoryAccumulator(bool isInteger, bool withQuantiles)
    : isInteger_(isInteger), withQuantiles_(withQuantiles), set_(new Set(withQuantiles)) {}

OXMetrixItemHistoryAccumulator::OXMetrixItemHistoryAccumulator(const OXMetrixItemHistoryAccumulator& other)
    : isInteger_(other.isInteger_), withQuantiles_(other.withQuantiles_), set_(new Set(*other.set_)) {}

OXMetrixItemHistoryAccumulator& OXMetrixItemHistoryAccumulator::operator=(const OXMetrixItemHistoryAccumulator& other) {
    if (this != &other) {
        isInteger_ = other.isInteger_;
        withQuantiles_ = other.withQuantiles_;
        // The new Set is complete before reset() frees the old one.
        set_.reset(new Set(*other.set_));
    }
    return *this;
}

OXMetrixItemHistoryAccumulator::~OXMetrixItemHistoryAccumulator() = default;

void OXMetrixItemHistoryAccumulator::add_int(int sample) {
    // Dropped before the count is raised, so a sample of the wrong kind cannot skew the mean.
    if (!isInteger_) return;
    Set& s = *set_;
    ++s.count;
    if (sample < s.minInt) s.minInt = sample;
    if (sample > s.maxInt) s.maxInt = sample;
    s.sumInt += sample;
    s.estimate(static_cast<double>(sample));
}

void OXMetrixItemHistoryAccumulator::add_double(double sample) {
    if (isInteger_) return;
    Set& s = *set_;
    ++s.count;
    // A NaN sample fails both comparisons and leaves the extremes alone, but it turns the sum, and
    // so the mean, into NaN.
    if (sample < s.minDouble) s.minDouble = sample;
    if (sample > s.maxDouble) s.maxDouble = sample;
    s.sumDouble += sample;
    s.estimate(sample);
}

// Replacing the Set also discards the estimators' internal markers; the mode and the quantile
// choice stay.
void OXMetrixItemHistoryAccumulator::clean() { set_.reset(new Set(withQuantiles_)); }

uint32_t OXMetrixItemHistoryAccumulator::count() const { return static_cast<uint32_t>(set_->count); }

int OXMetrixItemHistoryAccumulator::min_int() const { return isInteger_ ? set_->minInt : 0; }

int OXMetrixItemHistoryAccumulator::max_int() const { return isInteger_ ? set_->maxInt : 0; }

int OXMetrixItemHistoryAccumulator::sum() const {
    // Narrowed through unsigned types to keep the low 32 bits: a sum of 3000000000 is returned as
    // -1294967296.
    if (isInteger_) return static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(set_->sumInt)));
    const double t = std::trunc(set_->sumDouble);
    // Tested first, since NaN would pass both range checks and converting it to int is undefined.
    // Infinities are caught by the clamps, and -2.7 gives -2.
    if (std::isnan(t)) return 0;
    if (t >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (t <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(t);
}

double OXMetrixItemHistoryAccumulator::sum_double() const { return isInteger_ ? 0.0 : set_->sumDouble; }

double OXMetrixItemHistoryAccumulator::min_double() const { return isInteger_ ? 0.0 : set_->minDouble; }

double OXMetrixItemHistoryAccumulator::max_double() const { return isInteger_ ? 0.0 : set_->maxDouble; }

double OXMetrixItemHistoryAccumulator::avg() const {
    if (set_->count == 0) return std::numeric_limits<double>::quiet_NaN();
    // Uses the 64-bit sum, not sum(): two samples of INT_MAX average 2147483647, while sum() would
    // return -2.
    const double total = isInteger_ ? static_cast<double>(set_->sumInt) : set_->sumDouble;
    return total / static_cast<double>(set_->count);
}

double OXMetrixItemHistoryAccumulator::median() const { return acc::median(set_->median); }

bool OXMetrixItemHistoryAccumulator::has_other_quantitle() const { return withQuantiles_; }

double OXMetrixItemHistoryAccumulator::quantile_90() const { return set_->quantile(0); }

double OXMetrixItemHistoryAccumulator::quantile_95() const { return set_->quantile(1); }

double OXMetrixItemHistoryAccumulator::quantile_99() const { return set_->quantile(2); }

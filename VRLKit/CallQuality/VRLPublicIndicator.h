#pragma once
// Summaries of measured quantities that the engines hand to the quality
// collector and that the collector builds from its own accumulators.

#include <cstdint>

class OXMetrixItemHistoryAccumulator;

// The summary of one quantity. A fresh indicator is all zeros with `unset`
// true; `unset` turns false once a value has been stored by its owner.
struct VRLPublicIndicator {
    double median = 0;
    double average = 0;
    double minimum = 0;
    double maximum = 0;
    int32_t count = 0;
    double sum = 0;
    bool unset = true;

    // Medians this close to zero are reported as the average instead.
    static constexpr double kZeroMedian = 1e-16;

    // The median as reports write it.
    double reportedMedian() const;
};

// Fills `indicator` from `acc` unless the accumulator is empty; `unset` is
// left as it is.
void calVRLPublicIndicator(VRLPublicIndicator& indicator, const OXMetrixItemHistoryAccumulator& acc);

// One entry of the network-quality series: the extremes and mean of ten
// consecutive quality samples.
struct VRLSubNetworkIndicator {
    double minimum = 0;
    double average = 0;
    double maximum = 0;
};

// One per-member statistic of a quantity summarised across remote members:
// the members' medians, averages, minima and maxima, each as a summary.
struct VRLMinMaxAvgMedIndicator {
    VRLPublicIndicator median;
    VRLPublicIndicator average;
    VRLPublicIndicator minimum;
    VRLPublicIndicator maximum;
};

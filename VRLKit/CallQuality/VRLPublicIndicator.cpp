/*
 * Turns an accumulator's samples into a stored summary and replaces a median of practically zero
 * by the average.
 */
#include "VRLKit/CallQuality/VRLPublicIndicator.h"

#include "VRLSdwan/Utils/OXMetrixItemHistoryAccumulator.h"

double VRLPublicIndicator::reportedMedian() const {
    return (median > -kZeroMedian && median < kZeroMedian) ? average : median;
}

void calVRLPublicIndicator(VRLPublicIndicator& indicator, const OXMetrixItemHistoryAccumulator& acc) {
    if (acc.count() == 0) return;
    indicator.minimum = acc.min_double();
    indicator.maximum = acc.max_double();
    indicator.median = acc.median();
    indicator.average = acc.avg();
    indicator.sum = acc.sum_double();
    indicator.count = static_cast<int32_t>(acc.count());
    // Runs after the average is set, because reportedMedian() may return it.
    indicator.median = indicator.reportedMedian();
}

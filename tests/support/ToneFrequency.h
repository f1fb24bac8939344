#pragma once
// A steady tone's frequency from the median period between interpolated
// upward zero crossings. A gap in a capture or a playout on a starved machine
// lengthens or drops single periods and leaves the median, the pitch that was
// carried, unchanged.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vrltest {

inline double medianCrossingHz(const int16_t* x, size_t n, int rate) {
    std::vector<double> periods;
    double last = -1;
    for (size_t i = 1; i < n; ++i) {
        if (x[i - 1] < 0 && x[i] >= 0) {
            const double t = double(i - 1) + double(-x[i - 1]) / double(x[i] - x[i - 1]);
            if (last >= 0) periods.push_back(t - last);
            last = t;
        }
    }
    if (periods.empty()) return 0;
    std::nth_element(periods.begin(), periods.begin() + long(periods.size() / 2), periods.end());
    return rate / periods[periods.size() / 2];
}

inline double medianCrossingHz(const std::vector<int16_t>& x, int rate) {
    return medianCrossingHz(x.data(), x.size(), rate);
}

}  // namespace vrltest

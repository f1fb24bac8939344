#pragma once
// Measures a pure tone in 16-bit mono PCM: its frequency from the rising zero
// crossings, and the largest step between two neighbouring samples, which a
// seam (a click) makes far larger than the tone itself can.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace livetest {

struct ToneFigures {
    double hz = 0;
    int maxStep = 0;
    int peak = 0;
};

inline ToneFigures measureTone(const std::vector<int16_t>& s, int rate, size_t skip) {
    ToneFigures f;
    if (s.size() <= 2 * skip + 2) return f;
    size_t first = 0;
    size_t last = 0;
    int crossings = 0;
    for (size_t i = skip + 1; i + skip < s.size(); ++i) {
        if (s[i - 1] < 0 && s[i] >= 0) {
            if (crossings == 0) first = i;
            last = i;
            ++crossings;
        }
        f.maxStep = std::max(f.maxStep, std::abs(s[i] - s[i - 1]));
        f.peak = std::max(f.peak, std::abs(static_cast<int>(s[i])));
    }
    if (crossings > 1) f.hz = (crossings - 1) * static_cast<double>(rate) / static_cast<double>(last - first);
    return f;
}

// The largest step a clean tone of `peak` at `hz` makes at `rate`, with room
// for the coding of a lossy codec.
inline int cleanStep(int peak, double hz, int rate, double margin) {
    return static_cast<int>(peak * 2 * M_PI * hz / rate * margin);
}

}  // namespace livetest

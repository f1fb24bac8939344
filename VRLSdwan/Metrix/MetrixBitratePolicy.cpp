/*
 * Computes the numeric rules of the bitrate decision from the arguments alone, keeping no state
 * between calls. One group turns an available rate into a permitted maximum, takes off the repair
 * share, decays the result during silence and smooths the move to the next total. The other group
 * limits audio and the main stream by soft limit and view size. Products are widened to 64 bits
 * where a large rate could overflow int.
 */
#include "VRLSdwan/Metrix/MetrixBitratePolicy.h"

#include <algorithm>
#include <cmath>

#include "VRLSdwan/Metrix/MetrixMath.h"

namespace vrl {
namespace metrix {

namespace {
constexpr int kMaxRepair = 90;
constexpr int kStrongRepair = 40;
constexpr int kStrongRepairCapPerPercent = 50;
constexpr double kSilenceDecay = 0.8;
constexpr long long kSilenceStepMs = 400;
constexpr int kSilenceMaxSteps = 6;
constexpr int kSilenceFloor = 400;
constexpr int kMaxRiseTarget = 2000;
constexpr long long kChangeFastMs = 5000;
constexpr double kReducedOverPermit = 1.35;
}  // namespace

// The curve is piecewise: up to 100 passes unchanged, then the slope is 0.9, and 0.85 from 1000.
// The pieces meet, as 999 gives 909 and 1000 gives 910; 2000 gives 1760.
int BitratePolicy::permittedMaximum(int h) {
    h = std::max(h, 0);
    if (h >= 101 && h <= 999) return (9 * h - 900) / 10 + 100;
    if (h >= 1000) return static_cast<int>((17LL * h - 17000) / 20 + 910);
    return h;
}

int BitratePolicy::payloadPercent(int rr) {
    rr = std::clamp(rr, 0, kMaxRepair);
    return 100 - (rr + (kMaxRepair - rr) / 4);
}

int BitratePolicy::payloadTarget(int permitted, int rr) {
    rr = std::clamp(rr, 0, kMaxRepair);
    const int rs = rr + (kMaxRepair - rr) / 4;
    const int payload = 100 - rs;
    int target = static_cast<int>(static_cast<long long>(permitted) * payload / 100);
    // The extra cap starts at rr 25, where rs is 25 + 16 = 41 and payload 59: a permitted 10000
    // would give 5900 but is held to 2950.
    if (rs > kStrongRepair) target = std::min(target, kStrongRepairCapPerPercent * payload);
    return target;
}

int BitratePolicy::silenceTarget(int target, long long silenceMs, int& factor) {
    // Six steps are the most, so from 2400 ms on 26 percent is kept: 2000 becomes 520. The floor
    // of 400 applies even with no silence.
    const int k = static_cast<int>(std::min<long long>(silenceMs / kSilenceStepMs, kSilenceMaxSteps));
    factor = truncToInt(std::pow(kSilenceDecay, k) * 100);
    const int t = static_cast<int>(static_cast<long long>(target) * factor / 100);
    return t <= kSilenceFloor ? kSilenceFloor : t;
}

int BitratePolicy::totalSteps(int total, bool limitedByUp, long long sinceChangeMs) {
    int steps = limitedByUp ? 5 : 4;
    // Within 5 s of a change, or at totals up to 800, the base step count stays. Otherwise a
    // larger total moves more slowly, and limitedByUp no longer matters.
    if (!(sinceChangeMs >= 1 && sinceChangeMs <= kChangeFastMs) && total > 800)
        steps = total > 3000 ? 20 : total > 2000 ? 10 : total > 1500 ? 7 : 5;
    return steps;
}

int BitratePolicy::nextTotal(int target, int total, int steps, int permitted, bool& halved) {
    halved = false;
    if (target > total) {
        // For example, total 1000, target 5000 and 5 steps: the target is cut to 3000 and the next
        // total is (3000 + 4 * 1000) / 5 = 1400.
        target = std::min(target, total + kMaxRiseTarget);
        return static_cast<int>((static_cast<long long>(target) + static_cast<long long>(total) * (steps - 1)) / steps);
    }
    // A fall covers a third of the gap, or half if the result would still exceed 1.35 times
    // permitted. From 3000 to target 600 gives 2200, but 1800 when permitted is 1000.
    const int next = static_cast<int>((static_cast<long long>(target) + 2LL * total) / 3);
    if (next > kReducedOverPermit * permitted) {
        halved = true;
        return static_cast<int>((static_cast<long long>(target) + total) / 2);
    }
    return next;
}

int BitratePolicy::audioUnderSoftLimit(int audio, int U) {
    if (audio <= 100 || U <= 80) return audio;
    // The divisor depends on the band: U 240 allows 120 (half), 300 allows 100 (a third) and 400
    // allows 160 (U / 2.5).
    double q = U / 2.5;
    if (q < 100)
        q = U / 2;
    else if (U <= 399)
        q = U / 3;
    return audio > q ? truncToInt(q) : audio;
}

// Q matters only when V is unknown or at least 2073600 pixels. In between the cap comes from V
// alone and may exceed Q, so the caller must still bound the result by Q.
int BitratePolicy::sizeCap(int V, int Q) {
    if (V <= 0) return Q;
    const int X3 = static_cast<int>(3LL * V / 1000);
    const int byX3 = truncToInt(X3 / 1.06);
    if (V < 10801) return 70;
    if (V < 14401) return 80;
    if (V < 19201) return 120;
    if (V < 26881) return 130;
    if (V < 40051) return 150;
    if (V < 76801) return 200;
    if (V < 103681) return std::min(280, byX3);
    if (V < 160201) return std::min(432, byX3);
    if (V < 196609) return std::min(530, byX3);
    if (V < 230401) return std::min(622, byX3);
    if (V < 307201) return std::min(830, byX3);
    if (V < 414720) return std::min(1140, byX3);
    if (V == 414720) return std::min(1140, X3);
    if (V < 921600) return std::min(2765, X3);
    if (V < 2073600) return std::min(5800, X3);
    return std::min(Q, X3);
}

double BitratePolicy::softFactor(int U) {
    if (U <= 0) return 1.0;
    const bool high = U > 621;
    // The two logarithmic curves nearly meet at the switch: 621 gives about 0.465 and 622 gives
    // 0.4883. A limit of 0 or less means none and leaves the factor at 1.
    const double base = high ? 622 : 100, slope = high ? 0.458 : 0.13, offset = high ? 0.4883 : 0.2274;
    return std::clamp(std::log(static_cast<double>(U) / base) * slope + offset, 0.25, 1.6);
}

}  // namespace metrix
}  // namespace vrl

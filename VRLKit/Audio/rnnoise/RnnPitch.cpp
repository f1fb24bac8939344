/*
 * Estimates the pitch period of a buffer and how strongly the signal repeats at it.
 * rn_pitch_downsample halves the rate and flattens the spectrum with a short linear-prediction
 * filter, so that formants do not mask the period. rn_pitch_search then finds a lag coarsely at
 * quarter rate and refines it at half rate. rn_remove_doubling takes a period, tests its integer
 * fractions and returns the gain. The functions keep no state; the caller passes the previous
 * period and gain back in.
 */
#include "VRLKit/Audio/rnnoise/RnnPitch.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "VRLKit/Audio/rnnoise/RnnConstants.h"

namespace vrl::rnn {
namespace {

constexpr int kLpcOrder = 4;
constexpr float kAutocorrNoiseFloor = 1.0001f;
constexpr float kLagWindow = 0.008f;
constexpr float kLpcBandwidth = 0.9f;
constexpr float kPreEmphasis = 0.8f;
constexpr float kLpcStopError = 0.001f;
// Applied before squaring, so that products of squared correlation and energy stay well inside the
// float range: a correlation of 1e12 becomes 1.
constexpr float kXcorrScale = 1e-12f;
// Parabolic refinement: move one lag toward a neighbour this close to the peak.
constexpr float kRefineRatio = 0.7f;
// Doubling removal.
constexpr int kMaxDivisor = 15;
// For divisor k, the multiple of t0 / k at which a second correlation is taken. From k = 3 on,
// each entry is below k and shares no factor with it.
constexpr int kSecondCheck[kMaxDivisor + 1] = {0, 0, 3, 2, 3, 2, 5, 2, 3, 2, 3, 2, 5, 2, 3, 2};
constexpr float kShortPeriodThreshold = 0.4f;
constexpr float kShortPeriodGainShare = 0.85f;
constexpr float kThreshold = 0.3f;
constexpr float kGainShare = 0.7f;
constexpr int kShortPeriodFactor = 3;  // periods below 3 * minimum are "short"

float innerProd(const float* x, const float* y, int n) {
    float s = 0;
    for (int i = 0; i < n; ++i) s += x[i] * y[i];
    return s;
}

// Keeps the two lags with the largest xcorr^2 / energy. y must hold len + max_pitch samples. If no
// correlation is positive, the results stay at lags 0 and 1.
void findBestPitch(const float* xcorr, const float* y, int len, int max_pitch, int* best_pitch) {
    float syy = 1;
    float best_num[2] = {-1, -1};
    float best_den[2] = {0, 0};
    best_pitch[0] = 0;
    best_pitch[1] = 1;
    for (int j = 0; j < len; ++j) syy += y[j] * y[j];
    for (int i = 0; i < max_pitch; ++i) {
        if (xcorr[i] > 0) {
            const float xcorr16 = xcorr[i] * kXcorrScale;
            const float num = xcorr16 * xcorr16;
            // Compares the ratios by cross-multiplying, which avoids a division. The start values
            // -1 and 0 let the first positive correlation win.
            if (num * best_den[1] > best_num[1] * syy) {
                if (num * best_den[0] > best_num[0] * syy) {
                    best_num[1] = best_num[0];
                    best_den[1] = best_den[0];
                    best_pitch[1] = best_pitch[0];
                    best_num[0] = num;
                    best_den[0] = syy;
                    best_pitch[0] = i;
                } else {
                    best_num[1] = num;
                    best_den[1] = syy;
                    best_pitch[1] = i;
                }
            }
        }
        // Slides the energy window one sample on instead of summing it again; the floor of 1 stops
        // rounding from driving it to zero or below.
        syy += y[i + len] * y[i + len] - y[i] * y[i];
        syy = std::max(1.0f, syy);
    }
}

// -1, 0 or +1: the side of the peak at c[1] the true maximum lies on.
int refineOffset(float a, float b, float c) {
    // With neighbours 0 and 8 around a peak of 10, 8 > 0.7 * 10 gives +1.
    if ((c - a) > kRefineRatio * (b - a)) return 1;
    if ((a - c) > kRefineRatio * (b - c)) return -1;
    return 0;
}

// Normalised correlation; the added 1 avoids dividing by zero on silence.
float pitchGain(float xy, float xx, float yy) { return xy / std::sqrt(1 + xx * yy); }

}  // namespace

void rn__celt_autocorr(const float* x, float* ac, int lag, int n) {
    for (int k = 0; k <= lag; ++k) {
        float d = 0;
        for (int i = k; i < n; ++i) d += x[i] * x[i - k];
        ac[k] = d;
    }
}

void rn_celt_lpc(float* lpc, const float* ac, int p) {
    float error = ac[0];
    std::fill(lpc, lpc + p, 0.0f);
    // An all-zero signal leaves all coefficients 0, so the filter passes it unchanged and nothing
    // is divided by zero.
    if (ac[0] == 0) return;
    for (int i = 0; i < p; ++i) {
        float rr = 0;
        for (int j = 0; j < i; ++j) rr += lpc[j] * ac[i - j];
        rr += ac[i + 1];
        const float r = -rr / error;
        lpc[i] = r;
        // Updates the coefficients in mirrored pairs in place. For odd i the middle one pairs with
        // itself, and both writes store the same value.
        for (int j = 0; j < (i + 1) >> 1; ++j) {
            const float tmp1 = lpc[j];
            const float tmp2 = lpc[i - 1 - j];
            lpc[j] = tmp1 + r * tmp2;
            lpc[i - 1 - j] = tmp2 + r * tmp1;
        }
        error = error - r * r * error;
        // Once the residual is below 0.1 % of the signal energy, the higher coefficients stay 0.
        if (error < kLpcStopError * ac[0]) break;
    }
}

void rn_celt_pitch_xcorr(const float* x, const float* y, float* xcorr, int len, int max_pitch) {
    for (int i = 0; i < max_pitch; ++i) xcorr[i] = innerProd(x, y + i, len);
}

void rn_pitch_downsample(const float* x, float* x_lp, int len, int channels) {
    (void)channels;  // the suppressor is mono
    const int half = len >> 1;
    // Smooths with weights 1/4, 1/2, 1/4 before dropping every other sample. The first output has
    // no left neighbour and is handled apart.
    for (int i = 1; i < half; ++i) {
        x_lp[i] = 0.5f * (0.5f * (x[2 * i - 1] + x[2 * i + 1]) + x[2 * i]);
    }
    x_lp[0] = 0.5f * (0.5f * x[1] + x[0]);

    float ac[kLpcOrder + 1];
    rn__celt_autocorr(x_lp, ac, kLpcOrder, half);
    // The raised zero lag acts like a little white noise and, with the lag taper below, keeps the
    // recursion well conditioned.
    ac[0] *= kAutocorrNoiseFloor;
    for (int i = 1; i <= kLpcOrder; ++i) {
        const float w = kLagWindow * static_cast<float>(i);
        ac[i] -= ac[i] * w * w;
    }
    float lpc[kLpcOrder];
    rn_celt_lpc(lpc, ac, kLpcOrder);
    // Scales the coefficients by 0.9, 0.81, 0.729 and 0.6561, which widens the filter's
    // resonances.
    float tmp = 1.0f;
    for (int i = 0; i < kLpcOrder; ++i) {
        tmp *= kLpcBandwidth;
        lpc[i] *= tmp;
    }
    // The product of the prediction filter and 1 + 0.8 z^-1, so one pass applies both.
    const float c[kLpcOrder + 1] = {lpc[0] + kPreEmphasis, lpc[1] + kPreEmphasis * lpc[0],
                                    lpc[2] + kPreEmphasis * lpc[1], lpc[3] + kPreEmphasis * lpc[2],
                                    kPreEmphasis * lpc[3]};
    // Five-tap FIR over the unfiltered input, zero history, in place.
    float mem[kLpcOrder + 1] = {0, 0, 0, 0, 0};
    for (int i = 0; i < half; ++i) {
        const float in = x_lp[i];
        float sum = in;
        for (int k = 0; k <= kLpcOrder; ++k) sum += c[k] * mem[k];
        for (int k = kLpcOrder; k > 0; --k) mem[k] = mem[k - 1];
        mem[0] = in;
        x_lp[i] = sum;
    }
}

// len and max_pitch are used as full-rate counts: only len / 2 samples of target and (len +
// max_pitch) / 2 of y are read.
void rn_pitch_search(const float* target, const float* y, int len, int max_pitch, int* pitch) {
    const int lag = len + max_pitch;
    const int len4 = len >> 2;
    const int lag4 = lag >> 2;
    const int len2 = len >> 1;
    const int max4 = max_pitch >> 2;
    const int max2 = max_pitch >> 1;

    float x_lp4[kPitchFrameSize >> 2];
    float y_lp4[(kPitchFrameSize + kPitchMaxPeriod) >> 2];
    float xcorr[kPitchMaxPeriod >> 1];
    for (int j = 0; j < len4; ++j) x_lp4[j] = target[2 * j];
    for (int j = 0; j < lag4; ++j) y_lp4[j] = y[2 * j];

    int best_pitch[2] = {0, 0};
    rn_celt_pitch_xcorr(x_lp4, y_lp4, xcorr, len4, max4);
    findBestPitch(xcorr, y_lp4, len4, max4, best_pitch);

    // Only lags within 2 of twice a coarse candidate are computed: a coarse 50 gives 98 to 102.
    // The rest stay 0, which findBestPitch skips.
    for (int i = 0; i < max2; ++i) {
        xcorr[i] = 0;
        if (std::abs(i - 2 * best_pitch[0]) > 2 && std::abs(i - 2 * best_pitch[1]) > 2) continue;
        xcorr[i] = std::max(-1.0f, innerProd(target, y + i, len2));
    }
    findBestPitch(xcorr, y, len2, max2, best_pitch);

    int offset = 0;
    // A peak at either end lacks a neighbour and is left unrefined.
    if (best_pitch[0] > 0 && best_pitch[0] < max2 - 1) {
        offset = refineOffset(xcorr[best_pitch[0] - 1], xcorr[best_pitch[0]],
                              xcorr[best_pitch[0] + 1]);
    }
    *pitch = 2 * best_pitch[0] - offset;
}

float rn_remove_doubling(const float* x, int maxperiod, int minperiod, int n, int* period,
                         int prev_period, float prev_gain) {
    const int minperiod0 = minperiod;
    // From here on all lengths are at half rate; minperiod0 keeps the full-rate minimum for the
    // final result.
    maxperiod /= 2;
    minperiod /= 2;
    *period /= 2;
    prev_period /= 2;
    n /= 2;
    // Moves x to the start of the analysed block, so x[-i] reaches back into the history for i up
    // to maxperiod.
    x += maxperiod;
    if (*period >= maxperiod) *period = maxperiod - 1;
    // A period below 0 cannot come from the search; hold it in range anyway.
    if (*period < 0) *period = 0;

    const int t0 = *period;
    int t = t0;
    float yy_lookup[(kPitchMaxPeriod >> 1) + 1];
    const float xx = innerProd(x, x, n);
    const float xy0 = innerProd(x, x - t0, n);
    yy_lookup[0] = xx;
    float yy = xx;
    // yy_lookup[i] is the energy of the n samples starting i earlier, found by adding the sample
    // that enters and removing the one that leaves.
    for (int i = 1; i <= maxperiod; ++i) {
        yy = yy + x[-i] * x[-i] - x[n - i] * x[n - i];
        yy_lookup[i] = std::max(0.0f, yy);
    }
    yy = yy_lookup[t0];
    float best_xy = xy0;
    float best_yy = yy;
    const float g0 = pitchGain(xy0, xx, yy);
    float g = g0;

    for (int k = 2; k <= kMaxDivisor; ++k) {
        // t0 / k rounded to nearest: t0 = 100 and k = 3 give 203 / 6 = 33.
        const int t1 = (2 * t0 + k) / (2 * k);
        if (t1 < minperiod) break;
        int t1b;
        // A true period also correlates at its multiples, so a second lag is checked. With t0 =
        // 100, k = 2 uses 150, or 100 if that exceeds maxperiod; k = 3 uses 67.
        if (k == 2) {
            t1b = (t1 + t0 > maxperiod) ? t0 : t0 + t1;
        } else {
            t1b = (2 * kSecondCheck[k] * t0 + k) / (2 * k);
        }
        const float xy = 0.5f * (innerProd(x, x - t1, n) + innerProd(x, x - t1b, n));
        const float yy1 = 0.5f * (yy_lookup[t1] + yy_lookup[t1b]);
        const float g1 = pitchGain(xy, xx, yy1);
        float cont;
        // A candidate near the last frame's period gets a lower threshold, which steadies the
        // track between frames.
        if (std::abs(t1 - prev_period) <= 1) {
            cont = prev_gain;
        } else if (std::abs(t1 - prev_period) <= 2 && 5 * k * k < t0) {
            cont = 0.5f * prev_gain;
        } else {
            cont = 0;
        }
        // With g0 = 0.9 and no continuity bonus the threshold is 0.63; a short period needs 0.765,
        // since short lags correlate more easily by chance.
        float thresh = std::max(kThreshold, kGainShare * g0 - cont);
        if (t1 < kShortPeriodFactor * minperiod) {
            thresh = std::max(kShortPeriodThreshold, kShortPeriodGainShare * g0 - cont);
        }
        // The loop goes on after a hit, so the largest divisor that passes, and thus the shortest
        // period, wins.
        if (g1 > thresh) {
            best_xy = xy;
            best_yy = yy1;
            t = t1;
            g = g1;
        }
    }
    best_xy = std::max(0.0f, best_xy);
    float pg = (best_yy <= best_xy) ? 1.0f : best_xy / (best_yy + 1);

    // Compares lags t - 1, t and t + 1 to recover the odd full-rate sample lost by halving.
    float xc[3];
    for (int k = 0; k < 3; ++k) xc[k] = innerProd(x, x - (t + k - 1), n);
    const int offset = refineOffset(xc[0], xc[1], xc[2]);
    if (pg > g) pg = g;
    *period = std::max(minperiod0, 2 * t + offset);
    return pg;
}

}  // namespace vrl::rnn

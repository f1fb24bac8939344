#pragma once
// Pitch analysis of the suppressor: halve the rate of the pitch buffer and
// whiten it, search the period by correlation at quarter and half rate, and
// correct period multiples against the last frame's period.

namespace vrl::rnn {

// len samples of `x` (one channel) to len / 2 whitened half-rate samples.
void rn_pitch_downsample(const float* x, float* x_lp, int len, int channels);
// The best lag of `y` against `target` (len half-rate samples, lags below
// max_pitch), in full-rate samples.
void rn_pitch_search(const float* target, const float* y, int len, int max_pitch, int* pitch);
// Corrects *period (full rate) for period doubling; gives the pitch gain.
float rn_remove_doubling(const float* x, int maxperiod, int minperiod, int n, int* period,
                         int prev_period, float prev_gain);

// ac[k] = sum x[i] x[i - k] for k <= lag.
void rn__celt_autocorr(const float* x, float* ac, int lag, int n);
// Linear prediction coefficients of order p by Levinson-Durbin.
void rn_celt_lpc(float* lpc, const float* ac, int p);
// xcorr[i] = sum_{j < len} x[j] y[i + j] for i < max_pitch.
void rn_celt_pitch_xcorr(const float* x, const float* y, float* xcorr, int len, int max_pitch);

}  // namespace vrl::rnn

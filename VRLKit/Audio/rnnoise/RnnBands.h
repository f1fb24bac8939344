#pragma once
// Spectral helpers of the suppressor: band energies and correlations over
// the 22 triangular bands, gains spread back over the bins, and the 22-point
// cosine transform of band values.

#include "VRLKit/Audio/rnnoise/RnnConstants.h"
#include "VRLKit/Audio/rnnoise/RnnFft.h"

namespace vrl::rnn {

// Band edges in units of 4 bins (200 Hz).
constexpr int kBandEdges[kBands] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 12,
                                    14, 16, 20, 24, 28, 34, 40, 48, 60, 78, 100};

void compute_band_energy(float* bandE, const Complex* X);
void compute_band_corr(float* bandE, const Complex* X, const Complex* P);
// Bins 400 and up get 0.
void interp_band_gain(float* g, const float* bandE);
// out[i] = sqrt(2 / 22) * sum_j in[j] * C[j][i].
void dct(float* out, const float* in);

}  // namespace vrl::rnn

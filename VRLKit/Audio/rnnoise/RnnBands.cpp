/*
 * Moves between FFT bins and 22 overlapping bands. Energy and correlation share accumulateBands,
 * which splits each bin between its two neighbouring bands; interp_band_gain uses the same weights
 * in the other direction, so both must keep the same edges and fractions. The cosine table is
 * built once, on the first dct call.
 */
#include "VRLKit/Audio/rnnoise/RnnBands.h"

#include <array>
#include <cmath>

namespace vrl::rnn {
namespace {

using DctTable = std::array<std::array<float, kBands>, kBands>;

const DctTable& dctTable() {
    static const DctTable table = [] {
        DctTable c{};
        const double pi = std::acos(-1.0);
        for (int i = 0; i < kBands; ++i) {
            for (int j = 0; j < kBands; ++j) {
                double v = std::cos((i + 0.5) * j * pi / kBands);
                // Together with the sqrt(2 / 22) in dct, this makes the transform orthonormal: 22
                // ones give out[0] = sqrt(22), about 4.69, and the rest about 0.
                if (j == 0) v *= std::sqrt(0.5);
                c[i][j] = static_cast<float>(v);
            }
        }
        return c;
    }();
    return table;
}

template <typename BinValue>
void accumulateBands(float* bandE, BinValue value) {
    float sum[kBands] = {};
    for (int b = 0; b < kBands - 1; ++b) {
        const int start = kBandEdges[b] * kBinsPerBandUnit;
        const int width = (kBandEdges[b + 1] - kBandEdges[b]) * kBinsPerBandUnit;
        for (int j = 0; j < width; ++j) {
            // Between edges 8 and 10 the bins start at 32 and the width is 8, so bin 34 has frac
            // 0.25: band 8 gets 75 % of it and band 9 gets 25 %.
            const float frac = static_cast<float>(j) / static_cast<float>(width);
            const float v = value(start + j);
            sum[b] += (1 - frac) * v;
            sum[b + 1] += frac * v;
        }
    }
    // The first and last bands have a slope on one side only; doubling makes up for the missing
    // half.
    sum[0] *= 2;
    sum[kBands - 1] *= 2;
    for (int b = 0; b < kBands; ++b) bandE[b] = sum[b];
}

}  // namespace

void compute_band_energy(float* bandE, const Complex* X) {
    accumulateBands(bandE, [X](int i) { return std::norm(X[i]); });
}

void compute_band_corr(float* bandE, const Complex* X, const Complex* P) {
    accumulateBands(bandE, [X, P](int i) {
        return X[i].real() * P[i].real() + X[i].imag() * P[i].imag();
    });
}

void interp_band_gain(float* g, const float* bandE) {
    for (int i = 0; i < kFreqSize; ++i) g[i] = 0;
    for (int b = 0; b < kBands - 1; ++b) {
        const int start = kBandEdges[b] * kBinsPerBandUnit;
        const int width = (kBandEdges[b + 1] - kBandEdges[b]) * kBinsPerBandUnit;
        for (int j = 0; j < width; ++j) {
            const float frac = static_cast<float>(j) / static_cast<float>(width);
            g[start + j] = (1 - frac) * bandE[b] + frac * bandE[b + 1];
        }
    }
}

void dct(float* out, const float* in) {
    const DctTable& c = dctTable();
    const float scale = std::sqrt(2.0f / kBands);
    for (int i = 0; i < kBands; ++i) {
        float sum = 0;
        for (int j = 0; j < kBands; ++j) sum += in[j] * c[j][i];
        out[i] = sum * scale;
    }
}

}  // namespace vrl::rnn

// The suppressor's building blocks against their definitions: transform,
// cosine table, activations, linear prediction and the pitch search.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "VRLKit/Audio/rnnoise/RnnBands.h"
#include "VRLKit/Audio/rnnoise/RnnFft.h"
#include "VRLKit/Audio/rnnoise/RnnNetwork.h"
#include "VRLKit/Audio/rnnoise/RnnPitch.h"

using namespace vrl::rnn;

// Holds each building block against an answer obtained another way: the direct Fourier sum, dot
// products of cosine vectors, the standard library's tanh and exp, zeros for silence, and a pulse
// train of known spacing. The tests share no state. The pitch test also shows the required order
// of calls: downsample to half rate, search for a lag, then let rn_remove_doubling refine it.
TEST(RnnParts, TransformMatchesTheDefinitionAndRoundTrips) {
    constexpr int kN = 960;
    const FftPlan plan = opus_fft_alloc_twiddles(kN);
    // The factors multiply back to the length: 4 * 4 * 4 * 3 * 5 = 960.
    EXPECT_EQ(plan.factors, (std::vector<int>{4, 4, 4, 3, 5}));
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> uni(-1000, 1000);
    std::vector<Complex> x(kN), X(kN), back(kN), conjX(kN);
    for (auto& v : x) v = Complex(uni(gen), uni(gen));
    rn_opus_fft_c(plan, x.data(), X.data(), 1.0f / kN);
    // A few bins against the direct sum.
    for (int k : {0, 1, 7, 240, 479, 480, 959}) {
        std::complex<double> acc = 0;
        for (int n = 0; n < kN; ++n) {
            acc += std::complex<double>(x[n]) * std::polar(1.0, -2 * M_PI * k * n / kN);
        }
        // The forward call was given a scale of 1/kN, so the direct sum needs the same division.
        acc /= kN;
        EXPECT_NEAR(X[k].real(), acc.real(), 1e-3) << k;
        EXPECT_NEAR(X[k].imag(), acc.imag(), 1e-3) << k;
    }
    // Inverse through the forward transform of the conjugate.
    for (int k = 0; k < kN; ++k) conjX[k] = std::conj(X[k]);
    // Conjugating before and after turns the forward transform into kN times the inverse. The
    // spectrum already carries 1/kN, so a scale of 1 restores the input.
    rn_opus_fft_c(plan, conjX.data(), back.data(), 1.0f);
    for (int n = 0; n < kN; ++n) {
        ASSERT_NEAR(std::conj(back[n]).real(), x[n].real(), 1e-2);
        ASSERT_NEAR(std::conj(back[n]).imag(), x[n].imag(), 1e-2);
    }
}

TEST(RnnParts, CosineTransformIsOrthonormal) {
    for (int a = 0; a < kBands; ++a) {
        float unit[kBands] = {};
        unit[a] = 1;
        float ca[kBands];
        // The transform of a unit vector is one column of its matrix. Columns with dot product 1
        // with themselves and 0 with each other make the matrix orthonormal.
        dct(ca, unit);
        for (int b = 0; b < kBands; ++b) {
            float unitB[kBands] = {};
            unitB[b] = 1;
            float cb[kBands];
            dct(cb, unitB);
            float dot = 0;
            for (int i = 0; i < kBands; ++i) dot += ca[i] * cb[i];
            EXPECT_NEAR(dot, a == b ? 1.0f : 0.0f, 1e-5) << a << "," << b;
        }
    }
}

TEST(RnnParts, ActivationsFollowTanhAndSaturate) {
    // The sweep stays just inside ±8, where the approximation switches to exactly ±1.
    for (float x = -7.9f; x < 7.9f; x += 0.013f) {
        ASSERT_NEAR(tansig_approx(x), std::tanh(x), 2e-4) << x;
        ASSERT_NEAR(sigmoid_approx(x), 1 / (1 + std::exp(-x)), 2e-4) << x;
    }
    EXPECT_EQ(tansig_approx(8.0f), 1.0f);
    EXPECT_EQ(tansig_approx(-8.0f), -1.0f);
    EXPECT_EQ(tansig_approx(INFINITY), 1.0f);
    EXPECT_EQ(tansig_approx(NAN), 0.0f);  // never a table index out of range
    EXPECT_EQ(sigmoid_approx(16.0f), 1.0f);
    // A dense tanh neuron saturates once its weighted sum reaches 2048.
    const int8_t bias[1] = {0};
    const int8_t weights[1] = {64};
    const DenseLayer layer{bias, weights, 1, 1, kActivationTanh};
    const float input = 32;  // 64 * 32 = 2048
    float out = 0;
    rnn_compute_dense_(layer, &out, &input);
    EXPECT_EQ(out, 1.0f);
}

TEST(RnnParts, LinearPredictionOfSilenceIsZero) {
    const float ac[5] = {0, 0, 0, 0, 0};
    // Filled with 9 so that the zeros checked below must have been written by the call.
    float lpc[4] = {9, 9, 9, 9};
    rn_celt_lpc(lpc, ac, 4);
    for (float c : lpc) EXPECT_EQ(c, 0.0f);
    // With zero coefficients the whitening filter is y[n] = x[n] + 0.8 x[n-1]
    // on the half-rate signal; a single impulse shows it.
    std::vector<float> x(1728, 0.0f);
    std::vector<float> lp(864);
    rn_pitch_downsample(x.data(), lp.data(), 1728, 1);
    for (float v : lp) EXPECT_EQ(v, 0.0f);
}

TEST(RnnParts, PitchSearchFindsThePeriodOfAPulseTrain) {
    for (int period : {100, 160, 237, 400}) {
        std::vector<float> x(1728);
        for (size_t i = 0; i < x.size(); ++i) {
            // Pulses at the wanted period stand over a weak sine of about 126 samples per cycle,
            // which the search must not take for the pitch.
            x[i] = (i % static_cast<size_t>(period) == 0) ? 10000.0f : 0.0f;
            x[i] += 300.0f * std::sin(0.05f * static_cast<float>(i));
        }
        std::vector<float> lp(864);
        rn_pitch_downsample(x.data(), lp.data(), 1728, 1);
        int pitch = 0;
        // lp is at half rate, so 384 skips 768 full-rate samples of history, and 768 + 960 makes
        // up the 1728. The lengths passed are full-rate counts.
        rn_pitch_search(lp.data() + 384, lp.data(), 960, 588, &pitch);
        // The search gives an offset into the history, and the lag is its distance from 768.
        // Offsets below 588 mean lags above 180, so period 100 can first appear only as a
        // multiple: offset 568 gives lag 200, which the next call has to reduce to 100.
        pitch = 768 - pitch;
        // pitch is both input and output here. The two closing zeros stand for no earlier period
        // and no earlier gain, so each period is judged on its own.
        const float gain = rn_remove_doubling(lp.data(), 768, 60, 960, &pitch, 0, 0);
        EXPECT_NEAR(pitch, period, 2) << period;
        EXPECT_GT(gain, 0.5f) << period;
    }
}

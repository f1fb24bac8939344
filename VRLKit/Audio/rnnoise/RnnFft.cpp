#include "VRLKit/Audio/rnnoise/RnnFft.h"

#include <cmath>

namespace vrl::rnn {
namespace {

constexpr int kMaxRadix = 5;
constexpr double kTwoPi = 6.283185307179586476925286766559;

}  // namespace

FftPlan opus_fft_alloc_twiddles(int n) {
    FftPlan plan;
    plan.n = n;
    int rest = n;
    for (int radix : {4, 2, 3, 5}) {
        while (rest % radix == 0) {
            plan.factors.push_back(radix);
            rest /= radix;
        }
    }
    plan.twiddles.resize(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) {
        const double phase = -kTwoPi * k / n;
        plan.twiddles[static_cast<size_t>(k)] =
            Complex(static_cast<float>(std::cos(phase)), static_cast<float>(std::sin(phase)));
    }
    return plan;
}

// Decimation in time: with p the first radix and m = n / p, the n-point
// transform is assembled from the p interleaved m-point transforms Y_r as
// X[k + q m] = sum_r W_n^(r (k + q m)) Y_r[k].
void rn_opus_fft_impl(const FftPlan& plan, const Complex* in, Complex* out, int n, int stride,
                      size_t factorIndex) {
    if (n == 1) {
        out[0] = in[0];
        return;
    }
    const int p = plan.factors[factorIndex];
    const int m = n / p;
    for (int r = 0; r < p; ++r) {
        rn_opus_fft_impl(plan, in + r * stride, out + r * m, m, stride * p, factorIndex + 1);
    }
    const int step = plan.n / n;  // W_n^e = W_N^(e * step)
    Complex y[kMaxRadix];
    for (int k = 0; k < m; ++k) {
        for (int r = 0; r < p; ++r) y[r] = out[r * m + k];
        for (int q = 0; q < p; ++q) {
            Complex acc = y[0];
            const int e = k + q * m;
            for (int r = 1; r < p; ++r) {
                acc += y[r] * plan.twiddles[static_cast<size_t>((r * e % n) * step)];
            }
            out[k + q * m] = acc;
        }
    }
}

void rn_opus_fft_c(const FftPlan& plan, const Complex* in, Complex* out, float scale) {
    rn_opus_fft_impl(plan, in, out, plan.n, 1, 0);
    if (scale != 1.0f) {
        for (int i = 0; i < plan.n; ++i) out[i] *= scale;
    }
}

}  // namespace vrl::rnn

#pragma once
// The suppressor's 960-point complex transform: a mixed-radix decimation in
// time over the factors 4, 4, 4, 3, 5 with a precomputed twiddle table.

#include <array>
#include <complex>
#include <vector>

namespace vrl::rnn {

using Complex = std::complex<float>;

struct FftPlan {
    int n = 0;
    std::vector<int> factors;      // radices, first stage first
    std::vector<Complex> twiddles; // e^(-2 pi i k / n), k < n
    // Per stage: W_len^(r k) for k < len / p, r = 1 .. p - 1 (k-major), where
    // len is the stage's transform length and p its radix.
    std::vector<std::vector<Complex>> stageTwiddles;
    // W_5^(r q), index r * 5 + q, for the radix-5 stage.
    std::array<Complex, 25> radix5{};
};

// The plan of an n-point transform; n must factor into 2, 3, 4 and 5.
FftPlan opus_fft_alloc_twiddles(int n);
// out[k] = scale * sum x[j] e^(-2 pi i jk / n).
void rn_opus_fft_c(const FftPlan& plan, const Complex* in, Complex* out, float scale);
// The unscaled recursive step: the `n`-point transform of in[0], in[stride], ...
void rn_opus_fft_impl(const FftPlan& plan, const Complex* in, Complex* out, int n, int stride,
                      size_t factorIndex);

}  // namespace vrl::rnn

/*
 * Computes a forward complex FFT of mixed radix. opus_fft_alloc_twiddles prepares the factors and
 * all roots of unity; rn_opus_fft_c then runs the recursion over that plan, which it only reads,
 * and applies the scale at the end. Each level uses one factor and its stage table, so both lists
 * must stay in the same order. Input and output must not overlap, because early sub-transforms
 * write results while later ones still read input.
 */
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
    // Taking 4 first leaves at most one factor 2; 960 becomes 4, 4, 4, 3, 5. The length must be a
    // positive product of 2, 3 and 5, as the recursion needs a factor for each level until the
    // length is 1.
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
    for (int r = 0; r < kMaxRadix; ++r) {
        for (int q = 0; q < kMaxRadix; ++q) {
            // Powers of W_5 repeat after 5, so r = 3, q = 4 uses 12 % 5 = 2.
            const double phase = -kTwoPi * (r * q % kMaxRadix) / kMaxRadix;
            plan.radix5[static_cast<size_t>(r * kMaxRadix + q)] =
                Complex(static_cast<float>(std::cos(phase)), static_cast<float>(std::sin(phase)));
        }
    }
    int len = n;
    for (int p : plan.factors) {
        const int m = len / p;
        // A root of the shorter length is a power of the full one: W_len^j = W_n^(j * step). With
        // n = 960 and len = 240, step is 4, so r = 3, k = 10 reads twiddles[120].
        const int step = n / len;
        std::vector<Complex> tw(static_cast<size_t>(m * (p - 1)));
        for (int k = 0; k < m; ++k) {
            for (int r = 1; r < p; ++r) {
                // Input r = 0 needs no twiddle, so each k takes p - 1 entries, in the order the
                // combining loop reads them.
                tw[static_cast<size_t>(k * (p - 1) + r - 1)] =
                    plan.twiddles[static_cast<size_t>((r * k % len) * step)];
            }
        }
        plan.stageTwiddles.push_back(std::move(tw));
        len = m;
    }
    return plan;
}

namespace {

struct Cpx {
    float r, i;
};

inline Cpx mul(Cpx a, Cpx b) { return {a.r * b.r - a.i * b.i, a.r * b.i + a.i * b.r}; }
inline Cpx add(Cpx a, Cpx b) { return {a.r + b.r, a.i + b.i}; }
inline Cpx sub(Cpx a, Cpx b) { return {a.r - b.r, a.i - b.i}; }
inline Cpx load(const Complex& c) { return {c.real(), c.imag()}; }
inline Complex store(Cpx c) { return Complex(c.r, c.i); }

// The p-point transforms of the twiddled inputs t[0..p-1].
void butterfly(Cpx* t, int p, Cpx* x, const FftPlan& plan) {
    // Radix 2 and 5 read t again after writing x, so the two arrays must be separate.
    switch (p) {
        case 2:
            x[0] = add(t[0], t[1]);
            x[1] = sub(t[0], t[1]);
            return;
        case 3: {
            constexpr float kHalfSqrt3 = 0.86602540378443864676f;
            const Cpx s = add(t[1], t[2]);
            const Cpx d = sub(t[1], t[2]);
            // Both complex cube roots of unity have real part -0.5 and opposite imaginary parts,
            // so outputs 1 and 2 share m and differ in the sign of rot.
            const Cpx m = {t[0].r - 0.5f * s.r, t[0].i - 0.5f * s.i};
            const Cpx rot = {kHalfSqrt3 * d.i, -kHalfSqrt3 * d.r};  // -i sqrt(3)/2 d
            x[0] = add(t[0], s);
            x[1] = add(m, rot);
            x[2] = sub(m, rot);
            return;
        }
        case 4: {
            const Cpx a = add(t[0], t[2]);
            const Cpx b = sub(t[0], t[2]);
            const Cpx c = add(t[1], t[3]);
            const Cpx d = sub(t[1], t[3]);
            // Multiplying by -i is a swap and a sign change: 3 + 2i becomes 2 - 3i.
            const Cpx minusID = {d.i, -d.r};  // -i d
            x[0] = add(a, c);
            x[1] = add(b, minusID);
            x[2] = sub(a, c);
            x[3] = sub(b, minusID);
            return;
        }
        default: {  // radix 5: W_5^(rq) from the plan's table
            const Complex* w = plan.radix5.data();
            for (int q = 0; q < p; ++q) {
                Cpx acc = t[0];
                for (int r = 1; r < p; ++r) acc = add(acc, mul(t[r], load(w[r * kMaxRadix + q])));
                x[q] = acc;
            }
        }
    }
}

}  // namespace

// Decimation in time: with p the first radix and m = n / p, the n-point
// transform is assembled from the p interleaved m-point transforms Y_r as
// X[k + q m] = sum_r W_p^(r q) (W_n^(r k) Y_r[k]).
void rn_opus_fft_impl(const FftPlan& plan, const Complex* in, Complex* out, int n, int stride,
                      size_t factorIndex) {
    // Reached only for a plan of length 1, which has no factors; longer ones end at m == 1.
    if (n == 1) {
        out[0] = in[0];
        return;
    }
    const int p = plan.factors[factorIndex];
    const int m = n / p;
    Cpx t[kMaxRadix];
    Cpx x[kMaxRadix];
    if (m == 1) {  // last stage: a p-point transform of the strided input, no twiddles
        for (int r = 0; r < p; ++r) t[r] = load(in[r * stride]);
        butterfly(t, p, x, plan);
        for (int q = 0; q < p; ++q) out[q] = store(x[q]);
        return;
    }
    for (int r = 0; r < p; ++r) {
        // Each sub-transform reads every p-th input of this level and fills its own block: for n =
        // 960 and p = 4, r = 1 reads in[1], in[5] and so on into out[240..479].
        rn_opus_fft_impl(plan, in + r * stride, out + r * m, m, stride * p, factorIndex + 1);
    }
    const Complex* tw = plan.stageTwiddles[factorIndex].data();
    for (int k = 0; k < m; ++k) {
        t[0] = load(out[k]);
        for (int r = 1; r < p; ++r) t[r] = mul(load(out[r * m + k]), load(tw[k * (p - 1) + r - 1]));
        butterfly(t, p, x, plan);
        // The results go back to the p positions just loaded, which no other k touches, so the
        // stage works in place.
        for (int q = 0; q < p; ++q) out[k + q * m] = store(x[q]);
    }
}

void rn_opus_fft_c(const FftPlan& plan, const Complex* in, Complex* out, float scale) {
    rn_opus_fft_impl(plan, in, out, plan.n, 1, 0);
    if (scale != 1.0f) {
        for (int i = 0; i < plan.n; ++i) out[i] *= scale;
    }
}

}  // namespace vrl::rnn

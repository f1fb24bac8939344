// The suppressor's frame interface: delay, silence, in-place use, the
// attenuation limit and hostile samples.

#include "VRLKit/Audio/rnnoise/rnnoise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "VRLKit/Audio/rnnoise/RnnDenoiseState.h"

namespace {

constexpr int kN = kRnnoiseFrameSamples;

struct StateDeleter {
    void operator()(DenoiseState* st) const { rnnoise_destroy(st); }
};
using StatePtr = std::unique_ptr<DenoiseState, StateDeleter>;

StatePtr makeState() { return StatePtr(rnnoise_create()); }

std::vector<float> whiteNoise(size_t n, float amplitude, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> uni(-amplitude, amplitude);
    std::vector<float> x(n);
    for (auto& v : x) v = uni(gen);
    return x;
}

// The input through the state's high-pass filter, as the suppressor sees it.
std::vector<float> highPassed(const std::vector<float>& x) {
    std::vector<float> y(x.size());
    double m0 = 0, m1 = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double xi = x[i];
        const double yi = xi + m0;
        m0 = m1 - 2 * xi + 1.99599 * yi;
        m1 = xi - 0.996 * yi;
        y[i] = static_cast<float>(yi);
    }
    return y;
}

double energy(const float* x, size_t n) {
    double e = 0;
    for (size_t i = 0; i < n; ++i) e += static_cast<double>(x[i]) * x[i];
    return e;
}

}  // namespace

TEST(Rnnoise, CreateInitAndSize) {
    EXPECT_EQ(rnnoise_get_size(), static_cast<int>(sizeof(DenoiseState)));
    StatePtr st = makeState();
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->attenuation_limit, 0.0f);
    st->memid = 5;
    EXPECT_EQ(rnnoise_init(st.get()), 0);
    EXPECT_EQ(st->memid, 0);
    EXPECT_EQ(rnnoise_init(nullptr), -1);
    rnnoise_destroy(nullptr);
    float frame[kN] = {};
    EXPECT_EQ(rnnoise_process_frame(nullptr, frame, frame), 0.0f);
}

TEST(Rnnoise, SetParamStoresOnlyValidLimits) {
    struct Case {
        int request;
        float value;
        float stored;
    };
    const Case cases[] = {
        {1, 0.0f, 0.0f},     {1, 0.001f, 0.001f}, {1, 1.0f, 1.0f},
        {1, 2.0f, 1e-6f},    {1, -1.0f, 1e-6f},   {1, 1e-6f, 1e-6f},
        {1, 1e-7f, 1e-6f},   {1, NAN, 1e-6f},     {1, INFINITY, 1e-6f},
    };
    StatePtr st = makeState();
    for (const Case& c : cases) {
        rnnoise_set_param(st.get(), c.request, c.value);
        EXPECT_EQ(st->attenuation_limit, c.stored) << c.value;
    }
    rnnoise_set_param(st.get(), 1, 0.5f);
    rnnoise_set_param(st.get(), 2, 0.1f);  // unknown request: no change
    EXPECT_EQ(st->attenuation_limit, 0.5f);
    rnnoise_set_param(nullptr, 1, 0.5f);
}

TEST(Rnnoise, SilencePassesDelayedWithoutTouchingTheNetwork) {
    StatePtr st = makeState();
    std::vector<float> zeros(kN, 0.0f), out(kN, 1.0f);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(rnnoise_process_frame(st.get(), out.data(), zeros.data()), 0.0f);
    for (float v : out) EXPECT_EQ(v, 0.0f);
    DenoiseState before;
    std::memcpy(&before, st.get(), sizeof before);
    // A quiet frame (total band energy below the silence threshold).
    std::vector<float> quiet(kN, 0.0f);
    quiet[100] = 1.0f;
    rnnoise_process_frame(st.get(), out.data(), quiet.data());
    EXPECT_EQ(std::memcmp(before.vad_gru_state, st->vad_gru_state, sizeof before.vad_gru_state), 0);
    EXPECT_EQ(std::memcmp(before.lastg, st->lastg, sizeof before.lastg), 0);
    EXPECT_EQ(std::memcmp(before.cepstral_mem, st->cepstral_mem, sizeof before.cepstral_mem), 0);
}

TEST(Rnnoise, WithEveryGainAtOneTheOutputIsTheInputOneFrameLater) {
    // Limit 1 lifts every gain to 1; the pitch filter keeps band energies,
    // but its mixing changes the waveform, so compare energies per frame and
    // the waveform of a frame whose pitch contribution vanishes: the silent
    // one, which passes the spectrum unchanged.
    StatePtr st = makeState();
    std::vector<float> in = whiteNoise(10 * kN, 3000, 1);
    std::vector<float> hp = highPassed(in);
    std::vector<float> out(in.size());
    rnnoise_set_param(st.get(), 1, 1.0f);
    for (size_t f = 0; f < 10; ++f) {
        rnnoise_process_frame(st.get(), &out[f * kN], &in[f * kN]);
    }
    for (size_t f = 2; f < 10; ++f) {
        const double e_in = energy(&hp[(f - 1) * kN], kN);
        const double e_out = energy(&out[f * kN], kN);
        EXPECT_NEAR(10 * std::log10(e_out / e_in), 0.0, 1.5) << f;
    }
    // Exact delay through the silent path: a loud frame followed by zeros
    // comes back exactly one frame later, high-passed.
    StatePtr st2 = makeState();
    std::vector<float> loud = whiteNoise(kN, 0.004f, 2);  // below the silence threshold
    std::vector<float> o1(kN), o2(kN), zeros(kN, 0.0f);
    rnnoise_process_frame(st2.get(), o1.data(), loud.data());
    rnnoise_process_frame(st2.get(), o2.data(), zeros.data());
    std::vector<float> hpLoud = highPassed(loud);
    for (int i = 0; i < kN; ++i) EXPECT_NEAR(o2[i], hpLoud[i], 1e-6f) << i;
}

TEST(Rnnoise, InPlaceEqualsSeparateBuffers) {
    StatePtr a = makeState();
    StatePtr b = makeState();
    std::vector<float> in = whiteNoise(20 * kN, 8000, 5);
    std::vector<float> inPlace = in;
    std::vector<float> out(in.size());
    for (size_t f = 0; f < 20; ++f) {
        const float va = rnnoise_process_frame(a.get(), &out[f * kN], &in[f * kN]);
        const float vb = rnnoise_process_frame(b.get(), &inPlace[f * kN], &inPlace[f * kN]);
        EXPECT_EQ(va, vb);
    }
    EXPECT_EQ(out, inPlace);
}

TEST(Rnnoise, AttenuationLimitBoundsTheNoiseReduction) {
    // Quiet steady white noise is what the network removes hardest; the
    // limit caps how far it may go.
    std::vector<float> in = whiteNoise(300 * kN, 10, 9);
    auto reductionDb = [&](float limit) {
        StatePtr st = makeState();
        rnnoise_set_param(st.get(), 1, limit);
        std::vector<float> out(in.size());
        for (size_t f = 0; f < 300; ++f) rnnoise_process_frame(st.get(), &out[f * kN], &in[f * kN]);
        const size_t from = 100 * kN;  // after the network has settled
        return 10 * std::log10(energy(&in[from], in.size() - from) /
                               energy(&out[from], out.size() - from));
    };
    const double off = reductionDb(0);
    const double floor20 = reductionDb(0.1f);
    const double floor40 = reductionDb(0.01f);
    std::printf("white noise reduction: limit off %.1f dB, 0.1 %.1f dB, 0.01 %.1f dB\n", off,
                floor20, floor40);
    EXPECT_GT(off, 25);
    EXPECT_LE(floor20, 21.0);  // no band below -20 dB (the pitch filter adds a little)
    EXPECT_GT(floor20, 12);
    EXPECT_LE(floor40, std::min(off, 40.5));
    EXPECT_GT(floor40, floor20 + 3);
}

TEST(Rnnoise, HostileSamplesGiveFiniteOutput) {
    StatePtr st = makeState();
    std::vector<float> frame(kN);
    for (int f = 0; f < 50; ++f) {
        for (int i = 0; i < kN; ++i) {
            switch ((i + f) % 5) {
                case 0: frame[i] = NAN; break;
                case 1: frame[i] = INFINITY; break;
                case 2: frame[i] = -INFINITY; break;
                case 3: frame[i] = 32767.0f; break;
                default: frame[i] = -32768.0f; break;
            }
        }
        const float vad = rnnoise_process_frame(st.get(), frame.data(), frame.data());
        ASSERT_TRUE(vad >= 0.0f && vad <= 1.0f) << f;
        for (float v : frame) ASSERT_TRUE(std::isfinite(v)) << f;
    }
}

// The noise-suppression capture filter: levels, chunking, the 48 kHz-only
// rule and the voice probability; the simple gain filter.

#include "VRLKit/Audio/VRLAudioFilterRnnoise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "VRLKit/Audio/VRLAudioFilterSimpleGain.h"
#include "tests/support/LogCapture.h"

namespace {

// Runs seeded noise, a square wave and hand-picked samples through the filters in place, then
// compares the buffer with a copy taken beforehand or with expected values. An unchanged buffer is
// the sign of a pass-through, whether from a bad size, a refused rate, level 0 or the gain
// filter's default mode. filterAudio counts bytes, hence the doubled sample counts.
std::vector<int16_t> noise(size_t n, int amplitude, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> d(-amplitude, amplitude);
    std::vector<int16_t> x(n);
    for (auto& v : x) v = static_cast<int16_t>(d(gen));
    return x;
}

char* bytes(std::vector<int16_t>& x) { return reinterpret_cast<char*>(x.data()); }

}  // namespace

TEST(VRLAudioFilterRnnoise, LevelsAndChunks) {
    vrltest::LogCapture log;
    VRLAudioFilterRnnoise f(48000);
    EXPECT_EQ(f.filterType(), 1);
    EXPECT_TRUE(f.skipWhileMuted());
    EXPECT_TRUE(f.active());
    EXPECT_EQ(f.denoiseLevel(), 3);
    // Levels 4 and -1 are both refused, which leaves the default of 3 in place.
    f.setDenoiseLevel(4);
    f.setDenoiseLevel(-1);
    EXPECT_EQ(f.denoiseLevel(), 3);

    std::vector<int16_t> x = noise(960 * 3, 20000, 1);
    const std::vector<int16_t> orig = x;
    // 1200 bytes are 600 samples, one chunk of 480 and a quarter of the next. The whole call is
    // refused, so even the first full chunk stays as it was.
    f.filterAudio(bytes(x), 1200);  // not whole chunks
    EXPECT_EQ(x, orig);
    EXPECT_TRUE(log.contains("filter rnnoise 不能处理的size：1200"));

    f.filterAudio(bytes(x), static_cast<int>(x.size() * 2));
    EXPECT_NE(x, orig);
    EXPECT_GE(f.getVadRatio(), 0.0f);
    EXPECT_LE(f.getVadRatio(), 1.0f);

    f.setDenoiseLevel(0);  // pass through, voice assumed
    std::vector<int16_t> y = orig;
    f.filterAudio(bytes(y), static_cast<int>(y.size() * 2));
    EXPECT_EQ(y, orig);
    EXPECT_EQ(f.getVadRatio(), 1.0f);
}

TEST(VRLAudioFilterRnnoise, FullScaleSaturatesWithoutWrapping) {
    VRLAudioFilterRnnoise f(48000);
    f.setDenoiseLevel(1);
    std::vector<int16_t> x(480 * 40);
    for (size_t i = 0; i < x.size(); ++i) x[i] = (i / 60) % 2 ? INT16_MIN : INT16_MAX;
    f.filterAudio(bytes(x), static_cast<int>(x.size() * 2));
    // A square wave at full scale stays a large signal; no wrap-around flips.
    double e = 0;
    for (size_t i = 480 * 10; i < x.size(); ++i) e += static_cast<double>(x[i]) * x[i];
    // A full-scale square wave has a mean square near 1.07e9, so this bound tolerates about 20 dB
    // of suppression. The first ten chunks, 4800 samples, are left out of the sum.
    EXPECT_GT(e / static_cast<double>(x.size() - 4800), 1e7);
}

TEST(VRLAudioFilterRnnoise, OtherRatesPassThroughInsteadOfOverrunning) {
    vrltest::LogCapture log;
    for (int rate : {16000, 32000, 44100, 96000}) {
        VRLAudioFilterRnnoise f(rate);
        EXPECT_FALSE(f.active()) << rate;
        // Two 10 ms blocks at the given rate. At 96000 that is 1920 samples, a whole number of
        // 480-sample chunks, so there the size alone could not explain the refusal.
        std::vector<int16_t> x = noise(static_cast<size_t>(rate / 100) * 2, 5000, 2);
        const std::vector<int16_t> orig = x;
        f.filterAudio(bytes(x), static_cast<int>(x.size() * 2));
        EXPECT_EQ(x, orig) << rate;
    }
    EXPECT_TRUE(log.contains("filter rnnoise works at 48000 Hz only"));
}

TEST(VRLAudioFilterSimpleGain, QuarterDownOnlyInItsMode) {
    VRLAudioFilterSimpleGain g(48000);
    EXPECT_EQ(g.filterType(), 5);
    std::vector<int16_t> x = {100, -100, 7, -7, 32767, -32768};
    std::vector<int16_t> y = x;
    g.filterAudio(bytes(y), 12);
    EXPECT_EQ(y, x);  // inert by default
    g.setMode(VRLAudioFilterSimpleGain::kModeQuarterDown);
    g.filterAudio(bytes(y), 12, true);  // the flagged form does nothing
    EXPECT_EQ(y, x);
    g.filterAudio(bytes(y), 11);  // the odd byte is left alone
    // A quarter, truncated toward zero, is subtracted: 7 - 1 = 6, -7 + 1 = -6 and 32767 - 8191 =
    // 24576. Eleven bytes hold five whole samples, so the sixth keeps -32768.
    EXPECT_EQ(y, (std::vector<int16_t>{75, -75, 6, -6, 24576, -32768}));
}

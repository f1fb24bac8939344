/*
 * Makes test audio by running espeak-ng and sox, which leave raw files in the caller's directory,
 * and reads those files back as 16-bit samples. The measures then work on the sample vectors
 * alone: snrDb and correlation first cut their range with clampRange, and bestLag repeats
 * correlation for each lag. Where samples are scaled or added, saturate clips them instead of
 * letting them wrap. A tool that fails shows up as an empty result.
 */
#include "tests/VRLKit/Audio/support/AudioSignals.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "tests/support/TestProcess.h"

namespace vrltest {
namespace {

// Keeps the logarithms and divisions finite on silence, which reads as 10 * log10(1e-12) = -120
// dB. It is far below 1, the energy of the smallest non-zero sample.
constexpr double kEnergyFloor = 1e-12;

bool toolRuns(const std::vector<std::string>& argv) { return runCommand(argv) == 0; }

// Limits the range so that a[i] and b[i + lag] both exist. The size test keeps the unsigned
// subtraction from wrapping, and begin is cut after end so an empty range stays valid. With sizes
// 1000 and 900 and lag 200 the limit is 700, so [600, 1000) becomes [600, 700).
void clampRange(const Pcm& a, const Pcm& b, size_t lag, size_t& begin, size_t& end) {
    const size_t limit = std::min(a.size(), b.size() > lag ? b.size() - lag : 0);
    end = std::min(end, limit);
    begin = std::min(begin, end);
}

// Clamps before the narrowing cast: 40000.2 becomes 32767.
int16_t saturate(double v) {
    return static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
}

void putLe(std::string& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

bool haveSpeechTools() {
    return toolRuns({"espeak-ng", "--version"}) && toolRuns({"sox", "--version"});
}

bool haveFfmpeg() { return toolRuns({"ffmpeg", "-hide_banner", "-version"}); }

// The file names depend on voice and rate but not on the text, so a second call in the same
// directory overwrites the first; the samples returned earlier are already in memory.
Pcm speech(const std::string& dir, const std::string& text, int rate, const std::string& voice) {
    const std::string wav = dir + "speech_" + voice + ".wav";
    const std::string raw = dir + "speech_" + voice + "_" + std::to_string(rate) + ".raw";
    if (runCommand({"espeak-ng", "-v", voice, "-s", "150", "-w", wav, text}) != 0) return {};
    if (runCommand({"sox", "-R", wav, "-r", std::to_string(rate), "-c", "1", "-b", "16", "-e",
                    "signed-integer", "-t", "raw", raw}) != 0)
        return {};
    return readRaw(raw);
}

Pcm noise(const std::string& dir, const std::string& color, double seconds, int rate) {
    const std::string raw = dir + color + "_" + std::to_string(rate) + ".raw";
    if (runCommand({"sox", "-R", "-n", "-r", std::to_string(rate), "-c", "1", "-b", "16", "-e",
                    "signed-integer", "-t", "raw", raw, "synth", std::to_string(seconds), color,
                    "vol", "0.5"}) != 0)
        return {};
    return readRaw(raw);
}

bool writeRaw(const std::string& path, const Pcm& pcm) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(pcm.data()),
            static_cast<std::streamsize>(pcm.size() * sizeof(int16_t)));
    return static_cast<bool>(f);
}

Pcm readRaw(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    Pcm pcm(bytes.size() / 2);
    // The casts to uint8_t stop a negative char from sign-extending over the other byte: 0x34 0x12
    // gives 0x1234. An odd last byte is dropped, and a file that can't be opened gives an empty
    // vector.
    for (size_t i = 0; i < pcm.size(); ++i) {
        pcm[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                      (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
    }
    return pcm;
}

bool writeWav(const std::string& path, const Pcm& pcm, int rate) {
    const uint32_t dataBytes = static_cast<uint32_t>(pcm.size() * 2);
    std::string h = "RIFF";
    // The RIFF size leaves out its own 8 bytes: 4 for WAVE, 24 for the format chunk and 8 for the
    // data header make 36.
    putLe(h, 36 + dataBytes, 4);
    h += "WAVEfmt ";
    putLe(h, 16, 4);
    putLe(h, 1, 2);                               // PCM
    putLe(h, 1, 2);                               // mono
    putLe(h, static_cast<uint32_t>(rate), 4);
    putLe(h, static_cast<uint32_t>(rate) * 2, 4);  // bytes per second
    putLe(h, 2, 2);                               // block align
    putLe(h, 16, 2);                              // bits
    h += "data";
    putLe(h, dataBytes, 4);
    for (int16_t s : pcm) putLe(h, static_cast<uint16_t>(s), 2);
    std::ofstream f(path, std::ios::binary);
    f << h;
    return static_cast<bool>(f);
}

double energy(const Pcm& x, size_t begin, size_t end) {
    end = std::min(end, x.size());
    double e = 0;
    for (size_t i = begin; i < end; ++i) e += static_cast<double>(x[i]) * x[i];
    return e;
}

double energyDb(const Pcm& x, size_t begin, size_t end) {
    return 10 * std::log10(energy(x, begin, end) + kEnergyFloor);
}

// A constant 1000 against 900 gives 1e6 / 1e4 per sample, so 20 dB. Identical signals give a large
// finite value, and an empty range gives 0 dB.
double snrDb(const Pcm& reference, const Pcm& test, size_t lag, size_t begin, size_t end) {
    clampRange(reference, test, lag, begin, end);
    double s = 0, n = 0;
    for (size_t i = begin; i < end; ++i) {
        const double r = reference[i];
        const double d = r - test[i + lag];
        s += r * r;
        n += d * d;
    }
    return 10 * std::log10((s + kEnergyFloor) / (n + kEnergyFloor));
}

double correlation(const Pcm& reference, const Pcm& test, size_t lag, size_t begin, size_t end) {
    clampRange(reference, test, lag, begin, end);
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = begin; i < end; ++i) {
        const double x = reference[i];
        const double y = test[i + lag];
        xy += x * y;
        xx += x * x;
        yy += y * y;
    }
    return xy / std::sqrt(xx * yy + kEnergyFloor);
}

size_t bestLag(const Pcm& reference, const Pcm& test, size_t maxLag, size_t begin, size_t end,
               double* corr) {
    size_t best = 0;
    // Lies below the lowest possible correlation, so lag 0 is taken first. The strict comparison
    // then keeps the smallest lag on a tie.
    double bestCorr = -2;
    for (size_t lag = 0; lag <= maxLag; ++lag) {
        const double c = correlation(reference, test, lag, begin, end);
        if (c > bestCorr) {
            bestCorr = c;
            best = lag;
        }
    }
    if (corr != nullptr) *corr = bestCorr;
    return best;
}

Pcm scaledTo(const Pcm& x, const Pcm& ref, double db) {
    // Energy is a sum and not a mean, so lengths count: an x twice as long as ref at equal level
    // comes out about 3 dB quieter. The root turns the energy ratio into an amplitude, hence db /
    // 20; -6 dB is a factor of about 0.5.
    const double gain = std::sqrt(energy(ref) / (energy(x) + kEnergyFloor)) * std::pow(10.0, db / 20);
    Pcm out(x.size());
    for (size_t i = 0; i < x.size(); ++i) out[i] = saturate(x[i] * gain);
    return out;
}

Pcm mix(const Pcm& a, const Pcm& b) {
    Pcm out(a.size());
    for (size_t i = 0; i < a.size(); ++i) {
        out[i] = saturate(static_cast<double>(a[i]) + (i < b.size() ? b[i] : 0));
    }
    return out;
}

Pcm delayed(const Pcm& x, size_t samples, size_t length) {
    Pcm out(length, 0);
    // Starting at samples keeps i - samples from going below zero. For {1, 2, 3}, a delay of 2 and
    // length 4 the result is {0, 0, 1, 2}.
    for (size_t i = samples; i < length && i - samples < x.size(); ++i) out[i] = x[i - samples];
    return out;
}

}  // namespace vrltest

#pragma once
// Real test audio for the audio processing suites: speech from espeak-ng and
// noise from sox, made at test time in the test's temporary directory, plus
// the measures the suites compare (energy, SNR, correlation, alignment).

#include <cstdint>
#include <string>
#include <vector>

namespace vrltest {

using Pcm = std::vector<int16_t>;

// Whether espeak-ng, sox (and ffmpeg) can be run.
bool haveSpeechTools();
bool haveFfmpeg();

// `text` spoken by espeak-ng with `voice`, resampled by sox to `rate` Hz mono
// 16-bit. Empty when a tool fails.
Pcm speech(const std::string& dir, const std::string& text, int rate,
           const std::string& voice = "en-us");
// `seconds` of sox noise ("pinknoise", "whitenoise") at `rate`, repeatable.
Pcm noise(const std::string& dir, const std::string& color, double seconds, int rate);

// Raw 16-bit little-endian mono file helpers.
bool writeRaw(const std::string& path, const Pcm& pcm);
Pcm readRaw(const std::string& path);
// A 16-bit mono WAV file that ffmpeg can read.
bool writeWav(const std::string& path, const Pcm& pcm, int rate);

// Signal measures over [begin, end) (clamped to the shorter signal).
double energy(const Pcm& x, size_t begin = 0, size_t end = SIZE_MAX);
double energyDb(const Pcm& x, size_t begin = 0, size_t end = SIZE_MAX);
// 10 log10(energy(a) / energy(a - b)), b taken `lag` samples later.
double snrDb(const Pcm& reference, const Pcm& test, size_t lag, size_t begin, size_t end);
// Normalised correlation of reference[i] with test[i + lag].
double correlation(const Pcm& reference, const Pcm& test, size_t lag, size_t begin, size_t end);
// The lag in [0, maxLag] with the highest correlation, and that correlation.
size_t bestLag(const Pcm& reference, const Pcm& test, size_t maxLag, size_t begin, size_t end,
               double* corr = nullptr);

// Scales `x` so its energy over the whole signal sits `db` relative to `ref`.
Pcm scaledTo(const Pcm& x, const Pcm& ref, double db);
// a + b, saturated; the result has the length of `a`.
Pcm mix(const Pcm& a, const Pcm& b);
// x delayed by `samples` (zeros before), padded or cut to `length`.
Pcm delayed(const Pcm& x, size_t samples, size_t length);

}  // namespace vrltest

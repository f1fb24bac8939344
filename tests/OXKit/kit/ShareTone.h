#pragma once
// The machine's sound of a screen share, as the tests check it: a 1 kHz tone
// played into the sharing machine's sink (which the share sends), and an ear
// on the other member's speaker that finds the first one-second window whose
// energy is mostly at the tone. The tone came through when that window's
// strongest frequency lies within kToleranceHz of it.

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/OXKit/ffmpeg_native/PulseMouthEar.h"

namespace kitexample::sharetone {

constexpr int kAudioRate = 48000;
constexpr double kHz = 1000.0;
constexpr double kToleranceHz = 2.0;
constexpr double kAmplitude = 12000.0;
// Longer than any test shares: the player is stopped before it ends.
constexpr int kPlaySeconds = 120;
// A window of the other member's playout holds the tone when most of its
// energy is at the tone's frequency and it is clearly louder than silence.
constexpr size_t kWindow = kAudioRate;
constexpr size_t kHop = kAudioRate / 4;
constexpr double kEnergyShare = 0.5;
constexpr double kAudibleRms = 300.0;
// Under the Hann window a pure tone's power at its frequency is 2/3 of the
// windowed energy: scaled so that a pure tone gives 1.
constexpr double kHannToneScale = 1.5;
constexpr size_t kOnsetBlock = kAudioRate / 100;
constexpr double kCoarseFromHz = 50.0;
constexpr double kCoarseToHz = 8000.0;
constexpr double kCoarseStepHz = 5.0;
constexpr double kFineStepHz = 0.05;

// The strongest frequency of a stretch of PCM and the share of its energy
// there, from a Hann-windowed DFT evaluated where asked.
struct Spectrum {
    explicit Spectrum(const int16_t* pcm, size_t n) : samples(n) {
        for (size_t i = 0; i < n; ++i) {
            const double hann = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / static_cast<double>(n - 1));
            samples[i] = pcm[i] * hann;
            energy += samples[i] * samples[i];
            rawEnergy += static_cast<double>(pcm[i]) * pcm[i];
        }
    }
    // Power at `hz` (Goertzel).
    double power(double hz) const {
        const double w = 2 * M_PI * hz / kAudioRate;
        const double coeff = 2 * std::cos(w);
        double s1 = 0, s2 = 0;
        for (double x : samples) {
            const double s0 = x + coeff * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        const double p = s1 * s1 + s2 * s2 - coeff * s1 * s2;
        return 2 * p / static_cast<double>(samples.size());
    }
    // The strongest frequency: a coarse scan, then a fine one around its best.
    double peakHz() const {
        double best = kCoarseFromHz, bestPower = -1;
        for (double hz = kCoarseFromHz; hz <= kCoarseToHz; hz += kCoarseStepHz) {
            const double p = power(hz);
            if (p > bestPower) bestPower = p, best = hz;
        }
        const double from = best - kCoarseStepHz, to = best + kCoarseStepHz;
        for (double hz = from; hz <= to; hz += kFineStepHz) {
            const double p = power(hz);
            if (p > bestPower) bestPower = p, best = hz;
        }
        return best;
    }
    double rms() const { return samples.empty() ? 0 : std::sqrt(rawEnergy / static_cast<double>(samples.size())); }

    std::vector<double> samples;
    double energy = 0;
    double rawEnergy = 0;
};

// Listens to a recording as it comes and finds the first one-second window
// whose energy is mostly at the tone; the strongest frequency there and the
// steady-clock ms at which that window began to play.
class ToneEar {
public:
    vrltest::PulseMouthEar::BlockObserver observer() {
        return [this](const int16_t* block, size_t n, double endMs) {
            std::lock_guard<std::mutex> l(mutex_);
            pcm_.insert(pcm_.end(), block, block + n);
            ends_.push_back({pcm_.size(), endMs});
        };
    }
    // Scans what has come since the last call; true once the tone is found.
    bool heard() {
        if (found_) return true;
        std::vector<int16_t> pcm;
        {
            std::lock_guard<std::mutex> l(mutex_);
            if (pcm_.size() < next_ + kWindow) return false;
            pcm.assign(pcm_.begin() + static_cast<std::ptrdiff_t>(next_), pcm_.end());
        }
        for (size_t at = 0; at + kWindow <= pcm.size(); at += kHop, next_ += kHop) {
            const Spectrum window(pcm.data() + at, kWindow);
            if (window.rms() < kAudibleRms || window.energy <= 0) continue;
            if (window.power(kHz) * kHannToneScale / window.energy < kEnergyShare) continue;
            found_ = true;
            hz_ = window.peakHz();
            rms_ = window.rms();
            startMs_ = msOf(next_ + onset(pcm.data() + at, rms_));
            return true;
        }
        return false;
    }
    // Whether the tone was found and its frequency is the one played.
    bool heardWithinTolerance() { return heard() && std::fabs(hz_ - kHz) <= kToleranceHz; }
    double hz() const { return hz_; }
    double rms() const { return rms_; }
    double startMs() const { return startMs_; }

private:
    struct End {
        size_t samples;
        double ms;
    };
    // The window may begin before the tone: its first 10 ms block at half
    // the window's level.
    static size_t onset(const int16_t* window, double rms) {
        for (size_t b = 0; b + kOnsetBlock <= kWindow; b += kOnsetBlock) {
            double e = 0;
            for (size_t i = b; i < b + kOnsetBlock; ++i) e += static_cast<double>(window[i]) * window[i];
            if (std::sqrt(e / kOnsetBlock) >= rms / 2) return b;
        }
        return 0;
    }
    double msOf(size_t sample) {
        std::lock_guard<std::mutex> l(mutex_);
        for (const End& e : ends_)
            if (e.samples > sample) return e.ms - static_cast<double>(e.samples - sample) * 1000.0 / kAudioRate;
        return 0;
    }

    std::mutex mutex_;
    std::vector<int16_t> pcm_;
    std::vector<End> ends_;
    size_t next_ = 0;
    bool found_ = false;
    double hz_ = 0, rms_ = 0, startMs_ = 0;
};

// Plays the tone into a sink of the sound server PULSE_SERVER names, until
// it is stopped or ends.
class TonePlayer {
public:
    explicit TonePlayer(std::string sink)
        : thread_([this, sink = std::move(sink)] { vrltest::PulseMouthEar::play(sink, tonePcm(), &stop_); }) {}
    ~TonePlayer() { stop(); }
    TonePlayer(const TonePlayer&) = delete;
    TonePlayer& operator=(const TonePlayer&) = delete;
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    static std::vector<int16_t> tonePcm() {
        std::vector<int16_t> pcm(static_cast<size_t>(kAudioRate) * static_cast<size_t>(kPlaySeconds));
        for (size_t i = 0; i < pcm.size(); ++i)
            pcm[i] = static_cast<int16_t>(kAmplitude * std::sin(2 * M_PI * kHz * static_cast<double>(i) / kAudioRate));
        return pcm;
    }
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace kitexample::sharetone

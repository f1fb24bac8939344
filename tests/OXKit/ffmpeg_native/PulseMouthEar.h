#pragma once
// The two outside ends of a call over a sound server, placed on one clock:
// the mouth plays PCM into a sink, the ear records a source. Each end learns
// where its sample 0 lies on the steady clock from the stream latency the
// server reports after every block, so mouth-to-ear times do not depend on
// when the server started either stream (which varies by hundreds of ms).

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace vrltest {

class PulseMouthEar {
public:
    PulseMouthEar() = default;
    ~PulseMouthEar();
    PulseMouthEar(const PulseMouthEar&) = delete;
    PulseMouthEar& operator=(const PulseMouthEar&) = delete;

    // Starts recording `source` (48 kHz mono s16); false when it cannot.
    bool startEar(const std::string& source);
    // Plays `pcm` into `sink` to its end (blocking); false when it cannot.
    bool play(const std::string& sink, const std::vector<int16_t>& pcm);
    // Stops the recording and returns what it heard.
    std::vector<int16_t> stopEar();

    // Steady-clock ms of the first played and the first recorded sample
    // (medians of the per-block estimates); 0 before any block.
    double mouthStartMs() const { return mouthStartMs_; }
    double earStartMs() const { return earStartMs_; }

private:
    void earLoop(void* stream);

    std::thread ear_;
    std::atomic<bool> earStop_{false};
    std::vector<int16_t> heard_;
    std::vector<double> earStarts_;
    double mouthStartMs_ = 0;
    double earStartMs_ = 0;
};

}  // namespace vrltest

#pragma once
// The outside ends of a call over a sound server, placed on one clock: the
// mouth plays PCM into a sink; ears record sources (the mouth sink's own
// monitor, to time what the kit's microphone got, and the monitor of the
// kit's speaker). Each recording learns where its samples lie on the steady
// clock from the stream latency the server reports after every block, so
// mouth-to-ear times depend neither on when the server started a stream
// (which varies by hundreds of ms) nor on how far a null sink renders ahead.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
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

    // Each block an ear records, as it comes (on the ear's thread): its
    // samples and the steady-clock ms at which its last one reached the source.
    using BlockObserver = std::function<void(const int16_t* block, size_t n, double endMs)>;

    // Starts recording `source` (48 kHz mono s16) as ear `index`, counted
    // from 0 in the order they are started; false when it cannot.
    bool startEar(const std::string& source, BlockObserver observer = nullptr);
    // Plays `pcm` into `sink` to its end, or until `stop` is set (blocking);
    // false when it cannot.
    static bool play(const std::string& sink, const std::vector<int16_t>& pcm, const std::atomic<bool>* stop = nullptr);
    // Stops every recording.
    void stopEars();

    // What ear `index` heard, and the steady-clock ms at which its sample
    // `i` reached its source, from the block around it; 0 before any block.
    const std::vector<int16_t>& heard(size_t index) const { return ears_.at(index)->heard; }
    double msOf(size_t index, size_t i) const;

private:
    // Per block: the sample index after it and the steady-clock ms of that
    // sample.
    struct Mark {
        size_t end;
        double ms;
    };
    struct Ear {
        BlockObserver observer;
        std::thread thread;
        std::vector<int16_t> heard;
        std::vector<Mark> marks;
    };
    void earLoop(void* stream, Ear& ear);

    std::atomic<bool> earStop_{false};
    std::vector<std::unique_ptr<Ear>> ears_;
};

}  // namespace vrltest

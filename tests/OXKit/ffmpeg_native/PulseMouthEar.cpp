/*
 * Plays and records 16-bit mono PCM through PulseAudio's blocking simple API, and maps recorded
 * samples to times on the steady clock. Each ear runs earLoop on its own thread, which appends
 * samples to `heard` and one mark per block to `marks`; msOf later interpolates between those
 * marks. Neither vector is locked, so another thread reads them once stopEars has joined the ears.
 * The stop flag is never cleared, so every ear has to be started before stopEars.
 */
#include "tests/OXKit/ffmpeg_native/PulseMouthEar.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace vrltest {

namespace {

constexpr int kRate = 48000;
constexpr int kSamplesPerMs = kRate / 1000;
constexpr int kBlockMs = 10;
constexpr size_t kBlockSamples = static_cast<size_t>(kBlockMs * kSamplesPerMs);
constexpr uint32_t kBlockBytes = static_cast<uint32_t>(kBlockSamples * sizeof(int16_t));
constexpr double kUsPerMs = 1000.0;
constexpr uint32_t kMouthBlocks = 10;

double steadyMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}


// The mouth's buffer is long enough not to run dry on a busy machine; the
// ears' blocks are short, so their timing is fine grained.
pa_simple* open(const std::string& device, bool record) {
    pa_sample_spec sample{};
    sample.format = PA_SAMPLE_S16LE;
    sample.rate = kRate;
    sample.channels = 1;
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    // 960 bytes times 10 blocks is 9600 bytes, or 100 ms of sound; a field set to -1 leaves the
    // choice to the server.
    attr.tlength = record ? static_cast<uint32_t>(-1) : kBlockBytes * kMouthBlocks;
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = record ? kBlockBytes : static_cast<uint32_t>(-1);
    int error = 0;
    pa_simple* s = pa_simple_new(nullptr, "vrl-test", record ? PA_STREAM_RECORD : PA_STREAM_PLAYBACK,
                                 device.c_str(), record ? "ear" : "mouth", &sample, nullptr, &attr, &error);
    if (!s) std::fprintf(stderr, "pulse %s %s: %s\n", record ? "ear" : "mouth", device.c_str(), pa_strerror(error));
    return s;
}

}  // namespace

PulseMouthEar::~PulseMouthEar() { stopEars(); }

double PulseMouthEar::msOf(size_t index, size_t i) const {
    const std::vector<Mark>& marks = ears_.at(index)->marks;
    if (marks.empty()) return 0;
    // Finds the first block whose end lies past `i`. With marks ending at 480 and 960, sample 480
    // belongs to the second; 240 samples before a block's end means 5 ms before its time.
    auto at = std::lower_bound(marks.begin(), marks.end(), i + 1, [](const Mark& m, size_t v) { return m.end < v; });
    // Past the last mark, the time is extrapolated forward from it.
    if (at == marks.end()) --at;
    return at->ms - double(at->end - std::min(at->end, i)) / kSamplesPerMs +
           (i > at->end ? double(i - at->end) / kSamplesPerMs : 0.0);
}

bool PulseMouthEar::startEar(const std::string& source, BlockObserver observer) {
    pa_simple* s = open(source, true);
    if (!s) return false;
    // Each ear has its own heap allocation, so the reference its thread holds stays valid when the
    // vector grows.
    ears_.push_back(std::make_unique<Ear>());
    Ear& ear = *ears_.back();
    ear.observer = std::move(observer);
    ear.thread = std::thread([this, s, &ear] { earLoop(s, ear); });
    return true;
}

void PulseMouthEar::earLoop(void* stream, Ear& ear) {
    auto* s = static_cast<pa_simple*>(stream);
    std::vector<int16_t> block(kBlockSamples);
    while (!earStop_.load()) {
        int error = 0;
        if (pa_simple_read(s, block.data(), kBlockBytes, &error) < 0) {
            // An ear that stops early looks like a silent device: say so.
            std::fprintf(stderr, "pulse ear stopped reading: %s\n", pa_strerror(error));
            break;
        }
        // Read straight after the block arrives, so that the observer's running time does not
        // shift the mark.
        const double now = steadyMs();
        const pa_usec_t latency = pa_simple_get_latency(s, &error);
        ear.heard.insert(ear.heard.end(), block.begin(), block.end());
        // The block's last sample was recorded `latency` ago.
        ear.marks.push_back({ear.heard.size(), now - double(latency) / kUsPerMs});
        if (ear.observer) ear.observer(block.data(), block.size(), ear.marks.back().ms);
    }
    pa_simple_free(s);
}

void PulseMouthEar::stopEars() {
    // Set before the first join, so all ears wind down together, each after its current read.
    earStop_.store(true);
    for (auto& ear : ears_)
        if (ear->thread.joinable()) ear->thread.join();
}

bool PulseMouthEar::play(const std::string& sink, const std::vector<int16_t>& pcm, const std::atomic<bool>* stop) {
    pa_simple* s = open(sink, false);
    if (!s) return false;
    size_t written = 0;
    int error = 0;
    bool ok = true;
    while (ok && written < pcm.size() && !(stop && stop->load())) {
        const size_t n = std::min(kBlockSamples, pcm.size() - written);
        ok = pa_simple_write(s, pcm.data() + written, n * sizeof(int16_t), &error) >= 0;
        written += n;
    }
    // A stopped playback skips the drain, which would wait for the buffered sound to finish.
    if (ok && !(stop && stop->load())) ok = pa_simple_drain(s, &error) >= 0;
    pa_simple_free(s);
    return ok;
}

}  // namespace vrltest

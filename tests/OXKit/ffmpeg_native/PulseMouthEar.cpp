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

double steadyMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// A short stream buffer, so the server's timing of either end is fine
// grained; the estimates do not depend on its size.
pa_simple* open(const std::string& device, bool record) {
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_S16LE;
    spec.rate = kRate;
    spec.channels = 1;
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = record ? static_cast<uint32_t>(-1) : kBlockBytes * 2;
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = record ? kBlockBytes : static_cast<uint32_t>(-1);
    int error = 0;
    pa_simple* s = pa_simple_new(nullptr, "vrl-test", record ? PA_STREAM_RECORD : PA_STREAM_PLAYBACK,
                                 device.c_str(), record ? "ear" : "mouth", &spec, nullptr, &attr, &error);
    if (!s) std::fprintf(stderr, "pulse %s %s: %s\n", record ? "ear" : "mouth", device.c_str(), pa_strerror(error));
    return s;
}

}  // namespace

PulseMouthEar::~PulseMouthEar() {
    earStop_.store(true);
    if (ear_.joinable()) ear_.join();
}

bool PulseMouthEar::startEar(const std::string& source) {
    pa_simple* s = open(source, true);
    if (!s) return false;
    ear_ = std::thread([this, s] { earLoop(s); });
    return true;
}

void PulseMouthEar::earLoop(void* stream) {
    auto* s = static_cast<pa_simple*>(stream);
    std::vector<int16_t> block(kBlockSamples);
    while (!earStop_.load()) {
        int error = 0;
        if (pa_simple_read(s, block.data(), kBlockBytes, &error) < 0) break;
        const double now = steadyMs();
        const pa_usec_t latency = pa_simple_get_latency(s, &error);
        heard_.insert(heard_.end(), block.begin(), block.end());
        // The block's last sample was recorded `latency` ago.
        earStarts_.push_back(now - double(latency) / kUsPerMs - double(heard_.size()) / kSamplesPerMs);
    }
    pa_simple_free(s);
}

std::vector<int16_t> PulseMouthEar::stopEar() {
    earStop_.store(true);
    if (ear_.joinable()) ear_.join();
    earStartMs_ = median(earStarts_);
    return heard_;
}

bool PulseMouthEar::play(const std::string& sink, const std::vector<int16_t>& pcm) {
    pa_simple* s = open(sink, false);
    if (!s) return false;
    std::vector<double> starts;
    size_t written = 0;
    int error = 0;
    bool ok = true;
    while (ok && written < pcm.size()) {
        const size_t n = std::min(kBlockSamples, pcm.size() - written);
        ok = pa_simple_write(s, pcm.data() + written, n * sizeof(int16_t), &error) >= 0;
        written += n;
        const double now = steadyMs();
        const pa_usec_t latency = pa_simple_get_latency(s, &error);
        // The block's last sample plays `latency` from now.
        starts.push_back(now + double(latency) / kUsPerMs - double(written) / kSamplesPerMs);
    }
    if (ok) ok = pa_simple_drain(s, &error) >= 0;
    pa_simple_free(s);
    mouthStartMs_ = median(starts);
    return ok;
}

}  // namespace vrltest

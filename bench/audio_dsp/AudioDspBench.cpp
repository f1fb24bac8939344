// Capture processing cost per 10 ms frame of 48 kHz mono, on one core: the
// echo adapter with and without the gain controller, the noise suppressor,
// and the whole capture chain (echo filter, then noise filter), beside the
// physical budget (10 ms of audio per 10 ms) and beside FFmpeg's arnndn on
// the same audio (measured with ffmpeg -benchmark when it is installed).
//
// Google Benchmark's time column is the cost of one 10 ms frame; divide by
// 10,000 us for the share of one core.
//
// The input is deterministic speech-like audio (a pitched pulse train in
// noise) so the run needs no outside tool.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "VRLKit/Audio/Device/webrtc_aec/webrtc_aec.h"
#include "VRLKit/Audio/VRLAudioFilterAEC3.h"
#include "VRLKit/Audio/VRLAudioFilterChain.h"
#include "VRLKit/Audio/VRLAudioFilterRnnoise.h"
#include "VRLKit/Audio/rnnoise/rnnoise.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

constexpr int kRate = 48000;
constexpr int kFrame = 480;
constexpr int kFrames = 1000;  // 10 s
constexpr double kBudgetUs = 10000;  // 10 ms of audio per frame

const std::vector<int16_t>& signal() {
    static const std::vector<int16_t> x = [] {
        std::vector<int16_t> v(static_cast<size_t>(kFrames) * kFrame);
        std::mt19937 gen(1);
        std::normal_distribution<double> n(0, 600);
        for (size_t i = 0; i < v.size(); ++i) {
            const double voiced = (i % 200 < 8 ? 6000.0 : 0.0) * (0.5 + 0.5 * std::sin(i * 2e-4));
            v[i] = static_cast<int16_t>(std::clamp(voiced + n(gen), -32768.0, 32767.0));
        }
        return v;
    }();
    return x;
}

void BM_EchoAdapter(benchmark::State& state) {
    const uint64_t flags = state.range(0) ? kWebRtcAecFlagAdaptiveGain : 0;
    webrtc_aec_state* st = webrtc_aec_state_init(kRate, 1, flags);
    const auto& x = signal();
    std::vector<int16_t> out(kFrame);
    size_t f = 0;
    for (auto _ : state) {
        const int16_t* nearEnd = &x[(f % kFrames) * kFrame];
        const int16_t* farEnd = &x[((f + 7) % kFrames) * kFrame];
        webrtc_aec_cancel(st, nearEnd, farEnd, out.data(), -1, false);
        ++f;
    }
    webrtc_aec_state_destroy(st);
}
BENCHMARK(BM_EchoAdapter)->ArgName("adaptive_gain")->Arg(0)->Arg(1);

void BM_NoiseSuppressor(benchmark::State& state) {
    DenoiseState* st = rnnoise_create();
    const auto& x = signal();
    std::vector<float> frame(kFrame);
    size_t f = 0;
    for (auto _ : state) {
        for (int i = 0; i < kFrame; ++i) frame[i] = x[(f % kFrames) * kFrame + i];
        benchmark::DoNotOptimize(rnnoise_process_frame(st, frame.data(), frame.data()));
        ++f;
    }
    rnnoise_destroy(st);
}
BENCHMARK(BM_NoiseSuppressor);

void BM_CaptureChain(benchmark::State& state) {
    VRLAudioFilterChain chain;
    auto aec = std::make_shared<VRLAudioFilterAEC3>(kRate);
    aec->enableAgc(true);
    chain.add(aec);
    chain.add(std::make_shared<VRLAudioFilterRnnoise>(kRate));
    const auto& x = signal();
    std::vector<int16_t> buf(kFrame);
    size_t f = 0;
    for (auto _ : state) {
        aec->putReferenceAudio(reinterpret_cast<const char*>(&x[((f + 7) % kFrames) * kFrame]),
                               2 * kFrame, 0);
        std::copy_n(&x[(f % kFrames) * kFrame], kFrame, buf.begin());
        chain.process(reinterpret_cast<char*>(buf.data()), 2 * kFrame, false);
        ++f;
    }
}
BENCHMARK(BM_CaptureChain);

// FFmpeg's arnndn on the same 10 s, timed by ffmpeg itself (utime of the
// whole run, decoding and writing included, so an upper bound).
void printArnndnReference() {
    const char* model = VRL_RNN_MODEL_PATH;
    const std::string dir = "/tmp/vrl_bench_audio_dsp_" + std::to_string(getpid());
    const std::string raw = dir + ".raw";
    {
        std::ofstream f(raw, std::ios::binary);
        f.write(reinterpret_cast<const char*>(signal().data()),
                static_cast<std::streamsize>(signal().size() * 2));
    }
    const std::string cmd = "ffmpeg -nostdin -hide_banner -benchmark -f s16le -ar 48000 -ac 1 -i " +
                            raw + " -af arnndn=m=" + model + " -f null - 2>&1 | grep -o 'utime=[0-9.]*s'";
    FILE* p = popen(cmd.c_str(), "r");
    char line[128] = {};
    const bool got = p != nullptr && std::fgets(line, sizeof line, p) != nullptr;
    if (p != nullptr) pclose(p);
    std::remove(raw.c_str());
    double seconds = 0;
    if (got && std::sscanf(line, "utime=%lfs", &seconds) == 1) {
        std::printf("reference: FFmpeg arnndn, same %d frames: %.1f us per 10 ms frame (%.2f %% of one "
                    "core)\n",
                    kFrames, seconds * 1e6 / kFrames, seconds * 1e6 / kFrames / kBudgetUs * 100);
    } else {
        std::printf("reference: ffmpeg not available\n");
    }
    std::printf("budget: %.0f us of audio per 10 ms frame (100 %% of one core)\n", kBudgetUs);
}

}  // namespace

int main(int argc, char** argv) {
    setStdoutLevel(5);  // errors only: the filters' info lines would split the table
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    printArnndnReference();
    benchmark::Shutdown();
    return 0;
}

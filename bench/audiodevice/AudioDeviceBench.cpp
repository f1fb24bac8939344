// Per-block cost of the device module's audio paths: the device buffer's
// capture and playout calls for one 10 ms block, and the format converter
// turning a 44.1 kHz stereo float device block into 48 kHz mono 16-bit,
// beside FFmpeg's resampler doing the same conversion.

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "VRLExternal/webrtc/hal/AudioConverter.h"
#include "VRLExternal/webrtc/modules/audio_device/audio_device_buffer.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

// Each benchmark builds its objects and one 10 ms block outside the timed loop, then pushes that
// same block through again and again. The two buffer benchmarks register a transport that does no
// audio work, so the time left is the buffer's own. The two conversion benchmarks share the tone
// from deviceBlock but take it differently: the converter pulls it through the feed callback,
// while swresample is handed it directly. main settles the log output before any benchmark runs.
constexpr int kEngineRate = 48000;
constexpr int kDeviceRate = 44100;
constexpr int kBlockFrames = kEngineRate / 100;
// 441 device frames and 480 engine frames both last 10 ms, so one input block makes one output
// block: 441 * 48000 / 44100 = 480.
constexpr int kDeviceFrames = kDeviceRate / 100;
constexpr double kTone = 440.0;
constexpr double kTwoPi = 6.283185307179586;

struct NullTransport : webrtc::AudioTransport {
    int32_t RecordedDataIsAvailable(const void*, size_t, size_t, size_t, uint32_t, uint32_t, int32_t, uint32_t, bool,
                                    uint32_t&) override {
        return 0;
    }
    int32_t NeedMorePlayData(size_t nSamples, size_t, size_t nChannels, uint32_t, void*, size_t& out, int64_t*,
                             int64_t*) override {
        // Counts samples over all channels, so a 480-frame stereo request reports 960. The sample
        // memory itself is not written.
        out = nSamples * nChannels;
        return 0;
    }
    void PullRenderData(int, int, size_t, size_t, void*, int64_t*, int64_t*) override {}
};

std::vector<float> deviceBlock() {
    std::vector<float> v(kDeviceFrames * 2);
    // Both channels get the same value at half of full scale; frame i sits at 2i and 2i + 1.
    for (int i = 0; i < kDeviceFrames; ++i) v[2 * i] = v[2 * i + 1] = 0.5f * std::sin(kTwoPi * kTone * i / kDeviceRate);
    return v;
}

void BM_DeviceBufferCaptureBlock(benchmark::State& state) {
    auto factory = webrtc::CreateDefaultTaskQueueFactory();
    webrtc::AudioDeviceBuffer buffer(factory.get());
    NullTransport transport;
    buffer.RegisterAudioCallback(&transport);
    buffer.SetRecordingSampleRate(kEngineRate);
    buffer.SetRecordingChannels(1);
    std::vector<int16_t> block(kBlockFrames, 1000);
    for (auto _ : state) {
        buffer.SetRecordedBuffer(block.data(), kBlockFrames);
        buffer.SetVQEData(20, 10);
        buffer.SetTypingStatus(false);
        buffer.DeliverRecordedData();
    }
}
BENCHMARK(BM_DeviceBufferCaptureBlock);

void BM_DeviceBufferPlayoutBlock(benchmark::State& state) {
    auto factory = webrtc::CreateDefaultTaskQueueFactory();
    webrtc::AudioDeviceBuffer buffer(factory.get());
    NullTransport transport;
    buffer.RegisterAudioCallback(&transport);
    buffer.SetPlayoutSampleRate(kEngineRate);
    buffer.SetPlayoutChannels(2);
    std::vector<int16_t> out(kBlockFrames * 2);
    for (auto _ : state) {
        buffer.RequestPlayoutData(kBlockFrames);
        benchmark::DoNotOptimize(buffer.GetPlayoutData(out.data()));
    }
}
BENCHMARK(BM_DeviceBufferPlayoutBlock);

struct ConverterInput {
    std::vector<float>* block;
};

// Lends the caller's block by pointer, so the vector must stay alive and unresized while the fill
// call runs. It hands out the full block each time and never signals an end of input, so the
// converter can ask again whenever it needs more.
vrl::hal::Status feed(vrl::hal::AudioConverter*, uint32_t* packets, vrl::hal::BufferList* data, void* user) {
    auto* in = static_cast<ConverterInput*>(user);
    *packets = kDeviceFrames;
    data->buffers[0].data = in->block->data();
    data->buffers[0].numberChannels = 2;
    data->buffers[0].dataByteSize = static_cast<uint32_t>(in->block->size() * sizeof(float));
    return 0;
}

void BM_ConverterCaptureBlock(benchmark::State& state) {
    // The sizes have to agree with each other: 2 channels of 32-bit float are 8 bytes a frame, and
    // in the engine format 1 channel of 16 bits is 2 bytes.
    vrl::hal::StreamFormat device{kDeviceRate, vrl::hal::kFormatLinearPCM,
                                  vrl::hal::kFormatFlagIsFloat | vrl::hal::kFormatFlagIsPacked, 8, 1, 8, 2, 32, 0};
    vrl::hal::StreamFormat engine{kEngineRate, vrl::hal::kFormatLinearPCM,
                                  vrl::hal::kFormatFlagIsSignedInteger | vrl::hal::kFormatFlagIsPacked, 2, 1, 2, 1, 16,
                                  0};
    vrl::hal::AudioConverter* converter = nullptr;
    vrl::hal::AudioConverterNew(&device, &engine, &converter);
    std::vector<float> block = deviceBlock();
    ConverterInput input{&block};
    std::vector<int16_t> out(kBlockFrames);
    for (auto _ : state) {
        // List and frame count are set afresh in each pass because the call gets both by address
        // and may change them. 480 mono samples give 960 bytes.
        vrl::hal::BufferList list{1, {{1, static_cast<uint32_t>(out.size() * sizeof(int16_t)), out.data()}}};
        uint32_t frames = kBlockFrames;
        vrl::hal::AudioConverterFillComplexBuffer(converter, feed, &input, &frames, &list);
        benchmark::DoNotOptimize(out.data());
    }
    vrl::hal::AudioConverterDispose(converter);
}
BENCHMARK(BM_ConverterCaptureBlock);

void BM_SwresampleCaptureBlock(benchmark::State& state) {
    SwrContext* swr = nullptr;
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_S16, kEngineRate, &stereo, AV_SAMPLE_FMT_FLT, kDeviceRate, 0,
                        nullptr);
    // Has to come before swr_init, which builds the resampler from the options set so far.
    av_opt_set_int(swr, "filter_type", SWR_FILTER_TYPE_CUBIC, 0);
    swr_init(swr);
    std::vector<float> block = deviceBlock();
    // Room for twice the expected 480 frames: a resampler keeps some samples back in its filter,
    // so a single call can yield slightly fewer or more than the exact ratio.
    std::vector<int16_t> out(kBlockFrames * 2);
    for (auto _ : state) {
        const uint8_t* in[] = {reinterpret_cast<const uint8_t*>(block.data())};
        uint8_t* o[] = {reinterpret_cast<uint8_t*>(out.data())};
        benchmark::DoNotOptimize(swr_convert(swr, o, kBlockFrames * 2, in, kDeviceFrames));
    }
    swr_free(&swr);
}
BENCHMARK(BM_SwresampleCaptureBlock);

}  // namespace

int main(int argc, char** argv) {
    // The device buffer logs at construction: log files in a scratch folder,
    // errors only on the console.
    char dir[] = "/tmp/vrl-audio-bench-XXXXXX";
    // mkdtemp fills in the X's in place, hence the writable array. If it fails, the log path stays
    // as it was.
    if (mkdtemp(dir) != nullptr) set_fn_log_path_pre(std::string(dir) + "/");
    setStdoutLevel(VRL_LOG_ERROR + 1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

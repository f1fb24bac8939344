// Encode and decode throughput of the kit's FFmpeg codecs, to be read beside
// the ffmpeg tool on the same input and settings (compare.sh runs both).
// Input: raw yuv420p frames from VRL_BENCH_RAW_<W>x<H> when set, otherwise a
// generated picture. Decode input: the Annex-B file in VRL_BENCH_STREAM.
// With VRL_BENCH_ENCODE_DIR set, each encode run also writes its stream there
// as kit_<W>x<H>.264 (after the timing), so that its x264 option string can
// be checked against the tool's.
// cpu_ms_per_frame is the kit's: the CPU the benchmark's own thread spends
// waiting for the codec (its polling) is left out.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "OXKit/base/FFMpegVideoImageBuffer.h"
#include "OXKit/ffmpeg_native/FFmpegVideoDecoderImpl.h"
#include "OXKit/ffmpeg_native/FFmpegVideoEncoderImpl.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLMutex.h"

namespace {

double cpuSeconds(int who = RUSAGE_SELF) {
    rusage ru{};
    getrusage(who, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The CPU the calling thread spends in the waits it is handed, summed: the
// benchmark's polling, which is no work of the kit's.
class PollCpu {
public:
    template <typename Wait>
    void wait(Wait&& w) {
        const double before = cpuSeconds(RUSAGE_THREAD);
        w();
        seconds_ += cpuSeconds(RUSAGE_THREAD) - before;
    }
    double seconds() const { return seconds_; }

private:
    double seconds_ = 0;
};

constexpr auto kEncodePoll = std::chrono::microseconds(200);
constexpr auto kDecodePoll = std::chrono::microseconds(100);
// How long the decoder may take for the pictures still due after the last
// unit before the run counts them as missing.
constexpr auto kDecodeTailWait = std::chrono::seconds(5);

long maxRssKb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

std::vector<std::vector<uint8_t>> loadFrames(int w, int h, int wanted) {
    const size_t frame = static_cast<size_t>(w) * h * 3 / 2;
    std::vector<std::vector<uint8_t>> frames;
    const std::string key = "VRL_BENCH_RAW_" + std::to_string(w) + "x" + std::to_string(h);
    if (const char* path = std::getenv(key.c_str())) {
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> f(frame);
        while (static_cast<int>(frames.size()) < wanted && in.read(reinterpret_cast<char*>(f.data()), frame))
            frames.push_back(f);
    }
    if (frames.empty()) {
        for (int i = 0; i < std::min(wanted, 30); ++i) {
            std::vector<uint8_t> f(frame);
            for (size_t p = 0; p < frame; ++p) f[p] = static_cast<uint8_t>((p * 7 + i * 13) ^ (p >> 9));
            frames.push_back(std::move(f));
        }
    }
    return frames;
}

class CountingEncoderSink : public VRLVideoEncoderDelegate {
public:
    explicit CountingEncoderSink(bool keep) : keep_(keep) {}
    void encodeOutput(shared_const_buffer f, std::shared_ptr<VRLVideoFrameContext>, long long, long long) override {
        packets.fetch_add(1);
        bytes.fetch_add(static_cast<long long>(f.size()));
        if (!keep_) return;
        vrl::LockGuard lock(mutex_);
        stream_.append(reinterpret_cast<const char*>(f.data()), f.size());
    }
    void onVideoFormatChange(std::shared_ptr<VRLVideoFormat>) override {}
    std::string stream() {
        vrl::LockGuard lock(mutex_);
        return stream_;
    }
    std::atomic<int> packets{0};
    std::atomic<long long> bytes{0};

private:
    const bool keep_;
    vrl::Mutex mutex_;
    std::string stream_ VRL_GUARDED_BY(mutex_);
};

class CountingDecoderSink : public VRLVideoDecoderDelegate {
public:
    void decodeOutput(std::shared_ptr<OXVideoImageBuffer>, std::shared_ptr<VRLVideoFrameContext>) override {
        pictures.fetch_add(1);
    }
    void onVideoFormatChange(std::shared_ptr<VRLVideoFormat>) override {}
    void decodeFailedNeedIFrame() override {}
    std::atomic<int> pictures{0};
};

void BM_KitEncode(benchmark::State& state) {
    setStdoutLevel(5);
    const int w = static_cast<int>(state.range(0));
    const int h = static_cast<int>(state.range(1));
    const int n = static_cast<int>(state.range(2));
    const std::vector<std::vector<uint8_t>> frames = loadFrames(w, h, n);
    const char* outDir = std::getenv("VRL_BENCH_ENCODE_DIR");
    for (auto _ : state) {
        auto sink = std::make_shared<CountingEncoderSink>(outDir != nullptr);
        auto enc = VRLVideoEncoder::init(&FFmpegVideoEncoderImplFactory);
        enc->isThumb.store(false);
        enc->setDelegate(sink);
        enc->setExpectedFrameRate(30);
        enc->setAverageBitRate(static_cast<uint32_t>(w) * h * 3);
        // Not tied to the frame gate: every frame is offered once the
        // previous task has started.
        enc->SetMaxDelayTasks(1000);
        PollCpu polling;
        const double cpu0 = cpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) {
            const auto& f = frames[static_cast<size_t>(i) % frames.size()];
            auto img = std::make_shared<FFMpegVideoImageBuffer>(shared_const_buffer(f.data(), f.size()),
                                                                OX_PIX_FMT_YUV420P, OXVideoSize{w, h}, 1);
            img->setTs(static_cast<uint64_t>(1000 + i * 33));
            polling.wait([&] {
                while (enc->getPendingTasks() > 2) std::this_thread::sleep_for(kEncodePoll);
            });
            enc->encode(img, std::make_shared<VRLVideoFrameContext>(), 0, shared_const_buffer());
        }
        enc->flush(0, -1);
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.counters["fps"] = n / secs;
        state.counters["cpu_ms_per_frame"] = (cpuSeconds() - cpu0 - polling.seconds()) * 1000 / n;
        state.counters["poll_cpu_ms_per_frame"] = polling.seconds() * 1000 / n;
        state.counters["packets"] = sink->packets.load();
        state.counters["kbps"] = sink->bytes.load() * 8.0 * 30 / n / 1000;
        if (outDir) {
            const std::string path =
                std::string(outDir) + "/kit_" + std::to_string(w) + "x" + std::to_string(h) + ".264";
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            const std::string stream = sink->stream();
            out.write(stream.data(), static_cast<std::streamsize>(stream.size()));
            if (!out) state.SkipWithError(("cannot write " + path).c_str());
        }
    }
    state.counters["max_rss_kb"] = static_cast<double>(maxRssKb());
}

// The kit's encoder fed in lockstep: each frame is offered once the previous
// one's task has finished, so frames fed minus packets out after each task is
// how many frames the encoder holds (its delay in frames; the most held over
// the run is delay_frames). Also the bitrate against the target (w x h x 3
// bit/s at 30 fps) and, with VRL_BENCH_ENCODE_DIR, the stream as
// kit_lockstep_<W>x<H>.264 for a quality check. VRL_BENCH_X264_THREADS=slice
// runs it with slice threads (X264ThreadSwitch.cpp).
void BM_KitEncodeDelay(benchmark::State& state) {
    setStdoutLevel(5);
    const int w = static_cast<int>(state.range(0));
    const int h = static_cast<int>(state.range(1));
    const int n = static_cast<int>(state.range(2));
    constexpr int kFps = 30;
    const std::vector<std::vector<uint8_t>> frames = loadFrames(w, h, n);
    const char* outDir = std::getenv("VRL_BENCH_ENCODE_DIR");
    const double targetKbps = static_cast<double>(w) * h * 3 / 1000;
    for (auto _ : state) {
        auto sink = std::make_shared<CountingEncoderSink>(outDir != nullptr);
        auto enc = VRLVideoEncoder::init(&FFmpegVideoEncoderImplFactory);
        enc->isThumb.store(false);
        enc->setDelegate(sink);
        enc->setExpectedFrameRate(kFps);
        enc->setAverageBitRate(static_cast<uint32_t>(w) * h * 3);
        enc->SetMaxDelayTasks(1000);
        const auto finished = [&] {
            while (enc->getPendingTasks() > 0) std::this_thread::sleep_for(kEncodePoll);
        };
        int held = 0, firstAfter = 0;
        for (int i = 0; i < n; ++i) {
            const auto& f = frames[static_cast<size_t>(i) % frames.size()];
            auto img = std::make_shared<FFMpegVideoImageBuffer>(shared_const_buffer(f.data(), f.size()),
                                                                OX_PIX_FMT_YUV420P, OXVideoSize{w, h}, 1);
            img->setTs(static_cast<uint64_t>(1000 + i * 1000 / kFps));
            enc->encode(img, std::make_shared<VRLVideoFrameContext>(), 0, shared_const_buffer());
            finished();
            const int out = sink->packets.load();
            if (firstAfter == 0 && out > 0) firstAfter = i + 1;
            held = std::max(held, i + 1 - out);
        }
        enc->flush(0, -1);
        finished();
        const double kbps = sink->bytes.load() * 8.0 * kFps / n / 1000;
        state.counters["delay_frames"] = held;
        state.counters["first_packet_after"] = firstAfter;
        state.counters["packets"] = sink->packets.load();
        state.counters["kbps"] = kbps;
        state.counters["target_kbps"] = targetKbps;
        state.counters["rate_error_pct"] = (kbps / targetKbps - 1) * 100;
        if (outDir) {
            const std::string path =
                std::string(outDir) + "/kit_lockstep_" + std::to_string(w) + "x" + std::to_string(h) + ".264";
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            const std::string stream = sink->stream();
            out.write(stream.data(), static_cast<std::streamsize>(stream.size()));
            if (!out) state.SkipWithError(("cannot write " + path).c_str());
        }
    }
}

void BM_KitDecode(benchmark::State& state) {
    setStdoutLevel(5);
    const char* path = std::getenv("VRL_BENCH_STREAM");
    if (!path) {
        state.SkipWithError("VRL_BENCH_STREAM not set");
        return;
    }
    std::vector<std::pair<std::string, bool>> units;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path, nullptr, nullptr) == 0 && avformat_find_stream_info(fmt, nullptr) >= 0) {
        AVPacket* pkt = av_packet_alloc();
        while (av_read_frame(fmt, pkt) >= 0) {
            units.emplace_back(std::string(reinterpret_cast<char*>(pkt->data), static_cast<size_t>(pkt->size)),
                               (pkt->flags & AV_PKT_FLAG_KEY) != 0);
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
    }
    avformat_close_input(&fmt);
    const int yuv420p = 0;
    setForceOutputPixelFormat(&yuv420p, 1);
    for (auto _ : state) {
        auto sink = std::make_shared<CountingDecoderSink>();
        auto dec = VRLVideoDecoder::init(&FFmpegVideoDecoderImplFactory);
        dec->setDelegate(sink);
        PollCpu polling;
        const double cpu0 = cpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        int sent = 0;
        for (const auto& u : units) {
            auto ctx = std::make_shared<VRLVideoFrameContext>();
            if (u.second) ctx->setFlag(VRLVideoFrameFlagIFrame);
            polling.wait([&] {
                while (sent - sink->pictures.load() > 2) std::this_thread::sleep_for(kDecodePoll);
            });
            dec->decode(shared_const_buffer(u.first), ctx);
            ++sent;
        }
        // The last unit handed over is not the last picture out: the run
        // ends once every unit's picture has come (or the tail wait is over,
        // and the ones still due are counted as missing).
        const auto tailEnd = std::chrono::steady_clock::now() + kDecodeTailWait;
        polling.wait([&] {
            while (sink->pictures.load() < sent && std::chrono::steady_clock::now() < tailEnd)
                std::this_thread::sleep_for(kDecodePoll);
        });
        const int pictures = sink->pictures.load();
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.counters["fps"] = pictures / secs;
        state.counters["cpu_ms_per_frame"] = (cpuSeconds() - cpu0 - polling.seconds()) * 1000 / std::max(1, pictures);
        state.counters["poll_cpu_ms_per_frame"] = polling.seconds() * 1000 / std::max(1, pictures);
        state.counters["pictures"] = pictures;
        state.counters["missing"] = sent - pictures;
    }
    state.counters["max_rss_kb"] = static_cast<double>(maxRssKb());
}

}  // namespace

BENCHMARK(BM_KitEncode)->Args({1280, 720, 120})->Args({1920, 1080, 60})->Unit(benchmark::kMillisecond)->Iterations(1);
// Memory over a long run: the peak RSS after 1,000 and after 10,000 frames.
BENCHMARK(BM_KitEncode)->Args({320, 240, 1000})->Args({320, 240, 10000})->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_KitEncodeDelay)->Args({640, 360, 300})->Args({1280, 720, 300})->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_KitDecode)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();

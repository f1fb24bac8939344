// Speed of the audio codec wrapper and buffers, each beside a reference:
//  - encode/decode of one 20 ms frame through VRLOpus and through direct
//    libopus calls configured the same way (what opus_demo does per frame),
//    at qualities 0, 3 and 10;
//  - the jitter buffer's put + get per frame in steady state;
//  - the rings' throughput in samples per second (items/s), the lock-free
//    ring also with a second thread reading.
#include <benchmark/benchmark.h>

#include <opus.h>

#include <atomic>
#include <cstdio>
#include <cmath>
#include <cstdint>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "VRLKit/Audio/Device/PaUtilRingBuffer.h"
#include "VRLKit/Audio/VRLJitterBuffer.h"
#include "VRLKit/Audio/VRLOpus.h"
#include "VRLKit/Audio/Device/VRLRingBuffer.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {

constexpr int kRate = 48000;
constexpr int kFrame = 960;  // 20 ms
constexpr int kSeconds = 4;

// A voiced, speech-like test signal: a pitch glide with five harmonics, a
// syllable-rate envelope and a little noise.
const std::vector<int16_t>& speechLike() {
    static const std::vector<int16_t> pcm = [] {
        std::vector<int16_t> v(kRate * kSeconds);
        double phase = 0;
        uint32_t noise = 1;
        for (size_t i = 0; i < v.size(); ++i) {
            const double t = static_cast<double>(i) / kRate;
            const double f0 = 120 + 40 * std::sin(2 * M_PI * 0.7 * t);
            phase += 2 * M_PI * f0 / kRate;
            double s = 0;
            for (int h = 1; h <= 5; ++h) s += std::sin(h * phase) / h;
            const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 3 * t);
            noise = noise * 1664525u + 1013904223u;
            v[i] = static_cast<int16_t>(6000 * env * s + static_cast<int16_t>(noise >> 16) / 64);
        }
        return v;
    }();
    return pcm;
}

int bitrateOf(int quality) { return kRate / 8000 * (quality * 2400 + 6000); }

void BM_VRLOpusEncode(benchmark::State& state) {
    auto opus = VRLOpus::initWithSampleRate(kRate, 20);
    opus->setQuality(static_cast<int>(state.range(0)));
    const auto& pcm = speechLike();
    std::vector<char> out(kFrame);
    size_t off = 0;
    int64_t bytes = 0;
    for (auto _ : state) {
        bytes += opus->encode(pcm.data() + off, out.data(), kFrame);
        off = (off + kFrame) % (pcm.size() - kFrame);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["kbit/s"] = benchmark::Counter(static_cast<double>(bytes) * 8 / 1000 / (state.iterations() * 0.02));
}

void BM_LibopusEncode(benchmark::State& state) {
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(kRate, 1, OPUS_APPLICATION_VOIP, &err);
    opus_encoder_ctl(enc, OPUS_SET_VBR(1));
    opus_encoder_ctl(enc, OPUS_SET_DTX(1));
    opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(1));
    opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
    opus_encoder_ctl(enc, OPUS_SET_MAX_BANDWIDTH(OPUS_BANDWIDTH_FULLBAND));
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(bitrateOf(static_cast<int>(state.range(0)))));
    opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(10));
    const auto& pcm = speechLike();
    std::vector<unsigned char> out(kFrame);
    size_t off = 0;
    int64_t bytes = 0;
    for (auto _ : state) {
        bytes += opus_encode(enc, pcm.data() + off, kFrame, out.data(), kFrame);
        off = (off + kFrame) % (pcm.size() - kFrame);
    }
    opus_encoder_destroy(enc);
    state.SetItemsProcessed(state.iterations());
    state.counters["kbit/s"] = benchmark::Counter(static_cast<double>(bytes) * 8 / 1000 / (state.iterations() * 0.02));
}

// The packets of the test signal at one quality, encoded once.
std::vector<std::vector<char>> packetsAt(int quality) {
    auto opus = VRLOpus::initWithSampleRate(kRate, 20);
    opus->setQuality(quality);
    const auto& pcm = speechLike();
    std::vector<std::vector<char>> packets;
    std::vector<char> out(kFrame);
    for (size_t off = 0; off + kFrame <= pcm.size(); off += kFrame) {
        const int n = opus->encode(pcm.data() + off, out.data(), kFrame);
        packets.emplace_back(out.begin(), out.begin() + n);
    }
    return packets;
}

void BM_VRLOpusDecode(benchmark::State& state) {
    const auto packets = packetsAt(static_cast<int>(state.range(0)));
    auto opus = VRLOpus::initWithSampleRate(kRate, 20);
    std::vector<int16_t> pcm(kFrame);
    size_t i = 0;
    for (auto _ : state) {
        const auto& p = packets[i];
        benchmark::DoNotOptimize(opus->decode(p.data(), pcm.data(), static_cast<int>(p.size())));
        i = (i + 1) % packets.size();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_LibopusDecode(benchmark::State& state) {
    const auto packets = packetsAt(static_cast<int>(state.range(0)));
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(kRate, 1, &err);
    std::vector<int16_t> pcm(kFrame);
    size_t i = 0;
    for (auto _ : state) {
        const auto& p = packets[i];
        benchmark::DoNotOptimize(opus_decode(dec, reinterpret_cast<const unsigned char*>(p.data()),
                                             static_cast<int>(p.size()), pcm.data(), kFrame, 0));
        i = (i + 1) % packets.size();
    }
    opus_decoder_destroy(dec);
    state.SetItemsProcessed(state.iterations());
}

// One frame in and one out per iteration, with a small reorder window and a
// lead of a few frames, as a steady call gives.
// Standard output goes to /dev/null while alive: the jitter buffer prints its
// event log there when it is destroyed, which would bury the report.
class QuietStdout {
public:
    QuietStdout() : saved_(dup(STDOUT_FILENO)) {
        std::fflush(stdout);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~QuietStdout() {
        flush_fn_log();  // the console copy of the log is written by the logger's thread
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }

private:
    int saved_;
};

void BM_JitterBufferPutGet(benchmark::State& state) {
    QuietStdout quiet;
    VRLJitterBuffer jb;
    const shared_const_buffer payload(std::string(80, 'x'));
    int seq = 1;
    auto put = [&](int s) {
        auto f = std::make_shared<VRLBufferFrame>();
        f->seqid = static_cast<int16_t>(s);
        f->payload = payload;
        jb.putFrame(std::move(f));
    };
    for (; seq <= 4; ++seq) put(seq);
    for (auto _ : state) {
        // Swap neighbours now and then.
        put(seq % 7 == 0 ? seq + 1 : (seq % 7 == 1 ? seq - 1 : seq));
        benchmark::DoNotOptimize(jb.getFrame());
        ++seq;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_VRLRingBufferPutGet(benchmark::State& state) {
    VRLRingBuffer ring;
    ring.setSampleRate(kRate);
    const int bytes = static_cast<int>(state.range(0)) * 2;
    std::vector<char> in(bytes, 1);
    std::vector<char> out(bytes);
    for (auto _ : state) {
        ring.putFrame(in.data(), bytes);
        benchmark::DoNotOptimize(ring.getData(out.data(), bytes));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_PaUtilRingWriteRead(benchmark::State& state) {
    std::vector<int16_t> storage(8192);
    RingBufferRecord rb;
    PaUtil_InitializeRingBuffer(&rb, sizeof(int16_t), 8192, storage.data());
    const int n = static_cast<int>(state.range(0));
    std::vector<int16_t> in(n, 1);
    std::vector<int16_t> out(n);
    for (auto _ : state) {
        PaUtil_WriteRingBuffer(&rb, in.data(), n);
        benchmark::DoNotOptimize(PaUtil_ReadRingBuffer(&rb, out.data(), n));
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// Writer on the benchmark thread, reader on a second thread.
void BM_PaUtilRingTwoThreads(benchmark::State& state) {
    std::vector<int16_t> storage(8192);
    RingBufferRecord rb;
    PaUtil_InitializeRingBuffer(&rb, sizeof(int16_t), 8192, storage.data());
    const int n = static_cast<int>(state.range(0));
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        std::vector<int16_t> out(n);
        while (!stop.load(std::memory_order_relaxed)) {
            if (PaUtil_ReadRingBuffer(&rb, out.data(), n) == 0) std::this_thread::yield();
        }
    });
    std::vector<int16_t> in(n, 1);
    int64_t written = 0;
    for (auto _ : state) {
        int done = 0;
        while (done < n) {
            const int w = PaUtil_WriteRingBuffer(&rb, in.data() + done, n - done);
            if (w == 0) std::this_thread::yield();
            done += w;
        }
        written += n;
    }
    stop = true;
    reader.join();
    state.SetItemsProcessed(written);
}

}  // namespace

BENCHMARK(BM_VRLOpusEncode)->Arg(0)->Arg(3)->Arg(10);
BENCHMARK(BM_LibopusEncode)->Arg(0)->Arg(3)->Arg(10);
BENCHMARK(BM_VRLOpusDecode)->Arg(0)->Arg(3)->Arg(10);
BENCHMARK(BM_LibopusDecode)->Arg(0)->Arg(3)->Arg(10);
BENCHMARK(BM_JitterBufferPutGet);
BENCHMARK(BM_VRLRingBufferPutGet)->Arg(480)->Arg(960);
BENCHMARK(BM_PaUtilRingWriteRead)->Arg(480)->Arg(960);
BENCHMARK(BM_PaUtilRingTwoThreads)->Arg(480)->UseRealTime();

BENCHMARK_MAIN();

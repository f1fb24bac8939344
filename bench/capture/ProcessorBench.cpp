// 1080p BGRA to 720p I420: the kit's software processor beside the same
// libyuv calls alone and FFmpeg's swscale (bilinear); and 1080p BGRA to
// 1080p I420 (the conversion alone, a new image per frame for the kit). With "--dump DIR" it
// writes the source (src.bgra) and the kit's output (kit.yuv) for an
// outside comparison instead.
#include <benchmark/benchmark.h>

extern "C" {
#include <libswscale/swscale.h>
}
#include <libyuv.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "OXKit/ScreenRecorder/screen/ImageCompositor.h"
#include "OXKit/ScreenRecorder/screen/VideoProcessorGpu.h"
#include "OXKit/ScreenRecorder/screen/VideoProcessorLibYUV.h"

namespace {

// Each case converts one generated image again and again, with the image, the processor or scaler
// and any output buffer of its own made before the timed loop. The kit's processors get no windows
// to patch in and no cursor, which leaves scaling and colour conversion. The library cases write
// to one reused buffer holding the Y, U and V planes back to back. Dump runs the 720p path once
// and saves its input and output instead of timing it.
constexpr int kSrcW = 1920, kSrcH = 1080, kDstW = 1280, kDstH = 720, kBgra = 4;

// Gradients with some noise, like a desktop with photos and text.
std::shared_ptr<DesktopFrame> Source() {
    auto f = std::make_shared<BasicDesktopFrame>(DesktopSize(kSrcW, kSrcH));
    // The fixed seed gives the same noise in every case and every run, so timings and dumps can be
    // compared.
    std::mt19937 rng(3);
    for (int y = 0; y < kSrcH; ++y)
        for (int x = 0; x < kSrcW; ++x) {
            uint8_t* p = f->GetFrameDataAtPos(DesktopVector(x, y));
            // Blue rises from left to right: at x = 960 it is 127 plus noise of 0 to 15. The cast
            // wraps above 255, so 254 + 15 becomes 13 near the right edge.
            p[0] = static_cast<uint8_t>((x * 255) / kSrcW + (rng() & 15));
            p[1] = static_cast<uint8_t>((y * 255) / kSrcH);
            // Red forms diagonal bands, one step for every 8 pixels of x + y, starting again from
            // 0 at 2048.
            p[2] = static_cast<uint8_t>(((x + y) / 8) & 0xff);
            p[3] = 0xff;
        }
    return f;
}

void KitProcessor(benchmark::State& state) {
    auto frame = Source();
    VideoProcessorLibYUV p;
    p.ReInitialize(OX_PIX_FMT_BGRA, OX_PIX_FMT_YUV420P, {kSrcW, kSrcH}, {kDstW, kDstH});
    WindowMergeInfo info;
    std::unique_ptr<MouseCursor> cursor;
    DesktopVector pos;
    for (auto _ : state) benchmark::DoNotOptimize(p.Merge(frame, info, cursor, pos));
}

// The GPU processor on the same frame (Mesa's llvmpipe here, which renders
// on its own threads: compare wall time, not this thread's CPU time).
void GpuProcessor(benchmark::State& state) {
    if (!IsGpuRenderAvailable()) {
        state.SkipWithError("no EGL / OpenGL ES 2 here");
        return;
    }
    auto frame = Source();
    VideoProcessorGpu p(false);
    p.ReInitialize(OX_PIX_FMT_BGRA, OX_PIX_FMT_YUV420P, {kSrcW, kSrcH}, {kDstW, kDstH});
    WindowMergeInfo info;
    std::unique_ptr<MouseCursor> cursor;
    DesktopVector pos;
    for (auto _ : state) benchmark::DoNotOptimize(p.Merge(frame, info, cursor, pos));
}

void LibyuvAlone(benchmark::State& state) {
    auto frame = Source();
    std::vector<uint8_t> canvas(static_cast<size_t>(kDstW) * kBgra * kDstH);
    std::vector<uint8_t> yuv(static_cast<size_t>(kDstW) * kDstH * 3 / 2);
    for (auto _ : state) {
        // libyuv's ARGB lies in memory as B, G, R, A, so the frame can be passed as it is. Scaling
        // goes through a BGRA canvas because ARGBToI420 does not change the size.
        libyuv::ARGBScale(frame->data(), frame->stride(), kSrcW, kSrcH, canvas.data(), kDstW * kBgra, kDstW, kDstH,
                          libyuv::kFilterBox);
        uint8_t* y = yuv.data();
        // Y takes 1280 * 720 = 921600 bytes and each chroma plane a quarter of that, so U starts
        // at 921600 and V at 1152000.
        uint8_t* u = y + kDstW * kDstH;
        uint8_t* v = u + kDstW * kDstH / 4;
        libyuv::ARGBToI420(canvas.data(), kDstW * kBgra, y, kDstW, u, kDstW / 2, v, kDstW / 2, kDstW, kDstH);
        benchmark::DoNotOptimize(yuv.data());
    }
}

void KitProcessorSameSize(benchmark::State& state) {
    auto frame = Source();
    VideoProcessorLibYUV p;
    p.ReInitialize(OX_PIX_FMT_BGRA, OX_PIX_FMT_YUV420P, {kSrcW, kSrcH}, {kSrcW, kSrcH});
    WindowMergeInfo info;
    std::unique_ptr<MouseCursor> cursor;
    DesktopVector pos;
    for (auto _ : state) benchmark::DoNotOptimize(p.Merge(frame, info, cursor, pos));
}

void LibyuvSameSize(benchmark::State& state) {
    auto frame = Source();
    std::vector<uint8_t> yuv(static_cast<size_t>(kSrcW) * kSrcH * 3 / 2);
    for (auto _ : state) {
        uint8_t* y = yuv.data();
        uint8_t* u = y + kSrcW * kSrcH;
        uint8_t* v = u + kSrcW * kSrcH / 4;
        // With equal sizes there is no scaling step, so this reads straight from the frame without
        // a canvas.
        libyuv::ARGBToI420(frame->data(), frame->stride(), y, kSrcW, u, kSrcW / 2, v, kSrcW / 2, kSrcW, kSrcH);
        benchmark::DoNotOptimize(yuv.data());
    }
}

void Swscale(benchmark::State& state) {
    auto frame = Source();
    SwsContext* ctx = sws_getContext(kSrcW, kSrcH, AV_PIX_FMT_BGRA, kDstW, kDstH, AV_PIX_FMT_YUV420P, SWS_BILINEAR,
                                     nullptr, nullptr, nullptr);
    std::vector<uint8_t> yuv(static_cast<size_t>(kDstW) * kDstH * 3 / 2);
    // The planes lie as in LibyuvAlone: V starts at 5/4 of the Y size, 1152000. Unused slots of
    // the four are null with stride 0.
    uint8_t* dst[4] = {yuv.data(), yuv.data() + kDstW * kDstH, yuv.data() + kDstW * kDstH * 5 / 4, nullptr};
    int dst_stride[4] = {kDstW, kDstW / 2, kDstW / 2, 0};
    const uint8_t* src[4] = {frame->data(), nullptr, nullptr, nullptr};
    int src_stride[4] = {frame->stride(), 0, 0, 0};
    for (auto _ : state) benchmark::DoNotOptimize(sws_scale(ctx, src, src_stride, 0, kSrcH, dst, dst_stride));
    sws_freeContext(ctx);
}

// UseRealTime lets wall time decide the iteration count. The kit row has it as well, so it can be
// set against the GPU row.
BENCHMARK(KitProcessor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(GpuProcessor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LibyuvAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(Swscale)->Unit(benchmark::kMillisecond);
BENCHMARK(KitProcessorSameSize)->Unit(benchmark::kMicrosecond);
BENCHMARK(LibyuvSameSize)->Unit(benchmark::kMicrosecond);

int Dump(const std::string& dir) {
    auto frame = Source();
    // One write covers the whole image, 8294400 bytes, which relies on rows without padding, that
    // is a stride of kSrcW * kBgra.
    std::ofstream(dir + "/src.bgra", std::ios::binary)
        .write(reinterpret_cast<const char*>(frame->data()), static_cast<std::streamsize>(kSrcW) * kSrcH * kBgra);
    VideoProcessorLibYUV p;
    p.ReInitialize(OX_PIX_FMT_BGRA, OX_PIX_FMT_YUV420P, {kSrcW, kSrcH}, {kDstW, kDstH});
    WindowMergeInfo info;
    std::unique_ptr<MouseCursor> cursor;
    DesktopVector pos;
    auto img = p.Merge(frame, info, cursor, pos);
    // src.bgra is already written by now; the exit code 1 tells the caller that kit.yuv was not.
    if (!img) return 1;
    std::ofstream(dir + "/kit.yuv", std::ios::binary)
        .write(reinterpret_cast<const char*>(img->getRawBuffer()), static_cast<std::streamsize>(img->getRawBufferSize()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Handled before Initialize, and only when exactly these two arguments are given; otherwise
    // the benchmarks run.
    if (argc == 3 && std::strcmp(argv[1], "--dump") == 0) return Dump(argv[2]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}

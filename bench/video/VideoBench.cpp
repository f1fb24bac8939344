// One core (Google Benchmark runs each case on the calling thread):
//  - I420 -> NV12 at equal size and bilinear I420 downscaling, 720p and
//    1080p sources, through the kit's OXVideoImageBuffer, libyuv directly
//    and swscale; figures are frames per second (items_per_second).
//  - The render scheduler's cost per frame: frames pushed through put,
//    schedule, release and decode report with nothing to wait for.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}
#include <libyuv/convert_from.h>
#include <libyuv/scale.h>

#include "VRLKit/Video/OXVideoImageBuffer.h"
#include "VRLKit/Video/VRLVideoRender.h"
#include "VRLSdwan/Utils/VRLDispatch.h"

namespace {

// One picture in a single allocation, with plane pointers into it. The pointers refer to this
// object's own vector, so a copy would still point into the original; the benchmarks keep these as
// locals and pass only the pointers on.
struct Planes {
    int width = 0;
    int height = 0;
    OXPixelFormat format = OX_PIX_FMT_YUV420P;
    std::vector<uint8_t> bytes;
    uint8_t* planes[4] = {nullptr, nullptr, nullptr, nullptr};
    int strides[4] = {0, 0, 0, 0};

    Planes(OXPixelFormat f, int w, int h) : width(w), height(h), format(f) {
        // Chroma is half size rounded up, so an odd edge keeps its last sample: width 641 gives
        // 321.
        const int cw = (w + 1) / 2;
        const int ch = (h + 1) / 2;
        if (f == OX_PIX_FMT_YUV420P) {
            // At 1280x720 this is 921600 luma bytes plus two chroma planes of 230400, 1382400 in
            // all, laid out Y, U, V without padding.
            bytes.assign(static_cast<size_t>(w) * h + 2 * static_cast<size_t>(cw) * ch, 0);
            strides[0] = w;
            strides[1] = strides[2] = cw;
            planes[0] = bytes.data();
            planes[1] = planes[0] + static_cast<size_t>(w) * h;
            planes[2] = planes[1] + static_cast<size_t>(cw) * ch;
        } else {
            // The same total as I420, but U and V alternate in one plane, hence a row of twice the
            // chroma width. The last two plane pointers stay null.
            bytes.assign(static_cast<size_t>(w) * h + 2 * static_cast<size_t>(cw) * ch, 0);
            strides[0] = w;
            strides[1] = 2 * cw;
            planes[0] = bytes.data();
            planes[1] = planes[0] + static_cast<size_t>(w) * h;
        }
        // A wave between 28 and 228 that restarts every 4093 bytes, so the scalers work on varying
        // samples rather than a flat picture.
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<uint8_t>(128 + 100 * std::sin(static_cast<double>(i % 4093) * 0.01));
    }
};

// Each row is source width and height, then target width and height. The benchmark argument is the
// row index; the equal-size conversions use only the first two columns. Row 0 halves the picture,
// row 1 takes it to two thirds.
constexpr int kSizes[][4] = {{1280, 720, 640, 360}, {1920, 1080, 1280, 720}};

// Both pictures are allocated and filled before the loop, so only the conversion is timed.
void KitConvertNV12(benchmark::State& state) {
    const int w = kSizes[state.range(0)][0];
    const int h = kSizes[state.range(0)][1];
    Planes src(OX_PIX_FMT_YUV420P, w, h);
    Planes dst(OX_PIX_FMT_NV12, w, h);
    for (auto _ : state) {
        OXVideoImageBuffer::Scale(OX_PIX_FMT_YUV420P, OX_PIX_FMT_NV12, w, h, w, h, src.planes, src.strides, dst.planes,
                                  dst.strides);
        // Makes the result visible to the compiler as used, so the work can't be dropped.
        benchmark::DoNotOptimize(dst.bytes.data());
    }
    // One iteration is one frame, which makes items per second frames per second.
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(std::to_string(w) + "x" + std::to_string(h));
}

void LibyuvConvertNV12(benchmark::State& state) {
    const int w = kSizes[state.range(0)][0];
    const int h = kSizes[state.range(0)][1];
    Planes src(OX_PIX_FMT_YUV420P, w, h);
    Planes dst(OX_PIX_FMT_NV12, w, h);
    for (auto _ : state) {
        // The direct library call for the same planes and strides the kit case uses, so the two
        // figures compare like with like.
        libyuv::I420ToNV12(src.planes[0], src.strides[0], src.planes[1], src.strides[1], src.planes[2], src.strides[2],
                           dst.planes[0], dst.strides[0], dst.planes[1], dst.strides[1], w, h);
        benchmark::DoNotOptimize(dst.bytes.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(std::to_string(w) + "x" + std::to_string(h));
}

// Common body of the three swscale cases. The context is created once ahead of the loop and freed
// after it, which keeps its set-up cost out of the per-frame figure.
void SwscaleRun(benchmark::State& state, int w, int h, int dw, int dh, AVPixelFormat dstFormat) {
    Planes src(OX_PIX_FMT_YUV420P, w, h);
    // Whatever isn't NV12 gets an I420 buffer, so a caller passing a third format would need a
    // matching layout in Planes first.
    Planes dst(dstFormat == AV_PIX_FMT_NV12 ? OX_PIX_FMT_NV12 : OX_PIX_FMT_YUV420P, dw, dh);
    SwsContext* ctx = sws_getContext(w, h, AV_PIX_FMT_YUV420P, dw, dh, dstFormat, SWS_BILINEAR, nullptr, nullptr, nullptr);
    for (auto _ : state) {
        // Passes the whole picture as one slice, rows 0 to h.
        sws_scale(ctx, src.planes, src.strides, 0, h, dst.planes, dst.strides);
        benchmark::DoNotOptimize(dst.bytes.data());
    }
    sws_freeContext(ctx);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(std::to_string(w) + "x" + std::to_string(h) + "->" + std::to_string(dw) + "x" + std::to_string(dh));
}

void SwscaleConvertNV12(benchmark::State& state) {
    const int w = kSizes[state.range(0)][0];
    const int h = kSizes[state.range(0)][1];
    // Source and target sizes are equal, so only the pixel layout changes.
    SwscaleRun(state, w, h, w, h, AV_PIX_FMT_NV12);
}

void KitScaleBilinear(benchmark::State& state) {
    const auto& s = kSizes[state.range(0)];
    Planes src(OX_PIX_FMT_YUV420P, s[0], s[1]);
    Planes dst(OX_PIX_FMT_YUV420P, s[2], s[3]);
    for (auto _ : state) {
        OXVideoImageBuffer::Scale(OX_PIX_FMT_YUV420P, OX_PIX_FMT_YUV420P, s[0], s[1], s[2], s[3], src.planes,
                                  src.strides, dst.planes, dst.strides);
        benchmark::DoNotOptimize(dst.bytes.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(std::to_string(s[0]) + "x" + std::to_string(s[1]) + "->" + std::to_string(s[2]) + "x" +
                   std::to_string(s[3]));
}

void LibyuvScaleBilinear(benchmark::State& state) {
    const auto& s = kSizes[state.range(0)];
    Planes src(OX_PIX_FMT_YUV420P, s[0], s[1]);
    Planes dst(OX_PIX_FMT_YUV420P, s[2], s[3]);
    for (auto _ : state) {
        libyuv::I420Scale(src.planes[0], src.strides[0], src.planes[1], src.strides[1], src.planes[2], src.strides[2],
                          s[0], s[1], dst.planes[0], dst.strides[0], dst.planes[1], dst.strides[1], dst.planes[2],
                          dst.strides[2], s[2], s[3], libyuv::kFilterLinear);
        benchmark::DoNotOptimize(dst.bytes.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void SwscaleScaleBilinear(benchmark::State& state) {
    const auto& s = kSizes[state.range(0)];
    SwscaleRun(state, s[0], s[1], s[2], s[3], AV_PIX_FMT_YUV420P);
}

// Scales and changes layout in one Scale call, with no intermediate picture on this side;
// SwscaleScaleToNV12 does the same through one context.
void KitScaleToNV12(benchmark::State& state) {
    const auto& s = kSizes[state.range(0)];
    Planes src(OX_PIX_FMT_YUV420P, s[0], s[1]);
    Planes dst(OX_PIX_FMT_NV12, s[2], s[3]);
    for (auto _ : state) {
        OXVideoImageBuffer::Scale(OX_PIX_FMT_YUV420P, OX_PIX_FMT_NV12, s[0], s[1], s[2], s[3], src.planes, src.strides,
                                  dst.planes, dst.strides);
        benchmark::DoNotOptimize(dst.bytes.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void SwscaleScaleToNV12(benchmark::State& state) {
    const auto& s = kSizes[state.range(0)];
    SwscaleRun(state, s[0], s[1], s[2], s[3], AV_PIX_FMT_NV12);
}

// Decodes every frame at once, so the scheduler never waits for a decoder.
class InstantDecoder : public VRLVideoRenderDelegate {
public:
    // Reports the frame decoded before taking the mutex, so the scheduler isn't called with the
    // lock held. The count then changes under the lock the benchmark waits with, so a wake-up
    // can't be missed.
    void readyToRenderVideoFrame(std::shared_ptr<VRLRenderFrame>) override {
        if (auto r = render.lock()) r->onFrameDecoded();
        std::lock_guard<std::mutex> lk(mutex);
        ++released;
        cv.notify_all();
    }
    bool isLastFrameDecoded() const override { return true; }
    void reportSkipFrameNumber(int) override {}

    // Weak, because the scheduler is constructed with this decoder; a shared pointer here could
    // tie the two into a cycle that is never freed.
    std::weak_ptr<VRLVideoRender> render;
    std::mutex mutex;
    std::condition_variable cv;
    int64_t released = 0;
};

// Each iteration builds a new decoder and scheduler, so their construction is part of the time,
// spread over 150 frames.
void RenderSchedulerPerFrame(benchmark::State& state) {
    VRLDispatch::sharedInst().init(1);
    // Below the queue bound, so every frame is released rather than cut.
    constexpr int kFrames = 150;
    for (auto _ : state) {
        auto dec = std::make_shared<InstantDecoder>();
        auto render = std::make_shared<VRLVideoRender>(dec, 1, nullptr);
        // Must be set before the first putFrame; with an empty pointer the callback would count
        // the frame but report nothing decoded.
        dec->render = render;
        for (int i = 0; i < kFrames; ++i) {
            auto f = std::make_shared<VRLRenderFrame>();
            // Sequence numbers run from 1 to 150, far from the 16-bit wrap.
            f->seq = static_cast<uint16_t>(i + 1);
            f->context = std::make_shared<VRLVideoFrameContext>();
            f->context->timeLow = 1;  // no remote interval: released at once
            render->putFrame(f);
        }
        std::unique_lock<std::mutex> lk(dec->mutex);
        // The predicate is tested before sleeping, so frames released while putFrame was still
        // looping are counted. The 30 s limit keeps a frame that isn't released from hanging the
        // run.
        dec->cv.wait_for(lk, std::chrono::seconds(30), [&] { return dec->released >= kFrames; });
        lk.unlock();
        dec->render.reset();
    }
    // Counts frames rather than iterations, so the rate reads per frame.
    state.SetItemsProcessed(state.iterations() * kFrames);
}

}  // namespace

// The range 0 to 1 covers both rows of kSizes; a new row needs a wider range on each of these
// lines.
BENCHMARK(KitConvertNV12)->DenseRange(0, 1);
BENCHMARK(LibyuvConvertNV12)->DenseRange(0, 1);
BENCHMARK(SwscaleConvertNV12)->DenseRange(0, 1);
BENCHMARK(KitScaleBilinear)->DenseRange(0, 1);
BENCHMARK(LibyuvScaleBilinear)->DenseRange(0, 1);
BENCHMARK(SwscaleScaleBilinear)->DenseRange(0, 1);
BENCHMARK(KitScaleToNV12)->DenseRange(0, 1);
BENCHMARK(SwscaleScaleToNV12)->DenseRange(0, 1);
// Wall time, because the calling thread may sleep in wait_for, and its CPU time would leave that
// out.
BENCHMARK(RenderSchedulerPerFrame)->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

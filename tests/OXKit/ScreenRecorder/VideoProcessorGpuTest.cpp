#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "OXKit/ScreenRecorder/screen/ImageCompositor.h"
#include "OXKit/ScreenRecorder/screen/ImageUtils.h"
#include "OXKit/ScreenRecorder/screen/ScreenCaptureUtils.h"
#include "OXKit/ScreenRecorder/screen/VideoProcessorGpu.h"
#include "OXKit/ScreenRecorder/screen/VideoProcessorLibYUV.h"
#include "VRLKit/DebugConfig/OXDebugConfig.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestProcess.h"

namespace {

constexpr int kBgra = 4;
// Four-tap bilinear (GPU) against box (CPU) filtering on screen-like
// content. Past a 2x shrink the two disagree on text-sized detail, so such
// cases only have to stay recognisably the same picture here; they are
// held against the GPU's own filter done on the CPU instead, where the two
// differ only in the rasteriser's rounding.
constexpr double kMinPsnrDb = 40.0;
constexpr double kMinPsnrDeepShrinkDb = 30.0;
constexpr double kMinPsnrSameFilterDb = 50.0;

// Mesa's software rasterizer starts a thread per core and a shader-cache
// writer that are still running when the process exits, and the leak
// checker's stop-the-world pass at exit can crash on such a thread. Drawing
// on the calling thread and keeping the cache off leaves only our own
// threads to stop (and writes nothing under $HOME).
class RasterizerOnTheCallingThread : public ::testing::Environment {
public:
    void SetUp() override {
        constexpr int kKeepCallersValue = 0;
        setenv("LP_NUM_THREADS", "0", kKeepCallersValue);
        setenv("MESA_SHADER_CACHE_DISABLE", "true", kKeepCallersValue);
    }
};
[[maybe_unused]] ::testing::Environment* const kRasterizerEnvironment =
    ::testing::AddGlobalTestEnvironment(new RasterizerOnTheCallingThread);

// A frame over memory with its own stride.
class StridedFrame : public DesktopFrame {
public:
    StridedFrame(DesktopSize s, int32_t stride)
        : DesktopFrame(s, stride, nullptr), bytes_(static_cast<size_t>(stride) * s.height(), 0xEE) {
        set_data(bytes_.data());
    }

private:
    std::vector<uint8_t> bytes_;
};

// What a desktop looks like: a soft gradient, flat windows, a title bar of
// small text-like blocks.
std::shared_ptr<DesktopFrame> DesktopLike(int w, int h, int stride_pad = 0) {
    auto f = std::make_shared<StridedFrame>(DesktopSize(w, h), w * kBgra + stride_pad);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = f->GetFrameDataAtPos(DesktopVector(x, y));
            p[0] = static_cast<uint8_t>(40 + 150 * x / w);
            p[1] = static_cast<uint8_t>(60 + 120 * y / h);
            p[2] = static_cast<uint8_t>(90 + (x + y) % 64);
            p[3] = 0xFF;
            const bool window = x > w / 5 && x < w / 2 && y > h / 4 && y < 3 * h / 4;
            if (window) std::memset(p, 0xF0, 3);
            const bool glyph = window && y > h / 4 + 8 && y < h / 4 + 24 && (x / 6) % 3 == 0 && (y / 4) % 2 == 0;
            if (glyph) std::memset(p, 0x30, 3);
        }
    return f;
}

double PlanePsnr(const OXVideoImageBuffer& a, const OXVideoImageBuffer& b, int plane, int w, int h) {
    double se = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double d = a.data(plane)[y * a.stride(plane) + x] - b.data(plane)[y * b.stride(plane) + x];
            se += d * d;
        }
    if (se == 0) return 100.0;
    return 10.0 * std::log10(255.0 * 255.0 * w * h / se);
}

// The Y, U and V PSNR of two I420 images of w x h.
std::vector<double> Psnr(const OXVideoImageBuffer& a, const OXVideoImageBuffer& b, int w, int h) {
    return {PlanePsnr(a, b, 0, w, h), PlanePsnr(a, b, 1, (w + 1) / 2, (h + 1) / 2),
            PlanePsnr(a, b, 2, (w + 1) / 2, (h + 1) / 2)};
}

std::unique_ptr<MouseCursor> Cursor() {
    auto* image = new BasicDesktopFrame(DesktopSize(24, 24));
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 24; ++x) {
            uint8_t* p = image->GetFrameDataAtPos(DesktopVector(x, y));
            // Premultiplied: opaque white core, half-transparent black rim.
            const bool core = x > 4 && x < 19 && y > 4 && y < 19;
            p[0] = p[1] = p[2] = core ? 0xFF : 0x00;
            p[3] = core ? 0xFF : 0x80;
        }
    return std::make_unique<MouseCursor>(image, DesktopVector(2, 2));
}

class GpuProcessor : public ::testing::Test {
protected:
    void SetUp() override {
        if (!IsGpuRenderAvailable()) GTEST_SKIP() << "no EGL / OpenGL ES 2 here";
    }
};

// The GPU path against the software path on the same inputs: scaled with
// letterbox bars, with a cursor, with an exclusion patch over the cursor.
TEST_F(GpuProcessor, MatchesTheSoftwareProcessor) {
    struct Case {
        const char* name;
        int sw, sh, dw, dh;
        bool cursor, patch;
        double min_psnr;
    } cases[] = {
        {"letterbox 1080p into 1280x1024", 1920, 1080, 1280, 1024, false, false, kMinPsnrDb},
        {"pillarbox 4:3 into 16:9", 1024, 768, 1280, 720, false, false, kMinPsnrDb},
        {"cursor", 1920, 1080, 1280, 720, true, false, kMinPsnrDb},
        {"patch hiding the cursor", 1920, 1080, 1280, 720, true, true, kMinPsnrDb},
        {"upscale", 640, 360, 1280, 720, true, true, kMinPsnrDb},
        {"same size", 640, 360, 640, 360, true, true, kMinPsnrDb},
        {"odd sizes, a 2x shrink", 333, 77, 160, 90, true, true, kMinPsnrDeepShrinkDb},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto frame = DesktopLike(c.sw, c.sh);
        WindowMergeInfo info;
        if (c.patch) {
            auto blue = std::make_shared<BasicDesktopFrame>(DesktopSize(c.sw / 4, c.sh / 4));
            for (int y = 0; y < blue->size().height(); ++y)
                for (int x = 0; x < blue->size().width(); ++x)
                    std::memcpy(blue->GetFrameDataAtPos(DesktopVector(x, y)), "\xC0\x40\x20\xFF", 4);
            info.images.push_back(blue);
            info.image_indexes.push_back(0);
            info.src_rects.push_back(DesktopRect::MakeSize(blue->size()));
            info.dst_rects.push_back(DesktopRect::MakeXYWH(c.sw / 3, c.sh / 3, c.sw / 4, c.sh / 4));
            info.reserved.push_back(0);
            info.window_ids.push_back(1);
            info.alpha_flags.push_back(false);
        }
        DesktopVector pos(c.sw / 3 + 5, c.sh / 3 + 5);
        const OXVideoSize src{c.sw, c.sh}, dst{c.dw, c.dh};

        VideoProcessorLibYUV cpu;
        ASSERT_TRUE(cpu.Initialize(OX_PIX_FMT_BGRA, OX_PIX_FMT_YUV420P, src, dst));
        std::unique_ptr<MouseCursor> cursor = c.cursor ? Cursor() : nullptr;
        auto expected = cpu.Merge(frame, info, cursor, pos);

        VideoProcessorGpu gpu(false);
        ASSERT_TRUE(gpu.Initialize(OX_PIX_FMT_BGRA, OX_PIX_FMT_YUV420P, src, dst));
        ASSERT_FALSE(gpu.UsesSoftwareFallbackForTesting());
        cursor = c.cursor ? Cursor() : nullptr;
        auto got = gpu.Merge(frame, info, cursor, pos);
        ASSERT_TRUE(expected);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->getPixelFormat(), OX_PIX_FMT_YUV420P);
        EXPECT_EQ(gpu.sw_buffer_countForTesting(), 1);
        const auto psnr = Psnr(*expected, *got, c.dw, c.dh);
        for (int p = 0; p < 3; ++p) EXPECT_GT(psnr[p], c.min_psnr) << "plane " << p;
        std::printf("%s: PSNR y %.1f u %.1f v %.1f dB\n", c.name, psnr[0], psnr[1], psnr[2]);
        // The bars are black in both.
        if (cpu.scale_rectForTesting().top() > 0 || cpu.scale_rectForTesting().left() > 0) {
            EXPECT_EQ(got->data(0)[0], expected->data(0)[0]);
            EXPECT_EQ(got->data(0)[0], 16);
        }
    }
}

// The compositor's drawing done on the CPU, in the output's BGRA: the quad
// of dst_rect, placed through the scale rectangle, covers the pixels whose
// centres lie inside it; each is the mean of four bilinear taps a quarter
// of the source footprint from its centre (one tap when enlarging), and the
// taps stay on src_rect's texel centres.
class ReferenceCompositor {
public:
    ReferenceCompositor(OXVideoSize src, OXVideoSize dst)
        : src_(src), dst_(dst), canvas_(std::make_shared<BasicDesktopFrame>(DesktopSize(dst.width, dst.height))) {
        ImageUtils::CalcScaleRectangle(src, dst, &scale_);
        for (int y = 0; y < dst.height; ++y)
            for (int x = 0; x < dst.width; ++x) std::memcpy(canvas_->GetFrameDataAtPos(DesktopVector(x, y)), "\0\0\0\xFF", 4);
    }

    void Draw(const DesktopFrame& image, const DesktopRect& src_rect, const DesktopRect& dst_rect) {
        const double kx = static_cast<double>(scale_.width()) / src_.width;
        const double ky = static_cast<double>(scale_.height()) / src_.height;
        const double x0 = scale_.left() + dst_rect.left() * kx, x1 = scale_.left() + dst_rect.right() * kx;
        const double y0 = scale_.top() + dst_rect.top() * ky, y1 = scale_.top() + dst_rect.bottom() * ky;
        const double step_x = kx < 1.0 ? 0.25 / kx : 0.0, step_y = ky < 1.0 ? 0.25 / ky : 0.0;
        for (int y = 0; y < dst_.height; ++y) {
            const double cy = y + 0.5;
            if (cy < y0 || cy >= y1) continue;
            const double v = src_rect.top() + (cy - y0) / (y1 - y0) * src_rect.height();
            for (int x = 0; x < dst_.width; ++x) {
                const double cx = x + 0.5;
                if (cx < x0 || cx >= x1) continue;
                const double u = src_rect.left() + (cx - x0) / (x1 - x0) * src_rect.width();
                uint8_t* out = canvas_->GetFrameDataAtPos(DesktopVector(x, y));
                for (int c = 0; c < kBgra; ++c) {
                    double sum = 0;
                    for (const double du : {-step_x, step_x})
                        for (const double dv : {-step_y, step_y}) sum += Tap(image, src_rect, u + du, v + dv, c);
                    out[c] = static_cast<uint8_t>(std::lround(sum / 4));
                }
            }
        }
    }

    std::shared_ptr<DesktopFrame> canvas() const { return canvas_; }

private:
    static double Tap(const DesktopFrame& image, const DesktopRect& r, double u, double v, int c) {
        u = std::clamp(u, r.left() + 0.5, r.right() - 0.5) - 0.5;
        v = std::clamp(v, r.top() + 0.5, r.bottom() - 0.5) - 0.5;
        const int i = static_cast<int>(std::floor(u)), j = static_cast<int>(std::floor(v));
        const double fu = u - i, fv = v - j;
        auto at = [&](int x, int y) {
            x = std::min(x, r.right() - 1);
            y = std::min(y, r.bottom() - 1);
            return static_cast<double>(image.GetFrameDataAtPos(DesktopVector(x, y))[c]);
        };
        return (1 - fv) * ((1 - fu) * at(i, j) + fu * at(i + 1, j)) + fv * ((1 - fu) * at(i, j + 1) + fu * at(i + 1, j + 1));
    }

    OXVideoSize src_, dst_;
    DesktopRect scale_;
    std::shared_ptr<DesktopFrame> canvas_;
};

// The GPU path against its own filter on the CPU, through the same steps:
// the frame, the cursor blended over the pixels under it, then the patches.
// Holds every size to the same bound, a deep shrink of odd sizes included.
TEST_F(GpuProcessor, MatchesItsFilterDoneOnTheCpu) {
    const struct {
        const char* name;
        int sw, sh, dw, dh;
    } cases[] = {
        {"odd sizes, a 2x shrink", 333, 77, 160, 90},
        {"letterbox 1080p into 1280x1024", 1920, 1080, 1280, 1024},
        {"upscale", 640, 360, 1280, 720},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto frame = DesktopLike(c.sw, c.sh);
        auto blue = std::make_shared<BasicDesktopFrame>(DesktopSize(c.sw / 4, c.sh / 4));
        for (int y = 0; y < blue->size().height(); ++y)
            for (int x = 0; x < blue->size().width(); ++x)
                std::memcpy(blue->GetFrameDataAtPos(DesktopVector(x, y)), "\xC0\x40\x20\xFF", 4);
        WindowMergeInfo info;
        info.images.push_back(blue);
        info.image_indexes.push_back(0);
        info.src_rects.push_back(DesktopRect::MakeSize(blue->size()));
        // Over the lower right part of the cursor, which stays partly visible.
        info.dst_rects.push_back(DesktopRect::MakeXYWH(c.sw / 3 + 12, c.sh / 3 + 12, c.sw / 4, c.sh / 4));
        info.reserved.push_back(0);
        info.window_ids.push_back(1);
        info.alpha_flags.push_back(false);
        DesktopVector pos(c.sw / 3 + 5, c.sh / 3 + 5);
        const OXVideoSize src{c.sw, c.sh}, dst{c.dw, c.dh};

        VideoProcessorGpu gpu(false);
        ASSERT_TRUE(gpu.Initialize(OX_PIX_FMT_BGRA, OX_PIX_FMT_YUV420P, src, dst));
        std::unique_ptr<MouseCursor> cursor = Cursor();
        auto got = gpu.Merge(frame, info, cursor, pos);
        ASSERT_TRUE(got);

        ReferenceCompositor reference(src, dst);
        reference.Draw(*frame, DesktopRect::MakeSize(frame->size()), DesktopRect::MakeSize(frame->size()));
        cursor = Cursor();
        const DesktopVector origin = pos.subtract(cursor->hotspot());
        DesktopRect under = DesktopRect::MakeOriginSize(origin, cursor->image()->size());
        under.IntersectWith(DesktopRect::MakeSize(frame->size()));
        BasicDesktopFrame blended(under.size());
        blended.CopyPixelsFrom(*frame, under.top_left(), DesktopRect::MakeSize(under.size()));
        ImageUtils::AlphaBlend(blended.data(), blended.stride(),
                               cursor->image()->GetFrameDataAtPos(under.top_left().subtract(origin)),
                               cursor->image()->stride(), OXVideoSize{under.width(), under.height()});
        reference.Draw(blended, DesktopRect::MakeSize(under.size()), under);
        reference.Draw(*blue, info.src_rects[0], info.dst_rects[0]);
        // The same BGRA to I420 conversion as the GPU path's.
        VideoProcessorLibYUV convert;
        ASSERT_TRUE(convert.Initialize(OX_PIX_FMT_BGRA, OX_PIX_FMT_YUV420P, dst, dst));
        auto canvas = reference.canvas();
        WindowMergeInfo none;
        std::unique_ptr<MouseCursor> no_cursor;
        DesktopVector no_pos;
        auto expected = convert.Merge(canvas, none, no_cursor, no_pos);
        ASSERT_TRUE(expected);

        const auto psnr = Psnr(*expected, *got, c.dw, c.dh);
        for (int p = 0; p < 3; ++p) EXPECT_GT(psnr[p], kMinPsnrSameFilterDb) << "plane " << p;
        std::printf("%s against the same filter: PSNR y %.1f u %.1f v %.1f dB\n", c.name, psnr[0], psnr[1], psnr[2]);
    }
}

// A frame whose rows are longer than its pixels: the padding (filled with
// a bright value) must not reach the picture. The two processors share this
// thread, so each must get its own context back before it draws.
TEST_F(GpuProcessor, StrideLongerThanTheRowIsNotSampled) {
    auto padded = DesktopLike(320, 180, 64);
    auto packed = DesktopLike(320, 180);
    const OXVideoSize src{320, 180}, dst{200, 112};
    WindowMergeInfo none;
    std::unique_ptr<MouseCursor> no_cursor;
    DesktopVector pos;
    VideoProcessorGpu a(false), b(false);
    ASSERT_TRUE(a.Initialize(OX_PIX_FMT_BGRA, OX_PIX_FMT_BGRA, src, dst));
    ASSERT_TRUE(b.Initialize(OX_PIX_FMT_BGRA, OX_PIX_FMT_BGRA, src, dst));
    auto x = a.Merge(padded, none, no_cursor, pos);
    auto y = b.Merge(packed, none, no_cursor, pos);
    ASSERT_TRUE(x && y);
    for (int row = 0; row < dst.height; ++row)
        ASSERT_EQ(std::memcmp(x->data(0) + row * x->stride(0), y->data(0) + row * y->stride(0), dst.width * kBgra), 0)
            << row;
}

// Every merge hands out a picture of its own: one kept past the next merge
// still shows its frame, not the newer one drawn over the shared target.
TEST_F(GpuProcessor, AKeptImageIsNotRedrawnByTheNextMerge) {
    const OXVideoSize size{64, 48};
    VideoProcessorGpu gpu(true);
    ASSERT_TRUE(gpu.Initialize(OX_PIX_FMT_BGRA, OX_PIX_FMT_BGRA, size, size));
    auto fill = [&](uint8_t v) {
        std::shared_ptr<DesktopFrame> f = std::make_shared<BasicDesktopFrame>(DesktopSize(64, 48));
        std::memset(f->data(), v, static_cast<size_t>(f->stride()) * 48);
        return f;
    };
    WindowMergeInfo none;
    std::unique_ptr<MouseCursor> no_cursor;
    DesktopVector pos;
    auto dark = fill(0x20);
    auto first = gpu.Merge(dark, none, no_cursor, pos);
    auto light = fill(0xD0);
    auto second = gpu.Merge(light, none, no_cursor, pos);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->data(0)[0], 0x20);
    EXPECT_EQ(second->data(0)[0], 0xD0);
}

// Rectangles are checked per call, the output outside the picture keeps
// the clear colour, and only the initialising thread may draw.
TEST_F(GpuProcessor, CompositorRefusalsBarsAndThread) {
    auto compositor = ImageCompositor::Create();
    ASSERT_TRUE(compositor);
    ASSERT_TRUE(compositor->Initialize(DesktopSize(1280, 720), DesktopSize(640, 480)));
    ASSERT_TRUE(compositor->Clear());
    auto white = std::make_shared<BasicDesktopFrame>(DesktopSize(1280, 720));
    std::memset(white->data(), 0xFF, static_cast<size_t>(white->stride()) * 720);
    ASSERT_TRUE(compositor->CopyFrame(white.get()));
    auto patch = std::make_shared<BasicDesktopFrame>(DesktopSize(10, 12));
    EXPECT_FALSE(compositor->CopyRect(patch.get(), DesktopRect::MakeWH(10, 10), DesktopRect::MakeWH(10, 12)));
    EXPECT_FALSE(compositor->CopyRect(patch.get(), DesktopRect::MakeWH(10, 12), DesktopRect::MakeXYWH(1275, 0, 10, 12)));
    EXPECT_FALSE(compositor->CopyRect(patch.get(), DesktopRect::MakeXYWH(5, 0, 10, 12), DesktopRect::MakeWH(10, 12)));
    EXPECT_FALSE(compositor->CopyFrame(nullptr));

    auto out = compositor->GetFrame();
    ASSERT_TRUE(out);
    auto luma = [&](int y) { return out->GetFrameDataAtPos(DesktopVector(320, y))[1]; };
    // 1280x720 into 640x480: picture rows 60 to 419.
    EXPECT_EQ(luma(0), 0);
    EXPECT_EQ(luma(59), 0);
    EXPECT_EQ(luma(60), 0xFF);
    EXPECT_EQ(luma(419), 0xFF);
    EXPECT_EQ(luma(420), 0);
    EXPECT_EQ(luma(479), 0);

    // Same sizes again: nothing is rebuilt, the picture stays.
    EXPECT_TRUE(compositor->Initialize(DesktopSize(1280, 720), DesktopSize(640, 480)));
    EXPECT_EQ(compositor->GetFrame()->GetFrameDataAtPos(DesktopVector(320, 200))[1], 0xFF);

    bool other_thread_frame = true, other_thread_draw = true;
    std::thread([&] {
        other_thread_frame = compositor->GetFrame() != nullptr;
        other_thread_draw = compositor->CopyFrame(white.get());
    }).join();
    EXPECT_FALSE(other_thread_frame);
    EXPECT_FALSE(other_thread_draw);
}

TEST_F(GpuProcessor, ChosenOnlyWhenTheSettingIsOn) {
    OXDebugConfig::Instance().setValue(kRenderModeSetting, false);
    EXPECT_FALSE(IsEnableRenderMode());
    EXPECT_EQ(VideoProcessor::Create(true, false)->GetType(), VideoProcessor::kTypeLibYUV);
    OXDebugConfig::Instance().setValue(kRenderModeSetting, true);
    EXPECT_TRUE(IsEnableRenderMode());
    EXPECT_EQ(VideoProcessor::Create(true, false)->GetType(), VideoProcessor::kTypeGpu);
    EXPECT_EQ(VideoProcessor::Create(false, false)->GetType(), VideoProcessor::kTypeLibYUV);
    OXDebugConfig::Instance().setValue(kRenderModeSetting, false);

    VideoProcessorGpu gpu(false);
    EXPECT_FALSE(gpu.Initialize(OX_PIX_FMT_BGRA, OX_PIX_FMT_YUV420P, OXVideoSize{0, 0}, OXVideoSize{640, 360}));
    EXPECT_FALSE(gpu.Initialize(OX_PIX_FMT_BGRA, OX_PIX_FMT_YUV420P, OXVideoSize{640, 360}, OXVideoSize{0, 0}));
}

// Where EGL cannot start (here: no driver to load, no X display) the
// setting changes nothing: the software processor is made, with one line
// saying why. Run in a fresh process, since the probe is once per process.
TEST(GpuProcessorFallback, NoEglMeansTheSoftwareProcessor) {
    if (std::getenv("VRL_GPU_FALLBACK_CHILD")) {
        vrltest::LogCapture log;
        OXDebugConfig::Instance().setValue(kRenderModeSetting, true);
        EXPECT_FALSE(IsGpuRenderAvailable());
        EXPECT_FALSE(IsEnableRenderMode());
        EXPECT_EQ(VideoProcessor::Create(true, false)->GetType(), VideoProcessor::kTypeLibYUV);
        EXPECT_EQ(log.count("the GPU path cannot run here"), 1u);
        VideoProcessorGpu gpu(false);
        ASSERT_TRUE(gpu.Initialize(OX_PIX_FMT_BGRA, OX_PIX_FMT_YUV420P, OXVideoSize{64, 48}, OXVideoSize{32, 24}));
        EXPECT_TRUE(gpu.UsesSoftwareFallbackForTesting());
        auto frame = DesktopLike(64, 48);
        WindowMergeInfo none;
        std::unique_ptr<MouseCursor> no_cursor;
        DesktopVector pos;
        EXPECT_TRUE(gpu.Merge(frame, none, no_cursor, pos));
        return;
    }
    char self[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    std::string output;
    const int rc = vrltest::runCommand({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
                                        "LIBGL_DRIVERS_PATH=/nonexistent", "EGL_PLATFORM=surfaceless",
                                        "VRL_GPU_FALLBACK_CHILD=1", self,
                                        "--gtest_filter=GpuProcessorFallback.NoEglMeansTheSoftwareProcessor"},
                                       &output);
    EXPECT_EQ(rc, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace

/*
 * Exercises the image buffer's black-frame check, plane accessors, copying, scaling and live
 * counters, and the mapping between the kit's pixel format codes and FFmpeg's. The copy and scale
 * cases fill a software image with a byte pattern, pass its planes and strides to the static
 * functions, and compare whole buffers, with libyuv called directly as the reference for NV12 and
 * NV21 output. The live counters are shared by the whole process, so the tests on them measure
 * from the count at their start and leave it as they found it. One scenario has to live through
 * process exit, so it runs in a child process whose printed line the parent case reads.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <libyuv/convert_from.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>

#include "tests/VRLKit/Video/TestImages.h"
#include "VRLKit/Video/OXPixelFormatAV.h"
#include "VRLKit/Video/OXVideoImageBuffer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestProcess.h"

namespace {

using vrltest::HardwareTestImage;
using vrltest::SoftwareTestImage;

// Because 7 is odd, the bytes run through all 256 values before repeating: byte 0 is 3, byte 36 is
// 255, byte 37 wraps to 6. Neighbouring bytes differ, so a shifted, swapped or missing row shows
// up when whole buffers are compared.
void fillPattern(SoftwareTestImage& img) {
    for (size_t i = 0; i < img.bytes().size(); ++i) img.bytes()[i] = static_cast<uint8_t>(i * 7 + 3);
}

TEST(OXVideoImageBuffer, BlackFrameMeanBelow33) {
    EXPECT_TRUE(IsBlackFrame(std::vector<uint8_t>(1000, 32).data(), 1000));
    EXPECT_FALSE(IsBlackFrame(std::vector<uint8_t>(1000, 33).data(), 1000));
    // A single bright byte gives a mean of 255 / 1000, which is 0: the mean decides, not the
    // brightest pixel.
    std::vector<uint8_t> one(1000, 0);
    one[999] = 255;
    EXPECT_TRUE(IsBlackFrame(one.data(), 1000));
    // With no data or a length that is not positive there is no mean to take, and the answer is
    // "not black".
    EXPECT_FALSE(IsBlackFrame(nullptr, 1000));
    EXPECT_FALSE(IsBlackFrame(one.data(), 0));
    EXPECT_FALSE(IsBlackFrame(one.data(), -5));
    // Lengths that are not a multiple of the vector width sum the tail too.
    for (int n : {1, 15, 16, 17, 33, 1920 * 1080}) {
        std::vector<uint8_t> v(static_cast<size_t>(n), 40);
        v[0] = 0;
        // The first byte is 0 and the rest are 40. For n = 1 the mean is 0, so black; for n = 15
        // it is 560 / 15 = 37, so not black. A sum that dropped those 15 bytes as a tail would
        // give 0 and the wrong answer.
        const uint64_t sum = 40ull * static_cast<uint64_t>(n - 1);
        EXPECT_EQ(IsBlackFrame(v.data(), n), sum / static_cast<uint64_t>(n) < 33) << n;
    }
}

TEST(OXVideoImageBuffer, PlaneAccessorsOutsideTheFourPlanes) {
    SoftwareTestImage img(OX_PIX_FMT_YUV420P, 4, 4);
    EXPECT_EQ(img.stride(0), 4);
    // The chroma planes of I420 are half as wide as the luma: 4 / 2 = 2. Index 3 is a legal plane
    // that this format leaves empty, so it reads as stride 0 and a null pointer.
    EXPECT_EQ(img.stride(1), 2);
    EXPECT_EQ(img.stride(3), 0);
    EXPECT_EQ(img.data(3), nullptr);
    for (int bad : {4, -1, 100}) {
        // Indexes beyond the four planes, negative ones included, give the same answers as an
        // empty plane instead of reading past the arrays.
        EXPECT_EQ(img.stride(bad), 0);
        EXPECT_EQ(img.data(bad), nullptr);
    }
    EXPECT_EQ(img.getHWPixelFormat(), -1);
    EXPECT_FALSE(img.isHardwareOwnedBuffer());
    HardwareTestImage hw(4, 4);
    EXPECT_TRUE(hw.isHardwareOwnedBuffer());
    // A hardware image reports the common surface format to the encoder, while a software image
    // reports its own pixel format.
    EXPECT_EQ(hw.getPixelFormatForEncoder(), OXVideoImageBuffer::kHardwareSurfaceFormat);
    EXPECT_EQ(img.getPixelFormatForEncoder(), OX_PIX_FMT_YUV420P);
}

TEST(OXVideoImageBuffer, CopyChecksPlanesAndFormats) {
    for (OXPixelFormat f : {OX_PIX_FMT_YUV420P, OX_PIX_FMT_NV12, OX_PIX_FMT_NV21, OX_PIX_FMT_ARGB, OX_PIX_FMT_BGRA}) {
        // 18x10 halves to a 9x5 chroma plane, so the planar case also copies odd chroma
        // dimensions.
        SoftwareTestImage src(f, 18, 10);
        SoftwareTestImage dst(f, 18, 10);
        fillPattern(src);
        EXPECT_TRUE(OXVideoImageBuffer::Copy(f, 18, 10, src.planes(), src.strides(), dst.planes(), dst.strides()))
            << f;
        EXPECT_EQ(src.bytes(), dst.bytes()) << f;
        SoftwareTestImage viaCopyTo(f, 18, 10);
        // The casts drop const from the pointer and stride arrays only, to fit CopyTo's parameter
        // types; the pixels they point to were writable already.
        EXPECT_TRUE(src.CopyTo(const_cast<unsigned char**>(viaCopyTo.planes()), const_cast<int*>(viaCopyTo.strides())));
        EXPECT_EQ(src.bytes(), viaCopyTo.bytes()) << f;
    }
    SoftwareTestImage src(OX_PIX_FMT_NV12, 8, 8);
    SoftwareTestImage dst(OX_PIX_FMT_NV12, 8, 8);
    fillPattern(src);
    // NV12 needs both of its planes. With the second one cleared, Copy has to refuse before it
    // touches the first, which is why the whole destination is compared with zeros below.
    dst.clearPlane(1);
    EXPECT_FALSE(OXVideoImageBuffer::Copy(OX_PIX_FMT_NV12, 8, 8, src.planes(), src.strides(), dst.planes(),
                                          dst.strides()));
    EXPECT_EQ(dst.bytes(), std::vector<uint8_t>(dst.bytes().size(), 0)) << "nothing copied";
    SoftwareTestImage ok(OX_PIX_FMT_NV12, 8, 8);
    // A code that names no known format is refused even though both images have sound planes, and
    // so are a zero width and a negative height below.
    EXPECT_FALSE(OXVideoImageBuffer::Copy(static_cast<OXPixelFormat>(26), 8, 8, src.planes(), src.strides(),
                                          ok.planes(), ok.strides()));
    EXPECT_FALSE(OXVideoImageBuffer::Copy(OX_PIX_FMT_NV12, 0, 8, src.planes(), src.strides(), ok.planes(),
                                          ok.strides()));
    EXPECT_FALSE(OXVideoImageBuffer::Copy(OX_PIX_FMT_NV12, 8, -1, src.planes(), src.strides(), ok.planes(),
                                          ok.strides()));
    HardwareTestImage hw(8, 8);
    // The destination is a complete one, so the refusal comes from the source being a hardware
    // image.
    EXPECT_FALSE(hw.CopyTo(const_cast<unsigned char**>(ok.planes()), const_cast<int*>(ok.strides())));
}

TEST(OXVideoImageBuffer, ScaleRules) {
    SoftwareTestImage src(OX_PIX_FMT_YUV420P, 16, 16);
    fillPattern(src);
    SoftwareTestImage same(OX_PIX_FMT_YUV420P, 16, 16);
    // With equal formats and sizes nothing is resampled, so the result must equal the source byte
    // for byte.
    EXPECT_TRUE(OXVideoImageBuffer::Scale(OX_PIX_FMT_YUV420P, OX_PIX_FMT_YUV420P, 16, 16, 16, 16, src.planes(),
                                          src.strides(), same.planes(), same.strides()));
    EXPECT_EQ(same.bytes(), src.bytes());

    SoftwareTestImage nv12(OX_PIX_FMT_NV12, 16, 16);
    SoftwareTestImage i420(OX_PIX_FMT_YUV420P, 8, 8);
    // The refusals: a source that is not I420, a destination format that is not offered (ARGB),
    // and a zero destination width.
    EXPECT_FALSE(OXVideoImageBuffer::Scale(OX_PIX_FMT_NV12, OX_PIX_FMT_YUV420P, 16, 16, 8, 8, nv12.planes(),
                                           nv12.strides(), i420.planes(), i420.strides()));
    SoftwareTestImage argb(OX_PIX_FMT_ARGB, 8, 8);
    EXPECT_FALSE(OXVideoImageBuffer::Scale(OX_PIX_FMT_YUV420P, OX_PIX_FMT_ARGB, 16, 16, 8, 8, src.planes(),
                                           src.strides(), argb.planes(), argb.strides()));
    EXPECT_FALSE(OXVideoImageBuffer::Scale(OX_PIX_FMT_YUV420P, OX_PIX_FMT_YUV420P, 16, 16, 0, 8, src.planes(),
                                           src.strides(), i420.planes(), i420.strides()));
    // The same images and formats as the call before it, now with a real width: this shows that
    // the zero alone caused that refusal.
    EXPECT_TRUE(OXVideoImageBuffer::Scale(OX_PIX_FMT_YUV420P, OX_PIX_FMT_YUV420P, 16, 16, 8, 8, src.planes(),
                                          src.strides(), i420.planes(), i420.strides()));

    // Odd destination sizes: the chroma planes are rounded up and filled.
    for (OXPixelFormat f : {OX_PIX_FMT_NV12, OX_PIX_FMT_NV21}) {
        // For 7x5 the chroma is (7 + 1) / 2 = 4 by (5 + 1) / 2 = 3 samples, so an interleaved row
        // takes 8 bytes, one more than a luma row.
        SoftwareTestImage odd(f, 7, 5);
        EXPECT_TRUE(OXVideoImageBuffer::Scale(OX_PIX_FMT_YUV420P, f, 16, 16, 7, 5, src.planes(), src.strides(),
                                              odd.planes(), odd.strides()));
    }
}

// I420 to NV12 and NV21, at the source size and scaled, even and odd: the
// picture is what libyuv gives, byte for byte (its direct interleave at the
// same size, its bilinear scale of the three planes and their interleave
// otherwise).
TEST(OXVideoImageBuffer, SemiPlanarOutputMatchesLibyuv) {
    const struct {
        int sw, sh, dw, dh;
    } cases[] = {{16, 16, 16, 16}, {7, 5, 7, 5}, {640, 360, 640, 360}, {16, 16, 8, 8},
                 {16, 16, 7, 5},   {7, 5, 16, 9}, {640, 360, 320, 180}};
    for (const auto& c : cases) {
        SoftwareTestImage src(OX_PIX_FMT_YUV420P, c.sw, c.sh);
        fillPattern(src);
        const uint8_t* const* sp = src.planes();
        const int* ss = src.strides();
        // Chroma size of the destination, rounded up as the image itself does: 7x5 gives 4x3, 16x9
        // gives 8x5.
        const int cw = (c.dw + 1) / 2, ch = (c.dh + 1) / 2;
        for (OXPixelFormat f : {OX_PIX_FMT_NV12, OX_PIX_FMT_NV21}) {
            SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh << " "
                                            << (f == OX_PIX_FMT_NV12 ? "NV12" : "NV21"));
            SoftwareTestImage out(f, c.dw, c.dh);
            ASSERT_TRUE(OXVideoImageBuffer::Scale(OX_PIX_FMT_YUV420P, f, c.sw, c.sh, c.dw, c.dh, src.planes(), ss,
                                                  out.planes(), out.strides()));
            SoftwareTestImage want(f, c.dw, c.dh);
            uint8_t* const* wp = want.planes();
            const int* ws = want.strides();
            const bool nv12 = f == OX_PIX_FMT_NV12;
            if (c.sw == c.dw && c.sh == c.dh) {
                if (nv12) {
                    libyuv::I420ToNV12(sp[0], ss[0], sp[1], ss[1], sp[2], ss[2], wp[0], ws[0], wp[1], ws[1], c.dw,
                                       c.dh);
                } else {
                    libyuv::I420ToNV21(sp[0], ss[0], sp[1], ss[1], sp[2], ss[2], wp[0], ws[0], wp[1], ws[1], c.dw,
                                       c.dh);
                }
            } else {
                // The reference scales luma straight into its final plane but needs separate U and
                // V planes first, packed with a stride of cw, before they can be interleaved.
                std::vector<uint8_t> u(static_cast<size_t>(cw * ch)), v(u.size());
                libyuv::I420Scale(sp[0], ss[0], sp[1], ss[1], sp[2], ss[2], c.sw, c.sh, wp[0], ws[0], u.data(), cw,
                                  v.data(), cw, c.dw, c.dh, libyuv::kFilterLinear);
                // NV12 stores U before V and NV21 V before U, so one merge serves both with its
                // inputs swapped.
                libyuv::MergeUVPlane(nv12 ? u.data() : v.data(), cw, nv12 ? v.data() : u.data(), cw, wp[1], ws[1], cw,
                                     ch);
            }
            EXPECT_EQ(out.bytes(), want.bytes());
        }
    }
}

TEST(OXVideoImageBuffer, CountersOfLiveImages) {
    const int64_t before = OXVideoImageBuffer::GetRefCount();
    {
        HardwareTestImage hw(4, 4);
        SoftwareTestImage a(OX_PIX_FMT_YUV420P, 4, 4);
        SoftwareTestImage b(OX_PIX_FMT_NV12, 4, 4);
        EXPECT_EQ(OXVideoImageBuffer::GetRefCount(), before + 3);
        // The text holds absolute numbers, so it can be checked only when no other image was alive
        // at the start.
        if (before == 0) {
            EXPECT_EQ(OXVideoImageBuffer::GetRefCountStr(), "(total: 3, hw: 1, sw: 2, pool: 0)");
        }
    }
    EXPECT_EQ(OXVideoImageBuffer::GetRefCount(), before);
}

TEST(OXVideoImageBuffer, NeverValidImageLogsInsteadOfEndingTheProcess) {
    vrltest::LogCapture log;
    const int64_t before = OXVideoImageBuffer::GetRefCount();
    { vrltest::NeverValidTestImage img; }
    EXPECT_TRUE(log.contains("video image destroyed without having been valid"));
    // The count is not taken down for an image that never became valid.
    EXPECT_EQ(OXVideoImageBuffer::GetRefCount(), before + 1);
    // Takes back by hand the count that stayed up. Otherwise a later test in this process would
    // start one too high, and the exact text check on the counters, which needs a start of 0,
    // would be passed over.
    OXVideoImageBuffer::ref_count_[OXVideoImageBuffer::kRefTotal].fetch_sub(1);
}

// A picture an exit hook scales: its source and the wanted result, made
// before exit and never freed, so the hook meets them whole.
struct HookScale {
    static constexpr int kSourceWidth = 320, kSourceHeight = 240, kWidth = 640, kHeight = 480;
    SoftwareTestImage source{OX_PIX_FMT_YUV420P, kSourceWidth, kSourceHeight};
    std::vector<uint8_t> wanted;
};
// A global, because std::atexit takes a plain function pointer and its lambda can therefore
// capture nothing.
HookScale* gHookScale = nullptr;

// Both sizes come from the images themselves; the source must be I420 and the output NV12, as the
// formats are fixed here.
bool scaleToNV12(SoftwareTestImage& source, SoftwareTestImage& out) {
    const OXVideoSize from = source.getImageSize(), to = out.getImageSize();
    return OXVideoImageBuffer::Scale(OX_PIX_FMT_YUV420P, OX_PIX_FMT_NV12, from.width, from.height, to.width, to.height,
                                     source.planes(), source.strides(), out.planes(), out.strides());
}

// Child scenario (run only through the test below): the main thread scales
// a small picture, which makes its planes for the chroma; an exit hook
// (run by glibc after the main thread's thread_local objects are gone)
// scales a larger one.
TEST(OXVideoImageBufferChild, DISABLED_AnExitHookScalesAfterTheMainThread) {
    gHookScale = new HookScale();
    fillPattern(gHookScale->source);
    // A 16x12 picture needs chroma planes of 8x6, while the hook's 640x480 needs 320x240. Whatever
    // the main thread made here is too small for the hook, which must get larger planes that late
    // in the process.
    SoftwareTestImage small(OX_PIX_FMT_NV12, 16, 12);
    ASSERT_TRUE(scaleToNV12(gHookScale->source, small));
    // The wanted picture is made on another thread, so the main thread does not meet the large
    // size before the hook does. The join makes the result complete before it is read.
    std::thread([] {
        SoftwareTestImage want(OX_PIX_FMT_NV12, HookScale::kWidth, HookScale::kHeight);
        if (scaleToNV12(gHookScale->source, want)) gHookScale->wanted = want.bytes();
    }).join();
    ASSERT_FALSE(gHookScale->wanted.empty());
    std::atexit([] {
        SoftwareTestImage out(OX_PIX_FMT_NV12, HookScale::kWidth, HookScale::kHeight);
        const bool scaled = scaleToNV12(gHookScale->source, out);
        // The test run is over by now and an expectation would no longer count, so the outcome is
        // printed for the parent. Exit flushes stdout after the hooks have run.
        std::printf("hook: %s\n", scaled && out.bytes() == gHookScale->wanted ? "the same picture" : "another picture");
    });
}

TEST(OXVideoImageBuffer, AnExitHookScalesAsTheThreadsBeforeIt) {
    std::string out;
    const int status =
        vrltest::runChildCase("OXVideoImageBufferChild.DISABLED_AnExitHookScalesAfterTheMainThread", &out);
    // Both checks are needed: the status shows that the child did not crash on its way out, but a
    // wrong picture in the hook leaves it at 0, and only the printed line tells.
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("hook: the same picture"), std::string::npos) << out;
}

TEST(OXPixelFormatAV, CodesMapByName) {
    const struct {
        OXPixelFormat kit;
        const char* name;
    } rows[] = {{OX_PIX_FMT_YUV420P, "yuv420p"},       {OX_PIX_FMT_YUYV422, "yuyv422"},
                {OX_PIX_FMT_YUVJ420P, "yuvj420p"},     {OX_PIX_FMT_NV12, "nv12"},
                {OX_PIX_FMT_NV21, "nv21"},             {OX_PIX_FMT_ARGB, "argb"},
                {OX_PIX_FMT_BGRA, "bgra"},             {OX_PIX_FMT_VAAPI, "vaapi"},
                {OX_PIX_FMT_VDPAU, "vdpau"},           {OX_PIX_FMT_QSV, "qsv"},
                {OX_PIX_FMT_MMAL, "mmal"},             {OX_PIX_FMT_D3D11VA_VLD, "d3d11va_vld"},
                {OX_PIX_FMT_CUDA, "cuda"},             {OX_PIX_FMT_VIDEOTOOLBOX, "videotoolbox_vld"},
                {OX_PIX_FMT_MEDIACODEC, "mediacodec"}, {OX_PIX_FMT_D3D11, "d3d11"}};
    for (const auto& r : rows) {
        const AVPixelFormat av = vrl::toAVPixelFormat(r.kit);
        // Ends the test at a code without a mapping, since FFmpeg has no name for AV_PIX_FMT_NONE
        // to compare.
        ASSERT_NE(av, AV_PIX_FMT_NONE) << r.name;
        // The name ties the code to the linked FFmpeg whatever its number there; the next two
        // lines check the way back, from name to code and from code to the kit's own value.
        EXPECT_STREQ(av_get_pix_fmt_name(av), r.name);
        EXPECT_EQ(av_get_pix_fmt(r.name), av);
        EXPECT_EQ(vrl::fromAVPixelFormat(av), r.kit) << r.name;
    }
    // The hardware surface code moved in the linked release: never a cast.
    EXPECT_NE(static_cast<int>(vrl::toAVPixelFormat(OX_PIX_FMT_VIDEOTOOLBOX)), static_cast<int>(OX_PIX_FMT_VIDEOTOOLBOX));
    // A code without a counterpart becomes the other side's NONE value. RGB24 is a real FFmpeg
    // format that the kit does not map.
    EXPECT_EQ(vrl::toAVPixelFormat(static_cast<OXPixelFormat>(26)), AV_PIX_FMT_NONE);
    EXPECT_EQ(vrl::fromAVPixelFormat(AV_PIX_FMT_RGB24), OX_PIX_FMT_NONE);
}

}  // namespace

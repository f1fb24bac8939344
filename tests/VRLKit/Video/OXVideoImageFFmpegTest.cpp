// The image operations against the ffmpeg command line as the outside
// reference: the semi-planar conversions must match byte for byte, and the
// bilinear scaling must come within 35 dB PSNR of swscale's bilinear filter.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/VRLKit/Video/TestImages.h"
#include "VRLKit/Video/OXVideoImageBuffer.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestProcess.h"

namespace {

using vrltest::SoftwareTestImage;

// 35 dB corresponds to a mean squared error of about 20.6 (65025 / 10^3.5), or a typical
// difference of roughly 4.5 levels per sample.
constexpr double kMinPsnrDb = 35.0;

// Smooth camera-like content: gradients and low-frequency waves.
void fillScene(SoftwareTestImage& img) {
    const OXVideoSize s = img.getImageSize();
    uint8_t* y = img.planes()[0];
    // The two waves add at most 60 + 40 to the 128 midpoint, so luma stays within 28..228 and the
    // cast to a byte cannot wrap.
    for (int r = 0; r < s.height; ++r)
        for (int c = 0; c < s.width; ++c)
            y[r * img.strides()[0] + c] = static_cast<uint8_t>(
                128 + 60 * std::sin(c * 0.021) * std::cos(r * 0.017) + 40 * std::sin((c + 2 * r) * 0.005));
    // Chroma is rounded up so that an odd last column or row still gets a sample. 322x182 gives
    // 161x91.
    const int cw = (s.width + 1) / 2;
    const int ch = (s.height + 1) / 2;
    for (int r = 0; r < ch; ++r)
        for (int c = 0; c < cw; ++c) {
            // U and V follow different waves, so swapping the two planes changes the bytes. That
            // is what separates NV12 from NV21 in the comparison below.
            img.planes()[1][r * img.strides()[1] + c] = static_cast<uint8_t>(128 + 50 * std::sin(c * 0.03 + r * 0.01));
            img.planes()[2][r * img.strides()[2] + c] = static_cast<uint8_t>(128 + 50 * std::cos(r * 0.025 - c * 0.01));
        }
}

std::string bytesAsString(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Runs ffmpeg on a raw I420 file; returns the raw output bytes.
std::string ffmpegConvert(const vrltest::TestDataDir& dir, const SoftwareTestImage& src,
                          const std::vector<std::string>& outArgs) {
    // bytes() exists only as a non-const member. The cast is used for reading alone, and the image
    // is not modified here.
    SoftwareTestImage& s = const_cast<SoftwareTestImage&>(src);
    const std::string in = dir.file("in.yuv");
    const std::string out = dir.file("out.raw");
    // The image's planes lie back to back without padding, so its byte vector already is a
    // complete raw yuv420p frame and can be written as it stands.
    EXPECT_TRUE(vrltest::writeFile(in, bytesAsString(s.bytes())));
    const OXVideoSize size = src.getImageSize();
    // Raw video has no header, so the pixel format and size must be given before -i to describe
    // the input. -y lets each call overwrite the out.raw left by the previous one in the same
    // directory.
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "rawvideo",
                                     "-pix_fmt", "yuv420p", "-s",
                                     std::to_string(size.width) + "x" + std::to_string(size.height), "-i", in};
    // Options placed after -i apply to the output, which is where the target format or scale
    // filter belongs. The output path has to stay last.
    argv.insert(argv.end(), outArgs.begin(), outArgs.end());
    argv.insert(argv.end(), {"-f", "rawvideo", out});
    std::string output;
    // An ASSERT cannot be used in a function that returns a value. A failed run is therefore
    // recorded with ffmpeg's own messages, and the callers still check the size of what comes
    // back.
    EXPECT_EQ(vrltest::runCommand(argv, &output), 0) << output;
    return vrltest::readFile(out);
}

// Peak signal-to-noise ratio in decibels over n byte pairs; both buffers must hold at least n
// bytes. A mean squared error of 1 gives about 48.1 dB, and larger errors give lower values.
double psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double se = 0;
    for (size_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        se += d * d;
    }
    // Identical buffers would divide by zero below, so they get a fixed figure well above the
    // threshold.
    if (se == 0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 / (se / static_cast<double>(n)));
}

TEST(OXVideoImageFFmpeg, SemiPlanarFromI420IsByteExact) {
    vrltest::TestDataDir dir;
    const struct {
        int w, h;
    } sizes[] = {{640, 360}, {1280, 720}, {322, 182}};
    // Source and target sizes are equal for each entry, so only the chroma interleaving is under
    // test and no scaling filter can affect the bytes.
    for (const auto& sz : sizes) {
        SoftwareTestImage src(OX_PIX_FMT_YUV420P, sz.w, sz.h);
        fillScene(src);
        for (const auto& fmt : {std::make_pair(OX_PIX_FMT_NV12, "nv12"), std::make_pair(OX_PIX_FMT_NV21, "nv21")}) {
            SoftwareTestImage ours(fmt.first, sz.w, sz.h);
            ASSERT_TRUE(OXVideoImageBuffer::Scale(OX_PIX_FMT_YUV420P, fmt.first, sz.w, sz.h, sz.w, sz.h, src.planes(),
                                                  src.strides(), ours.planes(), ours.strides()));
            const std::string ref = ffmpegConvert(dir, src, {"-pix_fmt", fmt.second});
            // The size is checked first and ends the test on a mismatch. A 640x360 frame is 230400
            // luma plus 115200 chroma bytes, 345600 in all.
            ASSERT_EQ(ref.size(), ours.bytes().size()) << fmt.second << " " << sz.w << "x" << sz.h;
            EXPECT_TRUE(ref == bytesAsString(ours.bytes())) << fmt.second << " " << sz.w << "x" << sz.h;
        }
    }
}

TEST(OXVideoImageFFmpeg, BilinearScalingIsWithin35DbOfSwscale) {
    vrltest::TestDataDir dir;
    const struct {
        int sw, sh, dw, dh;
    } cases[] = {{1280, 720, 640, 360}, {1920, 1080, 1280, 720}, {1280, 720, 320, 180}, {640, 360, 1280, 720}};
    // The cases cover shrinking by 2, by 1.5 and by 4, and enlarging by 2.
    for (const auto& c : cases) {
        SoftwareTestImage src(OX_PIX_FMT_YUV420P, c.sw, c.sh);
        fillScene(src);
        SoftwareTestImage ours(OX_PIX_FMT_YUV420P, c.dw, c.dh);
        ASSERT_TRUE(OXVideoImageBuffer::Scale(OX_PIX_FMT_YUV420P, OX_PIX_FMT_YUV420P, c.sw, c.sh, c.dw, c.dh,
                                              src.planes(), src.strides(), ours.planes(), ours.strides()));
        const std::string ref = ffmpegConvert(
            dir, src,
            {"-vf", "scale=" + std::to_string(c.dw) + ":" + std::to_string(c.dh) + ":flags=bilinear", "-pix_fmt",
             "yuv420p"});
        // psnr reads ref.size() bytes from both buffers, so unequal sizes must stop the test
        // before it runs.
        ASSERT_EQ(ref.size(), ours.bytes().size());
        // The figure covers the whole frame, luma and chroma together, with chroma making up a
        // third of the samples.
        const double db = psnr(reinterpret_cast<const uint8_t*>(ref.data()), ours.bytes().data(), ref.size());
        EXPECT_GE(db, kMinPsnrDb) << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh;
        RecordProperty("psnr_" + std::to_string(c.dw) + "x" + std::to_string(c.dh), std::to_string(db));
        std::printf("%dx%d -> %dx%d: %.2f dB\n", c.sw, c.sh, c.dw, c.dh, db);
    }
}

}  // namespace

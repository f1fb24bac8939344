// The image scaler against the ffmpeg tool's own bicubic scale of the same
// image, and the calls it refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "OXKit/ScreenRecorder/muxer/ffmpeg_yuv_scaled.h"
#include "tests/OXKit/ffmpeg_native/FFmpegTestMedia.h"
#include "tests/support/TestDataDir.h"

namespace {

// The same format goes in and comes out, so a scale changes nothing but the size; an image takes
// width * height * 3 / 2 bytes.
constexpr int kYuv420p = 0;

// Peak signal-to-noise ratio in dB over the first `luma` bytes, so both strings must hold at least
// that many. An error of 2 on each pixel gives a mean square of 4 and about 42 dB; equal images
// would divide by zero and get 200 instead.
double lumaPsnr(const std::string& a, const std::string& b, size_t luma) {
    double sum = 0;
    for (size_t i = 0; i < luma; ++i) {
        // char may be signed, where a luma of 200 would read as -56, so the casts come before the
        // subtraction.
        const double d = static_cast<double>(static_cast<uint8_t>(a[i])) - static_cast<uint8_t>(b[i]);
        sum += d * d;
    }
    const double mse = sum / static_cast<double>(luma);
    return mse <= 0 ? 200.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace

TEST(RecordingYuvScaler, HalvesAnImageAsFfmpegDoes) {
    vrltest::TestDataDir dir;
    const std::vector<uint8_t> in = vrltest::syntheticI420(320, 240, 3);
    {
        // The stream has its own block so that it is flushed and closed before ffmpeg opens the
        // file.
        std::ofstream f(dir.file("in.yuv"), std::ios::binary);
        f.write(reinterpret_cast<const char*>(in.data()), static_cast<std::streamsize>(in.size()));
    }
    cclass_ffmpeg_yuv_scaled scaler;
    ASSERT_EQ(scaler.init_ffmpeg_yuv_scaled(320, 240, kYuv420p, 160, 120, kYuv420p), 1);
    std::string out(160 * 120 * 3 / 2, '\0');
    // Capacity on the way in, bytes written on the way out: 28800 for 160x120.
    int out_bytes = static_cast<int>(out.size());
    ASSERT_EQ(scaler.ffmpeg_yuv_scaled(reinterpret_cast<const char*>(in.data()), static_cast<int>(in.size()), &out[0],
                                       &out_bytes),
              1);
    EXPECT_EQ(out_bytes, 160 * 120 * 3 / 2);
    std::string reference;
    ASSERT_TRUE(vrltest::runFfmpeg({"-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", "320x240", "-i", dir.file("in.yuv"),
                                    "-vf", "scale=160:120:flags=bicubic", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"},
                                   &reference));
    ASSERT_EQ(reference.size(), out.size());
    // Above 40 dB means a mean square error under about 6.5. The chroma planes, the last 9600
    // bytes, are not compared.
    EXPECT_GT(lumaPsnr(out, reference, 160 * 120), 40.0);
}

TEST(RecordingYuvScaler, RefusesWhatItCannotScale) {
    const std::vector<uint8_t> in = vrltest::syntheticI420(64, 48, 0);
    const char* image = reinterpret_cast<const char*>(in.data());
    std::vector<char> out(32 * 24 * 3 / 2);
    // Each row breaks one condition and keeps the others valid: the full image is 4608 bytes and
    // the full output 1152, so 4607 and 1151 are one byte short.
    struct Case {
        const char* name;
        bool init;
        int bytes;
        int capacity;
        const char* printed;
    } cases[] = {
        {"not initialised", false, static_cast<int>(in.size()), static_cast<int>(out.size()), ""},
        {"short image", true, static_cast<int>(in.size()) - 1, static_cast<int>(out.size()), "error in_yuv_data_size"},
        {"small output", true, static_cast<int>(in.size()), static_cast<int>(out.size()) - 1, "error out_yuv_data_size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cclass_ffmpeg_yuv_scaled scaler;
        if (c.init) {
            ASSERT_EQ(scaler.init_ffmpeg_yuv_scaled(64, 48, kYuv420p, 32, 24, kYuv420p), 1);
        }
        int out_bytes = c.capacity;
        testing::internal::CaptureStdout();
        EXPECT_EQ(scaler.ffmpeg_yuv_scaled(image, c.bytes, out.data(), &out_bytes), 0);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out_bytes, 0);
        EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
    }
    cclass_ffmpeg_yuv_scaled bad;
    testing::internal::CaptureStdout();
    EXPECT_EQ(bad.init_ffmpeg_yuv_scaled(0, 0, kYuv420p, 32, 24, kYuv420p), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Cannot initialize the conversion context"), std::string::npos);
    // Whole image and full room, so the refusal can only come from the failed init.
    int out_bytes = static_cast<int>(out.size());
    EXPECT_EQ(bad.ffmpeg_yuv_scaled(image, static_cast<int>(in.size()), out.data(), &out_bytes), 0);
}

/*
 * Checks the translation between the kit's own pixel format numbers and FFmpeg's in both
 * directions, and what a format object made from either side reports. FFmpeg formats are looked up
 * by name, so the tables do not depend on the numbers in its enum. The translation is not
 * one-to-one, so an own value can change on a round trip, and an object made from an FFmpeg number
 * still remembers that number.
 */
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "OXKit/base/OXPixelFormatEx.h"
#include "tests/support/LogCapture.h"

namespace {

using PF = OXPixelFormatEx::PixelFormat;

// Casts without a check, so numbers with no mapping, such as 12 or -1, can be tried too.
PF own(int v) { return static_cast<PF>(v); }
// An unknown name gives AV_PIX_FMT_NONE, which is -1, the same value an unmapped format has.
int av(const char* name) { return static_cast<int>(av_get_pix_fmt(name)); }

// The round trips callers see: several own values share one FFmpeg format
// and come back as the first of them.
TEST(OXPixelFormatEx, MappingTable) {
    struct Case {
        int own;
        const char* out;  // FFmpeg format the own value goes out as
        int back;         // own value that format comes back as
    } cases[] = {
        {15, "yuv420p", 15}, {18, "yuv420p", 15}, {20, "uyvy422", 19}, {62, "rgb48le", 63}, {65, "bgr48le", 66},
        {68, "rgba64le", 69}, {71, "bgra64le", 72}, {74, "bgra", 1},    {76, "xyz12le", 75}, {4, "bgra", 1},
        {5, "rgba", 3},      {23, "nv12", 23},     {0, "argb", 0},      {77, "xyz12be", 77}, {22, "yvyu422", 22},
    };
    // Each row goes out and back: own 18 becomes yuv420p, which returns as 15.
    for (const auto& c : cases) {
        EXPECT_EQ(OXPixelFormatEx::pixelFormatToFFmpeg(own(c.own)), av(c.out)) << c.own;
        EXPECT_EQ(OXPixelFormatEx::pixelFormatFromFFmpeg(av(c.out)), c.back) << c.out;
    }
    // The full-range variant folds into 15, which goes out as plain yuv420p, so that distinction
    // is lost on a round trip.
    EXPECT_EQ(OXPixelFormatEx::pixelFormatFromFFmpeg(av("yuvj420p")), 15);
    for (int unmapped : {12, 25, 28, 31, 38, 46, 53, 61, 78, -1})
        EXPECT_EQ(OXPixelFormatEx::pixelFormatToFFmpeg(own(unmapped)), -1) << unmapped;
    EXPECT_EQ(OXPixelFormatEx::pixelFormatFromFFmpeg(av("p010le")), -1);
}

TEST(OXPixelFormatEx, DescriptorFields) {
    vrltest::LogCapture log;
    const OXPixelFormatEx none(own(12));
    EXPECT_TRUE(log.contains("Invalid pixel format"));
    EXPECT_EQ(none.pixelFormatFFmpeg(), -1);
    EXPECT_EQ(none.planeCount(), 0);
    EXPECT_EQ(none.channels(), 0);
    EXPECT_EQ(none.flags(), 0u);
    EXPECT_EQ(none.descriptor(), nullptr);

    const OXPixelFormatEx nv12(OXPixelFormatEx::Format_NV12);
    EXPECT_EQ(nv12.planeCount(), 2);
    // Odd sizes round up, so the last column and row keep their chroma: (1921 + 1) / 2 = 961 and
    // (1081 + 1) / 2 = 541.
    EXPECT_EQ(nv12.chromaWidth(1921), 961);
    EXPECT_EQ(nv12.chromaHeight(1081), 541);
    EXPECT_EQ(nv12.bytesPerLine(640, 0), 640);
    EXPECT_EQ(nv12.bytesPerLine(640, 1), 640);
    EXPECT_EQ(nv12.channels(), 3);

    // 74 goes out as bgra and is still not reported as RGB, so the FFmpeg format alone does not
    // settle this answer.
    EXPECT_FALSE(OXPixelFormatEx(own(74)).isRGB());
    EXPECT_TRUE(OXPixelFormatEx(OXPixelFormatEx::Format_BGRA32).isRGB());
    EXPECT_FALSE(nv12.isRGB());

    // From FFmpeg's numbering: a format outside the table keeps no own value
    // but is still described.
    const OXPixelFormatEx p010(av("p010le"));
    EXPECT_EQ(p010.pixelFormat(), OXPixelFormatEx::Format_Invalid);
    EXPECT_EQ(p010.planeCount(), 2);
    EXPECT_NE(p010.descriptor(), nullptr);
    OXPixelFormatEx j;
    j = av("yuvj420p");
    EXPECT_EQ(j.pixelFormat(), OXPixelFormatEx::Format_YUV420P);
    // Comparing with a number uses the exact FFmpeg format, so yuvj420p and yuv420p differ;
    // comparing with another object accepts the shared own value.
    EXPECT_TRUE(j == av("yuvj420p"));
    EXPECT_TRUE(j == OXPixelFormatEx(OXPixelFormatEx::Format_YUV420P));
    EXPECT_FALSE(j == av("yuv420p"));
}

TEST(OXPixelFormatEx, SoftwareFormatListLeavesOutHardwareFormats) {
    const std::vector<int>& list = OXPixelFormatEx::pixelFormatsFFmpeg();
    // Each call returns the same list object.
    EXPECT_EQ(&list, &OXPixelFormatEx::pixelFormatsFFmpeg());
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.front(), av("yuv420p"));
    // av_pix_fmt_desc_get returns null for an unknown number, so the loop relies on every entry
    // being a real format.
    for (int f : list) EXPECT_FALSE(av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f))->flags & AV_PIX_FMT_FLAG_HWACCEL);
    EXPECT_EQ(std::count(list.begin(), list.end(), av("vaapi")), 0);
}

}  // namespace

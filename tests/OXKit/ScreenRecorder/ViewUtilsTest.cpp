/*
 * Checks the conversion of a desktop frame to an I420 image against what libyuv gives for the same
 * pixels. One frame is letterboxed into a target of another shape, one keeps its size, and
 * unusable sizes and null views must be refused. The reference values come from libyuv at run
 * time, so they carry its rounding.
 */
#include <gtest/gtest.h>

#include <libyuv.h>

#include <cstring>

#include "OXKit/ScreenRecorder/screen/CaptureImageBuffer.h"
#include "OXKit/ScreenRecorder/screen/ViewUtils.h"

namespace {

// A frame filled with one BGRA colour.
std::unique_ptr<BasicDesktopFrame> Filled(int w, int h, uint32_t bgra) {
    auto f = std::make_unique<BasicDesktopFrame>(DesktopSize(w, h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) std::memcpy(f->GetFrameDataAtPos(DesktopVector(x, y)), &bgra, 4);
    return f;
}

// The I420 values of one BGRA colour, as libyuv converts it.
void Yuv(uint32_t bgra, uint8_t* y, uint8_t* u, uint8_t* v) {
    // I420 keeps one U and one V for each 2x2 block of pixels, so four equal pixels are the
    // smallest full input: 8 bytes a row, four luma bytes out, one byte for each chroma plane.
    uint32_t px[4] = {bgra, bgra, bgra, bgra};
    libyuv::ARGBToI420(reinterpret_cast<const uint8_t*>(px), 8, y, 2, u, 1, v, 1, 2, 2);
}

TEST(ViewSnapshot, LetterboxedIntoMidGreyBars) {
    constexpr uint32_t kRed = 0xFFFF0000u;
    constexpr uint32_t kGrey = 0x80808080u;
    auto frame = Filled(1000, 500, kRed);
    OXVideoSize dst{1280, 720};
    std::shared_ptr<OXVideoImageBuffer> out;
    ASSERT_TRUE(SnapshotToI420(*frame, dst, out));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->getImageSize().width, 1280);
    EXPECT_EQ(out->getImageSize().height, 720);
    EXPECT_GT(out->getTs(), 0u);
    uint8_t gy[4], gu, gv, ry[4], ru, rv;
    Yuv(kGrey, gy, &gu, &gv);
    Yuv(kRed, ry, &ru, &rv);
    // 1000x500 fills 1280x640: 40 rows of bar above and below. The bars are
    // exact; the scaled picture may round one step off.
    struct Row {
        // Rows 39/40 and 679/680 straddle the two edges of the picture, so a bar one row too thick
        // or too thin fails.
        int y;
        uint8_t luma;
    } rows[] = {{0, gy[0]}, {39, gy[0]}, {40, ry[0]}, {360, ry[0]}, {679, ry[0]}, {680, gy[0]}, {719, gy[0]}};
    for (const Row& r : rows)
        for (int x : {0, 640, 1279}) EXPECT_NEAR(out->data(0)[r.y * out->stride(0) + x], r.luma, r.luma == gy[0] ? 0 : 1) << r.y << "," << x;
    EXPECT_EQ(out->data(1)[0], gu);
    // Chroma planes have half the size each way: row 180, column 320 belongs to picture pixel
    // (640, 360), inside the red area.
    EXPECT_NEAR(out->data(1)[180 * out->stride(1) + 320], ru, 1);
}

TEST(ViewSnapshot, SameSizeIsConvertedWithoutScaling) {
    auto frame = Filled(64, 48, 0xFF000000u);
    // A pattern a scaler would blur.
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; x += 2) std::memset(frame->GetFrameDataAtPos(DesktopVector(x, y)), 0xFF, 3);
    OXVideoSize dst{64, 48};
    std::shared_ptr<OXVideoImageBuffer> out;
    ASSERT_TRUE(SnapshotToI420(*frame, dst, out));
    std::vector<uint8_t> y(64 * 48), u(32 * 24), v(32 * 24);
    libyuv::ARGBToI420(frame->data(), frame->stride(), y.data(), 64, u.data(), 32, v.data(), 32, 64, 48);
    // Compared row by row because the image's stride may be larger than the 64 visible bytes.
    for (int row = 0; row < 48; ++row)
        EXPECT_EQ(std::memcmp(out->data(0) + row * out->stride(0), y.data() + row * 64, 64), 0) << row;
}

TEST(ViewSnapshot, RefusedSizesAndViews) {
    auto frame = Filled(8, 8, 0xFF102030u);
    for (OXVideoSize dst : {OXVideoSize{0, 0}, OXVideoSize{640, 0}, OXVideoSize{-4, 8}}) {
        // Starts out non-null, which shows that a refusal also resets the caller's pointer.
        std::shared_ptr<OXVideoImageBuffer> out = std::make_shared<CaptureImageBuffer>(OX_PIX_FMT_YUV420P, 2, 2);
        EXPECT_FALSE(SnapshotToI420(*frame, dst, out)) << dst.width << "x" << dst.height;
        EXPECT_FALSE(out);
    }
    OXVideoSize dst{16, 16};
    std::shared_ptr<OXVideoImageBuffer> out;
    EXPECT_FALSE(GrabView(nullptr, dst, out));
    EXPECT_FALSE(out);
    EXPECT_FALSE(GrabView(nullptr));
    // 3 is a marker: a failed query must leave the caller's size as it was.
    OXVideoSize size{3, 3};
    EXPECT_FALSE(GetViewSize(nullptr, size));
    EXPECT_EQ(size.width, 3);
}

}  // namespace

/*
 * Tests of frame geometry, pixel copies, shared ownership, drawing helpers and cursor painting,
 * with expected values worked out by hand. Fill gives a frame one known colour and Pixel reads
 * single pixels back, so a test can tell a copy that landed from one that was refused or clipped.
 * CountedFrame reports its destruction through a counter held outside the frame, which is how the
 * sharing test sees the last owner go. The cursor test takes its image from Cursor16, where each
 * pixel has a different value, so a misplaced image shows up as a wrong number.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "OXKit/ScreenRecorder/screen/DesktopFrame.h"
#include "OXKit/ScreenRecorder/screen/DesktopFrameWithCursor.h"
#include "OXKit/ScreenRecorder/screen/ImageUtils.h"
#include "OXKit/ScreenRecorder/screen/MouseCursor.h"
#include "OXKit/ScreenRecorder/screen/SharedDesktopFrame.h"
#include "tests/support/LogCapture.h"

namespace {

// Asks the frame for the address of each pixel instead of walking the buffer, so no stride is
// assumed here; 4 bytes per pixel are.
void Fill(DesktopFrame& f, uint32_t colour) {
    for (int y = 0; y < f.size().height(); ++y)
        for (int x = 0; x < f.size().width(); ++x)
            std::memcpy(f.GetFrameDataAtPos(DesktopVector(x, y)), &colour, 4);
}

uint32_t Pixel(const DesktopFrame& f, int x, int y) {
    uint32_t v;
    std::memcpy(&v, f.GetFrameDataAtPos(DesktopVector(x, y)), 4);
    return v;
}

// Counts deletions of the frame it wraps.
class CountedFrame : public BasicDesktopFrame {
public:
    // The counter belongs to the caller and is written in the destructor, so it must outlive the
    // frame.
    CountedFrame(DesktopSize s, int* deletions) : BasicDesktopFrame(s), deletions_(deletions) {}
    ~CountedFrame() override { ++*deletions_; }

private:
    int* deletions_;
};

TEST(DesktopFrame, ScaleRectAndInfo) {
    BasicDesktopFrame empty(DesktopSize(0, 0));
    EXPECT_EQ(empty.rect(), DesktopRect());
    BasicDesktopFrame retina(DesktopSize(2880, 1800));
    // 192 dpi against a base of 96 gives scale 2, so rect() becomes 2880 / 2 by 1800 / 2, while
    // the pixel size printed below stays 2880x1800.
    retina.set_dpi(DesktopVector(192, 192));
    EXPECT_FLOAT_EQ(retina.scale_factor(), 2.0f);
    EXPECT_EQ(retina.rect(), DesktopRect(0, 0, 1440, 900));
    // Axes that disagree, like the zero dpi further down, fall back to scale 1.
    retina.set_dpi(DesktopVector(192, 96));
    EXPECT_FLOAT_EQ(retina.scale_factor(), 1.0f);
    retina.set_dpi(DesktopVector(0, 0));
    EXPECT_FLOAT_EQ(retina.scale_factor(), 1.0f);
    EXPECT_NE(retina.to_string().find("size: (width: 2880, height: 1800), stride: 11520"), std::string::npos);
}

TEST(DesktopFrame, CopiesThatDoNotFitCopyNothing) {
    vrltest::LogCapture log;
    BasicDesktopFrame small(DesktopSize(15, 15));
    Fill(small, 0x11111111);
    BasicDesktopFrame src(DesktopSize(20, 20));
    Fill(src, 0x22222222);
    // The target reaches 20 in a frame of 15, and the whole copy is refused, not clipped. Pixel
    // (14,14) lies inside both rectangles, so clipping would have changed it.
    small.CopyPixelsFrom(src.data(), src.stride(), DesktopRect(10, 10, 20, 20));
    EXPECT_EQ(Pixel(small, 14, 14), 0x11111111u);
    EXPECT_TRUE(log.contains("rect1: (0,0)-(15,15), dest_rect: (10,10)-(20,20)"));

    BasicDesktopFrame a(DesktopSize(100, 100)), b(DesktopSize(100, 99));
    Fill(a, 1);
    Fill(b, 2);
    // The cast makes name lookup start in DesktopFrame, so its CopyOf is the one called. A single
    // missing row is enough for a refusal.
    static_cast<DesktopFrame&>(a).CopyOf(b);
    EXPECT_EQ(Pixel(a, 0, 0), 1u);
    EXPECT_TRUE(log.contains("this size: (width: 100, height: 100), frame size: (width: 100, height: 99)"));

    // Fitting copies land at their position; overlap copies follow top-left.
    small.CopyPixelsFrom(src, DesktopVector(5, 5), DesktopRect(0, 0, 5, 5));
    EXPECT_EQ(Pixel(small, 4, 4), 0x22222222u);
    EXPECT_EQ(Pixel(small, 5, 5), 0x11111111u);
    BasicDesktopFrame desk(DesktopSize(10, 10));
    Fill(desk, 0);
    BasicDesktopFrame win(DesktopSize(4, 4));
    Fill(win, 7);
    // The 4x4 window covers x 8 to 11 and y -2 to 1, of which x 8 to 9 and y 0 to 1 fall on the
    // 10x10 desk. The checks take two corners of that patch and the nearest pixels to its left and
    // below it.
    win.set_top_left(DesktopVector(8, -2));
    desk.CopyIntersectingPixelsFrom(win, 1.0, 1.0);
    EXPECT_EQ(Pixel(desk, 8, 0), 7u);
    EXPECT_EQ(Pixel(desk, 9, 1), 7u);
    EXPECT_EQ(Pixel(desk, 7, 0), 0u);
    EXPECT_EQ(Pixel(desk, 8, 2), 0u);
}

TEST(SharedDesktopFrame, SharesOnePixelBufferAndFreesOnce) {
    int deletions = 0;
    auto wrapped = std::make_unique<CountedFrame>(DesktopSize(4, 4), &deletions);
    wrapped->set_top_left(DesktopVector(5, 5));
    auto first = SharedDesktopFrame::Wrap(std::move(wrapped));
    EXPECT_TRUE(first->IsSoleOwner());
    first->mutable_updated_region()->AddRect(DesktopRect(0, 0, 1, 1));
    // A share takes over position and pixels but starts with an empty updated region of its own,
    // so the rectangle added to first must not appear in it.
    auto second = first->Share();
    EXPECT_EQ(second->top_left(), DesktopVector(5, 5));
    EXPECT_EQ(second->data(), first->data());
    EXPECT_TRUE(second->updated_regionForTesting().is_empty());
    EXPECT_TRUE(second->ShareFrameWith(*first));
    EXPECT_TRUE(second->IsShared());
    EXPECT_FALSE(first->IsSoleOwner());
    first.reset();
    EXPECT_EQ(deletions, 0);
    EXPECT_TRUE(second->IsSoleOwner());
    second.reset();
    EXPECT_EQ(deletions, 1);
}

TEST(ImageUtils, AlphaBlendTable) {
    struct Case {
        uint8_t src[4];
        uint8_t dst[4];
        uint8_t want[4];
    };
    // The fourth byte is alpha. In the first row 10 + 200 * 127 / 255 is about 109.6, and 109 is
    // expected, so the fraction is dropped. Alpha 0 keeps the target although the source colours
    // are not zero.
    const Case cases[] = {
        {{10, 20, 30, 128}, {200, 200, 200, 255}, {109, 119, 129, 255}},
        {{10, 20, 30, 0}, {200, 200, 200, 255}, {200, 200, 200, 255}},
        {{10, 20, 30, 255}, {200, 200, 200, 7}, {10, 20, 30, 255}},
        // Not premultiplied: saturates instead of wrapping around.
        {{250, 250, 250, 10}, {200, 200, 200, 255}, {255, 255, 255, 255}},
    };
    for (const auto& c : cases) {
        uint8_t d[4];
        std::memcpy(d, c.dst, 4);
        ImageUtils::AlphaBlend(d, 4, c.src, 4, OXVideoSize{1, 1});
        EXPECT_EQ(0, std::memcmp(d, c.want, 4)) << int(d[0]) << "," << int(d[1]) << "," << int(d[2]) << ","
                                                 << int(d[3]);
    }
}

TEST(ImageUtils, LetterboxTable) {
    struct Case {
        OXVideoSize src, dst;
        DesktopRect want;
    };
    // In the first row the scale is 0.5, giving a height of 360 and bars of (480 - 360) / 2 = 60.
    // The 1000x1010 source is close enough in shape to fill the target without bars. In the last
    // row the exact width is 405 but 404 is expected, centred at (1280 - 404) / 2 = 438.
    const Case cases[] = {
        {{1280, 720}, {640, 480}, {0, 60, 640, 420}},
        {{1920, 1080}, {1280, 720}, {0, 0, 1280, 720}},
        {{1000, 1010}, {1000, 1000}, {0, 0, 1000, 1000}},
        {{640, 640}, {640, 640}, {0, 0, 640, 640}},
        {{720, 1280}, {1280, 720}, {438, 0, 842, 720}},
    };
    for (const auto& c : cases) {
        DesktopRect out;
        ImageUtils::CalcScaleRectangle(c.src, c.dst, &out);
        EXPECT_EQ(out, c.want) << c.src.width << "x" << c.src.height;
    }
}

TEST(ImageUtils, LinesAndRectangles) {
    constexpr int kW = 10, kH = 10;
    uint32_t px[kW * kH];
    auto data = reinterpret_cast<uint8_t*>(px);
    auto count = [&]() {
        int n = 0;
        for (uint32_t v : px) n += v != 0;
        return n;
    };
    struct Case {
        DesktopVector from, to;
        int thickness;
        int painted;
    };
    // A positive thickness t paints t / 2 rows, rounded down, on each side of the line: 5 gives
    // rows -2 to 2, of which three are visible. Both end points are included.
    const Case cases[] = {
        {{5, 5}, {5, 5}, 1, 0},     // a point
        {{0, 0}, {5, 5}, 1, 0},     // diagonal
        {{0, 3}, {9, 3}, 1, 10},    // one row
        {{0, 3}, {9, 3}, 2, 30},    // 2 paints 3 rows
        {{0, 0}, {9, 0}, 5, 30},    // clipped at the top: rows 0..2
        {{4, 0}, {4, 20}, 1, 10},   // clipped at the bottom
        {{0, 3}, {9, 3}, 0, 0},     // no thickness
    };
    for (const auto& c : cases) {
        std::memset(px, 0, sizeof(px));
        ImageUtils::DrawLine(data, kW * 4, OXVideoSize{kW, kH}, c.from, c.to, c.thickness, 0xff0000ffu);
        EXPECT_EQ(count(), c.painted) << c.from.to_string() << c.to.to_string() << " t" << c.thickness;
    }
    std::memset(px, 0, sizeof(px));
    ImageUtils::DrawRectangle(data, kW * 4, OXVideoSize{kW, kH}, DesktopRect(1, 1, 8, 8), 1, 1);
    // The outline spans columns and rows 1 to 8, so 4 * 8 sides less 4 shared corners make 28.
    EXPECT_EQ(count(), 28);  // the right and bottom edges are drawn on columns/rows 8
    EXPECT_EQ(px[8 * kW + 8], 1u);
}

std::unique_ptr<DesktopFrame> Cursor16(uint32_t colour) {
    auto img = std::make_unique<BasicDesktopFrame>(DesktopSize(16, 16));
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            // The offset is at most 255, so with the colour 0xff000000 it stays in the low byte
            // and the alpha remains 255.
            const uint32_t v = colour + static_cast<uint32_t>(y * 16 + x);
            std::memcpy(img->GetFrameDataAtPos(DesktopVector(x, y)), &v, 4);
        }
    return img;
}

TEST(DesktopFrameWithCursor, PaintsClippedAndRestores) {
    auto frame = std::make_unique<BasicDesktopFrame>(DesktopSize(40, 40));
    Fill(*frame, 0xff101010u);
    const uint8_t* pixels = frame->data();
    MouseCursor cursor(Cursor16(0xff000000u).release(), DesktopVector(4, 4));
    // The frame is moved away next; this pointer stays usable only while the wrapper in the block
    // below is alive.
    auto* raw = frame.get();
    {
        // With hotspot (4,4) at position (0,0) the image starts at (-4,-4) and ends at 12, which
        // clips to (0,0)-(12,12).
        DesktopFrameWithCursor with(std::move(frame), cursor, DesktopVector(0, 0), DesktopRect(), false);
        EXPECT_EQ(with.cursor_rectForTesting(), DesktopRect(0, 0, 12, 12));
        EXPECT_EQ(with.data(), pixels);
        // Image pixels from (4,4) on land at (0,0).
        EXPECT_EQ(Pixel(with, 0, 0), 0xff000000u + 4 * 16 + 4);
        EXPECT_EQ(Pixel(with, 12, 12), 0xff101010u);
        EXPECT_FALSE(with.updated_regionForTesting().is_empty());
        with.Restore();
        EXPECT_EQ(Pixel(*raw, 0, 0), 0xff101010u);
        with.DrawCursor();
        EXPECT_EQ(Pixel(*raw, 0, 0), 0xff000000u + 4 * 16 + 4);
    }
    // A cursor entirely outside paints nothing.
    auto other = std::make_unique<BasicDesktopFrame>(DesktopSize(8, 8));
    Fill(*other, 3);
    DesktopFrameWithCursor outside(std::move(other), cursor, DesktopVector(100, 100), DesktopRect(), false);
    EXPECT_FALSE(outside.drawn());
    EXPECT_EQ(Pixel(outside, 7, 7), 3u);

    // CopyOf returns a raw pointer that the caller must own. The copy has its own pixel buffer,
    // and a cursor without an image copies to one without an image.
    std::unique_ptr<MouseCursor> copy(MouseCursor::CopyOf(cursor));
    ASSERT_NE(copy->image(), nullptr);
    EXPECT_NE(copy->image()->data(), cursor.image()->data());
    EXPECT_EQ(copy->hotspot(), DesktopVector(4, 4));
    std::unique_ptr<MouseCursor> none(MouseCursor::CopyOf(MouseCursor()));
    EXPECT_EQ(none->image(), nullptr);
}

}  // namespace

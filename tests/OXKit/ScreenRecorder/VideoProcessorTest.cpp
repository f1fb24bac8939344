/*
 * Checks the CPU video processor by feeding it small synthetic frames and comparing the result
 * with direct libyuv calls, fixed pixel values or expected log text. Most tests configure a
 * processor with ReInitialize, pass a frame and a MergeArgs to Merge, then read the returned
 * image; two call CreateVideoBuffer directly, which needs no such setup. Merge does need it,
 * because the source size is 0x0 until then and the frame is refused. Cursor and patch tests use
 * BGRA output of the frame's own size, so no scaling or colour conversion blurs the pixels they
 * compare. Each test or case builds its own processor, so no state carries over between them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include <libyuv.h>

#include "OXKit/ScreenRecorder/screen/DesktopFrame.h"
#include "OXKit/ScreenRecorder/screen/ImageUtils.h"
#include "OXKit/ScreenRecorder/screen/MouseCursor.h"
#include "OXKit/ScreenRecorder/screen/VideoProcessorLibYUV.h"
#include "tests/support/LogCapture.h"

namespace {

constexpr int kBgra = 4;

// The generator's sequence is fixed by the C++ standard, so a seed gives the same picture on each
// run and a failure can be repeated. Noise rather than flat colour makes a shifted row or a
// different filter show up in a byte comparison. Alpha is random too, and bytes between the row's
// end and the stride are left alone.
std::shared_ptr<DesktopFrame> NoiseFrame(int w, int h, unsigned seed) {
    auto f = std::make_shared<BasicDesktopFrame>(DesktopSize(w, h));
    std::mt19937 rng(seed);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w * kBgra; ++x) f->data()[y * f->stride() + x] = static_cast<uint8_t>(rng());
    return f;
}

// The colour is written 0xAARRGGBB, which on a little-endian machine lands in memory as B, G, R,
// A: 0xffff0000 becomes 00 00 FF FF, opaque red.
void PaintAll(DesktopFrame& f, uint32_t colour) {
    for (int y = 0; y < f.size().height(); ++y)
        for (int x = 0; x < f.size().width(); ++x)
            std::memcpy(f.GetFrameDataAtPos(DesktopVector(x, y)), &colour, kBgra);
}

// Reads back in the same form PaintAll writes, so the two values compare directly. Copying through
// memcpy avoids any need for the pixel address to be aligned.
uint32_t BgraAt(const OXVideoImageBuffer& img, int x, int y) {
    uint32_t v;
    std::memcpy(&v, img.data(0) + y * img.stride(0) + x * kBgra, kBgra);
    return v;
}

// A frame over caller memory with any stride, to hand the processor rows
// shorter than the picture.
class ForeignFrame : public DesktopFrame {
public:
    // The bytes remain the caller's, so the buffer has to outlive the frame.
    ForeignFrame(DesktopSize s, int32_t stride, uint8_t* data) : DesktopFrame(s, stride, data) {}
};

// The I420 planes the same libyuv calls give when made directly.
struct DirectI420 {
    std::vector<uint8_t> y, u, v;
    // Builds the whole output as a BGRA canvas first, with the picture placed at box, and converts
    // it in a single call. Converting picture and bars together matters at odd box edges, where
    // one chroma sample covers pixels of both.
    DirectI420(const uint8_t* bgra, int stride, int w, int h, int out_w, int out_h, const DesktopRect& box) {
        // The zero fill is what becomes the bars: black converts to Y 16 and U, V 128. The cast
        // comes first so that the product is computed in size_t, not int.
        std::vector<uint8_t> canvas(static_cast<size_t>(out_w) * kBgra * out_h, 0);
        // First byte of the box's top left pixel. With a 640 wide canvas and a box starting at row
        // 60, column 0, that is 60 * 640 * 4 = 153600.
        uint8_t* at = canvas.data() + box.top() * out_w * kBgra + box.left() * kBgra;
        if (box.width() == w && box.height() == h)
            libyuv::ARGBCopy(bgra, stride, at, out_w * kBgra, w, h);
        else
            libyuv::ARGBScale(bgra, stride, w, h, at, out_w * kBgra, box.width(), box.height(), libyuv::kFilterBox);
        // Chroma is half size rounded up, so an odd last column or row still gets a sample: 333x77
        // has 167x39 chroma planes.
        const int cw = (out_w + 1) / 2, ch = (out_h + 1) / 2;
        y.resize(static_cast<size_t>(out_w) * out_h);
        u.resize(static_cast<size_t>(cw) * ch);
        v.resize(u.size());
        libyuv::ARGBToI420(canvas.data(), out_w * kBgra, y.data(), out_w, u.data(), cw, v.data(), cw, out_w, out_h);
    }
};

// Expects the image's planes packed as Y, U, V with no padding; for 333x77 that is 25641 + 2 *
// 6513 = 38667 bytes. The size is compared first, and a mismatch ends the expression before memcmp
// could read beyond the image.
bool SamePlanes(const OXVideoImageBuffer& img, const DirectI420& d) {
    const auto* raw = img.getRawBuffer();
    return img.getRawBufferSize() == d.y.size() + 2 * d.u.size() &&
           std::memcmp(raw, d.y.data(), d.y.size()) == 0 &&
           std::memcmp(raw + d.y.size(), d.u.data(), d.u.size()) == 0 &&
           std::memcmp(raw + d.y.size() + d.u.size(), d.v.data(), d.v.size()) == 0;
}

// Named storage for what Merge takes by reference. Left at its defaults it means no patches and no
// cursor.
struct MergeArgs {
    WindowMergeInfo info;
    std::unique_ptr<MouseCursor> cursor;
    DesktopVector pos;
};

}  // namespace

// The processor's letterbox, scale and conversion are the libyuv calls made
// directly, byte for byte, on both paths and for odd sizes.
TEST(VideoProcessor, BitExactAgainstLibyuvDirect) {
    struct Case {
        int sw, sh, dw, dh;
    } cases[] = {
        {1920, 1080, 1280, 720},  // same aspect: no bars, box scale
        {1280, 720, 640, 480},    // bars above and below
        {640, 480, 1280, 720},    // bars left and right, upscale
        {640, 360, 640, 360},     // direct path
        {333, 77, 333, 77},       // direct path, odd sizes
        {333, 77, 200, 100},      // odd source width
        {4097, 3, 640, 360},      // a strip
        {1, 1, 64, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh);
        VideoProcessorLibYUV p;
        ASSERT_TRUE(p.ReInitialize(OX_PIX_FMT_BGRA, OX_PIX_FMT_YUV420P, {c.sw, c.sh}, {c.dw, c.dh}));
        // The seed depends on the source size alone, so both 333x77 cases use the same noise, once
        // copied and once scaled.
        auto frame = NoiseFrame(c.sw, c.sh, static_cast<unsigned>(c.sw * 31 + c.sh));
        MergeArgs a;
        auto img = p.Merge(frame, a.info, a.cursor, a.pos);
        ASSERT_TRUE(img);
        EXPECT_EQ(img->getImageSize().width, c.dw);
        EXPECT_EQ(img->getImageSize().height, c.dh);
        DesktopRect box;
        ImageUtils::CalcScaleRectangle({c.sw, c.sh}, {c.dw, c.dh}, &box);
        // Equal sizes take the direct path, where the picture fills the output; this box also
        // sends DirectI420 down its copy branch instead of the scaler.
        if (c.sw == c.dw && c.sh == c.dh) box = DesktopRect::MakeWH(c.dw, c.dh);
        EXPECT_TRUE(SamePlanes(*img, DirectI420(frame->data(), frame->stride(), c.sw, c.sh, c.dw, c.dh, box)));
    }
}

TEST(VideoProcessor, LetterboxBarsAreVideoBlack) {
    struct Case {
        DesktopRect rect;
        int y_bar_rows_top, y_bar_rows_bottom, y_bar_cols_left, y_bar_cols_right;
    } cases[] = {
        {DesktopRect::MakeLTRB(0, 60, 640, 420), 60, 60, 0, 0},
        {DesktopRect::MakeLTRB(80, 0, 560, 480), 0, 0, 80, 80},
        {DesktopRect::MakeLTRB(0, 0, 640, 480), 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rect.to_string());
        VideoProcessorLibYUV p;
        // A white source shows where the picture went: its Y is 235.
        BasicDesktopFrame src(c.rect.size());
        PaintAll(src, 0xffffffffu);
        // The source is exactly as large as the rectangle, so it is placed without scaling and the
        // edges between bar and picture stay sharp.
        auto img = p.CreateVideoBuffer({640, 480}, c.rect, src.data(), src.stride(), OX_PIX_FMT_BGRA,
                                       OX_PIX_FMT_YUV420P);
        ASSERT_TRUE(img);
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 640; ++x) {
                // For the first rectangle, rows 0 to 59 and 420 to 479 are bars. ASSERT stops at
                // the first wrong pixel instead of reporting up to 307200 of them.
                const bool bar = y < c.y_bar_rows_top || y >= 480 - c.y_bar_rows_bottom || x < c.y_bar_cols_left ||
                                 x >= 640 - c.y_bar_cols_right;
                ASSERT_EQ(img->data(0)[y * img->stride(0) + x], bar ? 16 : 235) << x << "," << y;
            }
        for (int p2 = 1; p2 <= 2; ++p2)
            for (int y = 0; y < 240; ++y)
                for (int x = 0; x < 320; ++x) {
                    // The luma limits halved: 60 bar rows become chroma rows 0 to 29 and 210 to
                    // 239. The rectangles have even edges, so no chroma sample straddles bar and
                    // picture; keep that when adding cases.
                    const bool bar = y < c.y_bar_rows_top / 2 || y >= 240 - c.y_bar_rows_bottom / 2 ||
                                     x < c.y_bar_cols_left / 2 || x >= 320 - c.y_bar_cols_right / 2;
                    if (bar) {
                        ASSERT_EQ(img->data(p2)[y * img->stride(p2) + x], 128) << p2 << ":" << x << "," << y;
                    }
                }
    }
}

TEST(VideoProcessor, BadArgumentsGiveNoImage) {
    std::vector<uint8_t> px(64 * 64 * kBgra, 0x40);
    // Each row spoils one thing in an otherwise usable call. A 64 pixel BGRA row needs 256 bytes,
    // so a stride of 255 is one short. The last three rows have sound geometry and are refused for
    // their format pair, which the log must name.
    struct Case {
        const char* what;
        OXVideoSize size;
        DesktopRect rect;
        const uint8_t* data;
        int stride;
        OXPixelFormat src, dst;
        const char* log;
    } cases[] = {
        {"zero stride", {64, 64}, DesktopRect::MakeWH(64, 64), px.data(), 0, OX_PIX_FMT_BGRA, OX_PIX_FMT_YUV420P, "invalid param"},
        {"null data", {64, 64}, DesktopRect::MakeWH(64, 64), nullptr, 256, OX_PIX_FMT_BGRA, OX_PIX_FMT_YUV420P, "invalid param"},
        {"empty rect", {64, 64}, DesktopRect(), px.data(), 256, OX_PIX_FMT_BGRA, OX_PIX_FMT_YUV420P, "invalid param"},
        {"0x0 size", {0, 0}, DesktopRect::MakeWH(64, 64), px.data(), 256, OX_PIX_FMT_BGRA, OX_PIX_FMT_YUV420P, "invalid param"},
        {"stride shorter than a row", {64, 64}, DesktopRect::MakeWH(64, 64), px.data(), 255, OX_PIX_FMT_BGRA, OX_PIX_FMT_YUV420P, "invalid param"},
        {"rect outside the image", {32, 32}, DesktopRect::MakeLTRB(16, 16, 48, 48), px.data(), 256, OX_PIX_FMT_BGRA, OX_PIX_FMT_YUV420P, "invalid param"},
        {"BGRA to NV12", {64, 64}, DesktopRect::MakeWH(64, 64), px.data(), 256, OX_PIX_FMT_BGRA, OX_PIX_FMT_NV12, "src fmt: 28, dst fmt: 23"},
        {"NV12 to BGRA", {64, 64}, DesktopRect::MakeWH(64, 64), px.data(), 64, OX_PIX_FMT_NV12, OX_PIX_FMT_BGRA, "src fmt: 23, dst fmt: 28"},
        {"I420 to I420", {64, 64}, DesktopRect::MakeWH(64, 64), px.data(), 64, OX_PIX_FMT_YUV420P, OX_PIX_FMT_YUV420P, "src fmt: 0, dst fmt: 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh capture for each case, so a message logged by an earlier case cannot satisfy
        // this one.
        vrltest::LogCapture logs;
        VideoProcessorLibYUV p;
        EXPECT_FALSE(p.CreateVideoBuffer(c.size, c.rect, c.data, c.stride, c.src, c.dst));
        EXPECT_TRUE(logs.contains(c.log));
    }
}

TEST(VideoProcessor, MergeRefusesFramesItCannotReadSafely) {
    MergeArgs a;
    VideoProcessorLibYUV p;
    vrltest::LogCapture logs;
    // Before any Initialize the source size is 0x0.
    auto frame = NoiseFrame(64, 48, 1);
    EXPECT_FALSE(p.Merge(frame, a.info, a.cursor, a.pos));
    EXPECT_TRUE(logs.contains("src size: (0x0), frame size: (64x48)"));
    ASSERT_TRUE(p.ReInitialize(OX_PIX_FMT_BGRA, OX_PIX_FMT_YUV420P, {64, 48}, {32, 24}));
    std::shared_ptr<DesktopFrame> none;
    EXPECT_FALSE(p.Merge(none, a.info, a.cursor, a.pos));
    // Rows of 63 pixels under a 64-pixel frame, on both paths.
    std::vector<uint8_t> short_rows(63 * kBgra * 48, 0x55);
    // The stride is 252 bytes where a row needs 256. Reading the last row in full would end at 47
    // * 252 + 256 = 12100, past the 12096 bytes of the buffer.
    std::shared_ptr<DesktopFrame> shorty = std::make_shared<ForeignFrame>(DesktopSize(64, 48), 63 * kBgra, short_rows.data());
    EXPECT_FALSE(p.Merge(shorty, a.info, a.cursor, a.pos));
    // Equal sizes switch from the scaling path to the direct one, which has to refuse the same
    // frame as well.
    ASSERT_TRUE(p.ReInitialize(OX_PIX_FMT_BGRA, OX_PIX_FMT_YUV420P, {64, 48}, {64, 48}));
    EXPECT_FALSE(p.Merge(shorty, a.info, a.cursor, a.pos));
    EXPECT_FALSE(p.Initialize(OX_PIX_FMT_BGRA, OX_PIX_FMT_YUV420P, {0, 0}, {64, 48}));
    EXPECT_TRUE(logs.contains("!src_size.isZero()"));
}

TEST(VideoProcessor, ReInitializeKeepsStateForSameArguments) {
    VideoProcessorLibYUV p;
    ASSERT_TRUE(p.ReInitialize(OX_PIX_FMT_BGRA, OX_PIX_FMT_YUV420P, {1280, 720}, {640, 480}));
    // 1280x720 shrinks by half to 640x360, and the 120 rows left over are split into 60 above and
    // 60 below.
    EXPECT_EQ(p.scale_rectForTesting(), DesktopRect::MakeLTRB(0, 60, 640, 420));
    MergeArgs a;
    auto frame = NoiseFrame(1280, 720, 2);
    ASSERT_TRUE(p.Merge(frame, a.info, a.cursor, a.pos));
    // The counter reads 2 after a single Merge, so it is not a plain count of calls. What matters
    // is that repeating the same arguments below leaves it unchanged.
    EXPECT_EQ(p.stats().frame_count, 2);
    EXPECT_TRUE(p.ReInitialize(OX_PIX_FMT_BGRA, OX_PIX_FMT_YUV420P, {1280, 720}, {640, 480}));
    EXPECT_EQ(p.stats().frame_count, 2);
    // A different output size does have to replace the cached rectangle.
    EXPECT_TRUE(p.ReInitialize(OX_PIX_FMT_BGRA, OX_PIX_FMT_YUV420P, {1280, 720}, {1280, 720}));
    EXPECT_EQ(p.scale_rectForTesting(), DesktopRect::MakeWH(1280, 720));
}

// Cursor placement in BGRA output of the frame's own size, so pixels can be
// read back where they landed.
TEST(VideoProcessor, CursorLandsAtScaledPositionAndClips) {
    constexpr uint32_t kRed = 0xffff0000u, kBlue = 0xff0000ffu;
    // The expected corner is the position times dpi / 96, minus the unscaled hotspot: at 192 dpi,
    // 100 * 2 - 4 = 196 and 50 * 2 - 4 = 96. Since a left edge of -1 marks "nothing drawn", no
    // case can use -1 as a real position.
    struct Case {
        const char* what;
        int dpi;
        DesktopVector pos;
        DesktopVector expect_top_left;  // (-1,-1): nothing drawn
    } cases[] = {
        {"scale 2, hotspot 4", 192, {100, 50}, {196, 96}},
        {"scale 1", 96, {100, 50}, {96, 46}},
        {"half outside, clipped", 96, {2, 2}, {-2, -2}},
        {"outside the frame", 96, {500, 50}, {-1, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VideoProcessorLibYUV p;
        auto frame = std::make_shared<BasicDesktopFrame>(DesktopSize(400, 300));
        PaintAll(*frame, kBlue);
        frame->set_dpi(DesktopVector(c.dpi, c.dpi));
        ASSERT_TRUE(p.ReInitialize(OX_PIX_FMT_BGRA, OX_PIX_FMT_BGRA, {400, 300}, {400, 300}));
        auto* image = new BasicDesktopFrame(DesktopSize(8, 8));
        // Fully opaque, so blending yields exactly kRed and the comparison below can be exact.
        PaintAll(*image, kRed);
        MergeArgs a;
        a.cursor = std::make_unique<MouseCursor>(image, DesktopVector(4, 4));
        a.pos = c.pos;
        std::shared_ptr<DesktopFrame> in = frame;
        auto img = p.Merge(in, a.info, a.cursor, a.pos);
        ASSERT_TRUE(img);
        int red = 0;
        for (int y = 0; y < 300; ++y)
            for (int x = 0; x < 400; ++x) {
                const bool inside = c.expect_top_left.x() != -1 && x >= c.expect_top_left.x() &&
                                    x < c.expect_top_left.x() + 8 && y >= c.expect_top_left.y() &&
                                    y < c.expect_top_left.y() + 8;
                const uint32_t px = BgraAt(*img, x, y);
                red += px == kRed;
                ASSERT_EQ(px, inside ? kRed : kBlue) << x << "," << y;
            }
        // The captured frame, which the capturer may share, is untouched.
        EXPECT_EQ(*reinterpret_cast<const uint32_t*>(frame->GetFrameDataAtPos(DesktopVector(0, 0))), kBlue);
        // With its corner at (-2, -2) the 8x8 cursor loses two columns and two rows, leaving 6 * 6
        // = 36 red pixels.
        if (c.expect_top_left.x() == -2) {
            EXPECT_EQ(red, 36);
        }
    }
}

TEST(VideoProcessor, ExclusionPatchesArePastedAndBadEntriesSkipped) {
    constexpr uint32_t kGrey = 0xff808080u, kGreen = 0xff00ff00u;
    auto patch = std::make_shared<BasicDesktopFrame>(DesktopSize(20, 10));
    PaintAll(*patch, kGreen);
    auto make = [&](bool with_alpha_flags) {
        WindowMergeInfo info;
        // Entry 0 is good; 1 names no image; 2 lands past the frame; 3 reads
        // past the patch; 4 has a negative index.
        info.image_indexes = {0, 7, 0, 0, -1};
        // The lists run in parallel: position i in each describes the same patch, and
        // image_indexes[i] picks its picture from images. Entry 2 would reach 90 + 20 = 110 in a
        // 100 pixel wide frame; entry 3 asks for 40 columns of a 20 wide patch.
        info.src_rects = {DesktopRect::MakeWH(20, 10), DesktopRect::MakeWH(20, 10), DesktopRect::MakeWH(20, 10),
                          DesktopRect::MakeWH(40, 10), DesktopRect::MakeWH(20, 10)};
        info.dst_rects = {DesktopRect::MakeXYWH(5, 6, 20, 10), DesktopRect::MakeXYWH(0, 0, 20, 10),
                          DesktopRect::MakeXYWH(90, 95, 20, 10), DesktopRect::MakeXYWH(0, 50, 40, 10),
                          DesktopRect::MakeXYWH(0, 70, 20, 10)};
        info.reserved = {0, 0, 0, 0, 0};
        info.window_ids = {1, 2, 3, 4, 5};
        info.images = {patch};
        // Left out, this list has no elements against five in the others, and then not even the
        // good entry is drawn.
        if (with_alpha_flags) info.alpha_flags = {false, false, false, false, false};
        return info;
    };
    for (bool flags : {true, false}) {
        SCOPED_TRACE(flags ? "with alpha flags" : "without alpha flags");
        VideoProcessorLibYUV p;
        auto frame = std::make_shared<BasicDesktopFrame>(DesktopSize(100, 100));
        PaintAll(*frame, kGrey);
        ASSERT_TRUE(p.ReInitialize(OX_PIX_FMT_BGRA, OX_PIX_FMT_BGRA, {100, 100}, {100, 100}));
        MergeArgs a;
        a.info = make(flags);
        std::shared_ptr<DesktopFrame> in = frame;
        auto img = p.Merge(in, a.info, a.cursor, a.pos);
        ASSERT_TRUE(img);
        for (int y = 0; y < 100; ++y)
            for (int x = 0; x < 100; ++x) {
                // Entry 0 covers columns 5 to 24 and rows 6 to 15. Everything else must stay grey,
                // which also shows that a patch crossing the frame's edge is dropped whole, unlike
                // the cursor, which is clipped.
                const bool patched = flags && x >= 5 && x < 25 && y >= 6 && y < 16;
                ASSERT_EQ(BgraAt(*img, x, y), patched ? kGreen : kGrey) << x << "," << y;
            }
    }
}

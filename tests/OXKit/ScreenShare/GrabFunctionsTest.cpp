/*
 * Checks cutting a rectangle out of a 32-bit image, into memory or a file, and grabbing the screen
 * and listing windows on a private Xvfb. The GrabRegion tests need no X server: they cut a small
 * pattern whose pixels hold their own coordinates, so a misplaced cut shows in the values. The
 * GrabOnXvfb tests start from the same four coloured windows, mapped in a fixed order that decides
 * the expected listing. ffmpeg turns image files back into raw bytes wherever pixels from a file
 * are compared.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "OXKit/ScreenRecorder/screen/CaptureImageBuffer.h"
#include "OXKit/ScreenRecorder/screen/GrabFunctions.h"
#include "OXKit/ScreenRecorder/screen/ScreenCaptureImpl.h"
#include "OXKit/ScreenRecorder/screen/ScreenCaptureUtils.h"
#include "OXKit/ScreenRecorder/screen/ScreenGrabProtocol.h"
#include "OXKit/ScreenRecorder/screen/WindowListSource.h"
#include "tests/OXKit/ScreenRecorder/X11TestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestDataDir.h"

namespace {

constexpr int kW = 8;
constexpr int kH = 4;

// Each pixel says where it is: blue = x, green = y.
std::shared_ptr<OXVideoImageBuffer> PatternImage() {
    auto image = std::make_shared<CaptureImageBuffer>(OX_PIX_FMT_BGRA, kW, kH);
    auto* p = const_cast<uint8_t*>(image->getRawBuffer());
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            // Rows are packed with no padding: pixel (3, 2) starts at byte (2 * 8 + 3) * 4 = 76.
            uint8_t* px = p + (y * kW + x) * 4;
            px[0] = static_cast<uint8_t>(x);
            px[1] = static_cast<uint8_t>(y);
            px[2] = 200;
            px[3] = 255;
        }
    }
    return image;
}

// Decodes any image file to packed BGRA rows.
std::vector<uint8_t> DecodeToBgra(const std::string& in, const std::string& out) {
    // A failed decode gives an empty vector, so callers check the size before they index into it.
    if (vrltest::runCommand({"ffmpeg", "-v", "error", "-y", "-i", in, "-f", "rawvideo", "-pix_fmt", "bgra", out}) != 0)
        return {};
    return vrltest::ReadFile(out);
}

TEST(GrabRegion, RectanglesInsideTheImageOnly) {
    struct Row {
        const char* name;
        int x, y, w, h;
        bool ok;
    };
    // The limits are x + w <= 8 and y + h <= 4: x 7 with width 1 just fits, x 1 with width 8 ends
    // at 9 and is refused. In the INT_MAX row, 4 + INT_MAX doesn't fit in an int, so a check that
    // simply adds the two could wrap to a negative number and let the row through.
    const Row rows[] = {
        {"inside", 2, 1, 3, 2, true},
        {"whole image", 0, 0, kW, kH, true},
        {"touches the far corner", kW - 1, kH - 1, 1, 1, true},
        {"one column too wide", 1, 0, kW, 1, false},
        {"one row too tall", 0, 1, 1, kH, false},
        {"negative origin", -1, 0, 2, 2, false},
        {"negative height", 0, 0, 2, -2, false},
        {"zero width", 0, 0, 0, 2, false},
        {"width wraps past INT_MAX", 4, 0, INT_MAX, 1, false},
        {"origin beyond the image", kW, 0, 1, 1, false},
    };
    auto image = PatternImage();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        OXPlatformImage region = GrabRegion(image, r.x, r.y, r.w, r.h);
        ASSERT_EQ(region != nullptr, r.ok);
        if (!region) continue;
        ASSERT_EQ(region->size().width(), r.w);
        ASSERT_EQ(region->size().height(), r.h);
        for (int y = 0; y < r.h; ++y) {
            for (int x = 0; x < r.w; ++x) {
                // Steps by the region's own stride, which may differ from r.w * 4.
                const uint8_t* px = region->data() + y * region->stride() + x * 4;
                // Region pixel (0, 0) must be source pixel (r.x, r.y): for the "inside" row the
                // first one holds blue 2 and green 1.
                EXPECT_EQ(px[0], r.x + x);
                EXPECT_EQ(px[1], r.y + y);
            }
        }
    }
    EXPECT_EQ(GrabRegion(nullptr, 0, 0, 1, 1), nullptr);
    vrltest::LogCapture logs;
    EXPECT_EQ(GrabRegion(image, 0, 0, 0, 0), nullptr);
    EXPECT_TRUE(logs.contains("get pic buffer failed"));
    EXPECT_EQ(GrabRegion(std::make_shared<CaptureImageBuffer>(OX_PIX_FMT_YUV420P, kW, kH), 0, 0, 2, 2), nullptr)
        << "only 32-bit images are cut as 32-bit rows";
}

TEST(GrabRegion, FileVariantWritesTheRegionAndFollowsNoLink) {
    vrltest::TestDataDir dir;
    auto image = PatternImage();
    const std::string png = dir.file("region.png");
    ASSERT_TRUE(GrabRegion(png, image, 2, 1, 4, 2));
    const auto pixels = DecodeToBgra(png, dir.file("region.bgra"));
    // 4 by 2 pixels of 4 bytes make 32 bytes; the assertion also stops the test before it indexes
    // an empty result.
    ASSERT_EQ(pixels.size(), 4u * 2 * 4);
    // PNG is lossless, so the first pixel must still be exactly source pixel (2, 1).
    EXPECT_EQ(pixels[0], 2);
    EXPECT_EQ(pixels[1], 1);

    EXPECT_FALSE(GrabRegion(dir.file("none.png"), nullptr, 0, 0, 1, 1));
    // Columns 6 to 9 run past the last column, 7.
    EXPECT_FALSE(GrabRegion(dir.file("outside.png"), image, 6, 0, 4, 1));
    // A refused cut must not leave even an empty file behind.
    EXPECT_EQ(access(dir.file("none.png").c_str(), F_OK), -1);
    EXPECT_EQ(access(dir.file("outside.png").c_str(), F_OK), -1);

    const std::string victim = dir.file("victim.txt");
    ASSERT_TRUE(vrltest::writeFile(victim, "keep"));
    // A writer that followed the link would overwrite the text in victim.txt, so both the result
    // and the target's content are checked.
    ASSERT_EQ(symlink(victim.c_str(), dir.file("link.png").c_str()), 0);
    EXPECT_FALSE(GrabRegion(dir.file("link.png"), image, 0, 0, 2, 2));
    EXPECT_EQ(vrltest::readFile(victim), "keep");
}

// Holds the server, the platform made for its display and the client that owns the windows. They
// are built in that order because the latter two need the display, and torn down in reverse.
class GrabOnXvfb : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<vrltest::TestXServer>(1920, 1080);
        // Skipping here leaves platform_ and client_ null, and TearDown still runs, which is why
        // it tests client_ before calling Stop.
        if (!server_->started()) GTEST_SKIP() << "Xvfb is not available";
        platform_ = std::make_unique<vrltest::ScopedX11Platform>();
        client_ = std::make_unique<vrltest::XTestClient>();
        // Blocks of clearly different colours, so a shifted or swapped image shows.
        back_ = static_cast<int64_t>(client_->Window(0, 0, 1920, 1080, "204060", "Back"));
        // Each new window is mapped on top, so the stack from the front is red, blue, yellow,
        // back. The three blocks don't overlap each other, only the backdrop.
        yellow_ = static_cast<int64_t>(client_->Window(100, 80, 640, 360, "f0d020", "Yellow"));
        blue_ = static_cast<int64_t>(client_->Window(900, 500, 800, 420, "2080f0", "Blue"));
        red_ = static_cast<int64_t>(client_->Window(300, 700, 200, 200, "e03030", "Red"));
    }
    void TearDown() override {
        if (client_) client_->Stop();
        client_.reset();
        platform_.reset();
        server_.reset();
    }
    std::unique_ptr<vrltest::TestXServer> server_;
    std::unique_ptr<vrltest::ScopedX11Platform> platform_;
    std::unique_ptr<vrltest::XTestClient> client_;
    int64_t back_ = 0, yellow_ = 0, blue_ = 0, red_ = 0;
};

TEST_F(GrabOnXvfb, ScreenJpegMatchesTheRootWindow) {
    vrltest::TestDataDir dir;
    long primary = 0;
    ASSERT_TRUE(GetPrimaryScreen(primary));
    // Compared with the count after the grab instead of with zero, so a capturer that was already
    // alive doesn't fail the test.
    const int live_before = VRLScreenCaptureImpl::RefCountOf(ScreenCaptureImpl::kGrabOnce);
    // The upper-case extension checks that the format choice ignores case.
    const std::string jpg = dir.file("screen.JPG");
    ASSERT_TRUE(GrabImageToFile(jpg, false, primary));
    EXPECT_EQ(VRLScreenCaptureImpl::RefCountOf(ScreenCaptureImpl::kGrabOnce), live_before) << "the grab's capturer is gone";
    EXPECT_EQ(vrltest::readFile(jpg).substr(0, 2), std::string("\xff\xd8", 2)) << "JPEG for .JPG";

    const std::string ref = dir.file("root.png");
    ASSERT_EQ(vrltest::runCommand({"import", "-display", server_->display(), "-window", "root", ref}), 0);
    const auto got = DecodeToBgra(jpg, dir.file("got.bgra"));
    const auto want = DecodeToBgra(ref, dir.file("want.bgra"));
    // 1920 * 1080 * 4 is 8294400 bytes; equal sizes let the loop below index both buffers with one
    // offset.
    ASSERT_EQ(got.size(), 1920u * 1080 * 4);
    ASSERT_EQ(want.size(), got.size());
    // JPEG blurs colour edges and the pointer is drawn in; everything else
    // must agree closely.
    constexpr int kPixelTolerance = 24;
    double sum = 0;
    size_t far = 0;
    // Visits blue, green and red and leaves out the fourth byte. Differences of 3, 30 and 5 add 38
    // to the sum but count the pixel once as far off, because its worst channel is over 24.
    for (size_t i = 0; i < got.size(); i += 4) {
        int worst = 0;
        for (int c = 0; c < 3; ++c) {
            const int d = std::abs(static_cast<int>(got[i + c]) - static_cast<int>(want[i + c]));
            sum += d;
            worst = std::max(worst, d);
        }
        if (worst > kPixelTolerance) ++far;
    }
    const double pixels = 1920.0 * 1080.0;
    const double mean = sum / (pixels * 3);
    RecordProperty("mean_abs_error", std::to_string(mean));
    RecordProperty("pixels_off", std::to_string(far));
    EXPECT_LT(mean, 2.0);
    // 0.2 percent of 2073600 pixels allows up to 4147 of them to be far off.
    EXPECT_LT(static_cast<double>(far) / pixels, 0.002);

    const std::string png = dir.file("screen.jpeg");
    ASSERT_TRUE(ScreenGrabProtocol::GrabScreen(png, primary));
    // The first byte of a PNG signature is not text; the letters follow it.
    EXPECT_EQ(vrltest::readFile(png).substr(1, 3), "PNG") << "only jpg names JPEG";
}

TEST_F(GrabOnXvfb, UnknownWindowAndLinkedPathsAreRefused) {
    vrltest::TestDataDir dir;
    {
        vrltest::LogCapture logs;
        EXPECT_EQ(GrabImage(true, 0x7ffffff0), nullptr);
        EXPECT_TRUE(logs.contains("select target failed - window: 1"));
        EXPECT_EQ(ScreenGrabProtocol::GrabWindow(0x7ffffff0), nullptr);
    }
    long primary = 0;
    ASSERT_TRUE(GetPrimaryScreen(primary));
    const std::string victim = dir.file("victim.txt");
    ASSERT_TRUE(vrltest::writeFile(victim, "keep"));
    ASSERT_EQ(symlink(victim.c_str(), dir.file("shot.jpg").c_str()), 0);
    EXPECT_FALSE(GrabImageToFile(dir.file("shot.jpg"), false, primary));
    EXPECT_EQ(vrltest::readFile(victim), "keep");

    OXPlatformImage whole = ScreenGrabProtocol::GrabScreen(primary);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size().width(), 1920);
    // The yellow window at (100, 80): red 0xf0, green 0xd0, blue 0x20.
    const uint8_t* px = whole->data() + 200 * whole->stride() + 400 * 4;
    // The sample at (400, 200) is well inside the yellow window, which spans x 100 to 739 and y 80
    // to 439. Bytes are in BGRA order, so red is at index 2.
    EXPECT_NEAR(px[2], 0xf0, 2);
    EXPECT_NEAR(px[1], 0xd0, 2);
    EXPECT_NEAR(px[0], 0x20, 2);

    std::vector<int64_t> ids{42};
    std::vector<std::string> names{"kept"};
    ASSERT_TRUE(ScreenGrabProtocol::GetScreens(ids, names));
    ASSERT_GE(ids.size(), 2u);
    EXPECT_EQ(ids[0], 42) << "existing entries stay in front";
    // A screen's name is its id in decimal; index 1 is the first entry added after the seeded one.
    EXPECT_EQ(names[1], std::to_string(ids[1]));
}

// The shareable windows front to back (the last one mapped is in front),
// after what the caller's vectors already hold; none leaves them alone.
TEST_F(GrabOnXvfb, WindowsAreAppendedFrontToBackWithTheirTitles) {
    WindowListSource::Set(nullptr);  // the X11 list of this server
    std::vector<int64_t> ids{-7};
    std::vector<std::string> titles{"kept"};
    ASSERT_TRUE(ScreenGrabProtocol::GetWindows(ids, titles));
    // The reverse of the order in which SetUp mapped them, behind the seeded entry.
    EXPECT_EQ(ids, (std::vector<int64_t>{-7, red_, blue_, yellow_, back_}));
    EXPECT_EQ(titles, (std::vector<std::string>{"kept", "Red", "Blue", "Yellow", "Back"}));

    client_->Do("raise " + std::to_string(yellow_));
    client_->Do("destroy " + std::to_string(red_));
    // GetWindows appends, so without clearing, the first listing would still be in front.
    ids.clear();
    titles.clear();
    ASSERT_TRUE(ScreenGrabProtocol::GetWindows(ids, titles));
    EXPECT_EQ(titles, (std::vector<std::string>{"Yellow", "Blue", "Back"}));

    // With red already destroyed, this removes the last windows, so the listing has nothing to
    // add: it returns false and leaves both vectors as they were.
    for (int64_t w : {yellow_, blue_, back_}) client_->Do("destroy " + std::to_string(w));
    ids = {1};
    titles = {"one"};
    EXPECT_FALSE(ScreenGrabProtocol::GetWindows(ids, titles));
    EXPECT_EQ(ids, (std::vector<int64_t>{1}));
    EXPECT_EQ(titles, (std::vector<std::string>{"one"}));
    WindowListSource::Set(nullptr);
}

}  // namespace

/*
 * Checks the snapshot grabber in two ways: a table fixes the arithmetic for the full image and its
 * thumbnail, and a private X server with a light and a dark window gives known pixels to find
 * again in the JPEG files. The files are judged from outside, by the identify tool. A grabber goes
 * from init through grapScreen to destroy, and after destroy it refuses further work. Without a
 * display there is no grabber at all.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "OXKit/monitor/FFmpegScreenHandler.h"
#include "tests/OXKit/ScreenRecorder/X11TestSupport.h"
#include "tests/support/TestDataDir.h"

namespace {

std::string Identify(const std::string& path, const std::string& format) {
    std::string out;
    vrltest::runCommand({"identify", "-format", format, path}, &out);
    return out;
}

TEST(FFmpegSnapshotSizes, DivisorFullSizeAndThumbnail) {
    struct Row {
        int w, h;
        int full_w, full_h, thumb_w, thumb_h;
    };
    // Sizes are divided by a factor and fractions are cut off: 2880x1800 by 2.5 is 1152x720 and by
    // 8 is 360x225, while 1080x1921 by 2.5 is 432x768, not 768.4. 1921x1080 keeps its full size,
    // yet its thumbnail is still an eighth as wide.
    const Row rows[] = {
        {2880, 1800, 1152, 720, 360, 225}, {1920, 1080, 1536, 864, 240, 135}, {5120, 2880, 1024, 576, 320, 180},
        {1921, 1080, 1921, 1080, 240, 135}, {1080, 1921, 432, 768, 135, 240}, {1000, 5000, 200, 1000, 125, 625},
        {400, 300, 320, 240, 200, 150},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.w << "x" << r.h);
        int fw = 0, fh = 0, tw = 0, th = 0;
        FFmpegScreenHandler::CalcOutputSizes(r.w, r.h, fw, fh, tw, th);
        EXPECT_EQ(fw, r.full_w);
        EXPECT_EQ(fh, r.full_h);
        EXPECT_EQ(tw, r.thumb_w);
        EXPECT_EQ(th, r.thumb_h);
    }
}

TEST(FFmpegSnapshot, WritesFullAndThumbnailJpegsOfTheScreen) {
    vrltest::TestXServer server(1920, 1080);
    if (!server.started()) GTEST_SKIP() << "Xvfb is not available";
    vrltest::XTestClient client;
    client.Window(0, 0, 1920, 1080, "e0e0e0", "Light");
    client.Window(0, 0, 960, 1080, "202020", "Dark");
    vrltest::TestDataDir dir;

    auto grabber = FFmpegScreenHandler::init("", 1280, 720);
    ASSERT_TRUE(grabber);
    EXPECT_EQ(grabber->fullWidthForTesting(), 1536) << "the requested size is replaced by the source's";
    const std::string full = dir.file("full.jpg"), thumb = dir.file("thumb.jpg");
    ASSERT_TRUE(grabber->grapScreen(full, thumb));
    EXPECT_EQ(Identify(full, "%m %wx%h"), "JPEG 1536x864");
    EXPECT_EQ(Identify(thumb, "%m %wx%h"), "JPEG 240x135");
    // Full-range output keeps the dark half dark and the light half light.
    const int dark = std::stoi(Identify(full + "[1x1+300+400]", "%[fx:int(255*r)]"));
    const int light = std::stoi(Identify(full + "[1x1+1200+400]", "%[fx:int(255*r)]"));
    // The picture is 1.25 times smaller than the screen, so 300,400 comes from 375,500 in the dark
    // window and 1200,400 from x 1500, outside it. Values squeezed into 16 to 235 but read as full
    // range would give about 43 and 208, beyond the margin of 6.
    EXPECT_NEAR(dark, 0x20, 6);
    EXPECT_NEAR(light, 0xe0, 6);

    // A link at the path is replaced by nothing and leads nowhere.
    const std::string victim = dir.file("victim.txt");
    ASSERT_TRUE(vrltest::writeFile(victim, "keep"));
    ASSERT_EQ(symlink(victim.c_str(), dir.file("link.jpg").c_str()), 0);
    EXPECT_FALSE(grabber->grapScreen(dir.file("link.jpg"), dir.file("t2.jpg")));
    EXPECT_EQ(vrltest::readFile(victim), "keep");
    EXPECT_EQ(access(dir.file("t2.jpg").c_str(), F_OK), -1) << "no thumbnail after a failed full-size file";

    grabber->destroy();
    EXPECT_FALSE(grabber->grapScreen(full, thumb)) << "a released grabber stays released";
    EXPECT_FALSE(grabber->SelectScreen(0));
}

TEST(FFmpegSnapshot, NoDisplayNoGrabber) {
    const char* saved = std::getenv("DISPLAY");
    // Copied because the pointer from getenv may not survive unsetenv. The check below is an
    // EXPECT, so the restore runs even when it fails.
    const std::string keep = saved ? saved : "";
    unsetenv("DISPLAY");
    EXPECT_FALSE(FFmpegScreenHandler::init("", 640, 360));
    if (saved) setenv("DISPLAY", keep.c_str(), 1);
}

}  // namespace

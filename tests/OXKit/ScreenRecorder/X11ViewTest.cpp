/*
 * Checks how GetViewSize and both forms of GrabView treat a window that a child X client maps on a
 * private Xvfb: first while it is mapped, then after the client has destroyed it. The view handle
 * is just the X window id carried in a pointer, so it must not be dereferenced.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "OXKit/ScreenRecorder/screen/ViewUtils.h"
#include "tests/OXKit/ScreenRecorder/X11TestSupport.h"

namespace {

void* ViewOf(unsigned long window) { return reinterpret_cast<void*>(static_cast<uintptr_t>(window)); }

// A window's snapshot is its own pixels, whatever covers it; a window that
// is gone or hidden gives none.
TEST(X11ViewSnapshot, WindowPixelsAndItsSize) {
    vrltest::TestXServer server(800, 600);
    if (!server.started()) GTEST_SKIP() << "Xvfb is not available";
    vrltest::XTestClient client;
    const unsigned long view = client.Window(20, 30, 300, 150, "2040c0", "view");
    client.Do("rect " + std::to_string(view) + " 0 0 10 10 ffffff");
    client.Window(100, 60, 100, 100, "ff0000", "cover");

    OXVideoSize size{0, 0};
    ASSERT_TRUE(GetViewSize(ViewOf(view), size));
    EXPECT_EQ(size.width, 300);
    EXPECT_EQ(size.height, 150);

    auto frame = GrabView(ViewOf(view));
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->size(), DesktopSize(300, 150));
    auto pixel = [&](int x, int y) {
        uint32_t p = 0;
        std::memcpy(&p, frame->GetFrameDataAtPos(DesktopVector(x, y)), 4);
        // Drops the fourth byte, so only red, green and blue are compared.
        return p & 0xFFFFFFu;
    };
    // (5, 5) lies in the 10x10 white corner, (299, 149) is the last background pixel.
    EXPECT_EQ(pixel(5, 5), 0xFFFFFFu);
    EXPECT_EQ(pixel(299, 149), 0x2040C0u);

    OXVideoSize dst{640, 360};
    std::shared_ptr<OXVideoImageBuffer> out;
    ASSERT_TRUE(GrabView(ViewOf(view), dst, out));
    EXPECT_EQ(out->getImageSize().width, 640);

    client.Do("destroy " + std::to_string(view));
    EXPECT_FALSE(GrabView(ViewOf(view)));
    // out still holds the earlier frame, so the failing grab has to clear it.
    EXPECT_FALSE(GrabView(ViewOf(view), dst, out));
    EXPECT_FALSE(out);
    EXPECT_FALSE(GetViewSize(ViewOf(view), size));
    client.Stop();
}

}  // namespace

/*
 * Checks the display layout, the screen helpers and the parsing of capture sources against a fake
 * desktop platform. Each case builds screens and windows, installs them through a scope object and
 * compares rectangles, ids and log lines. Layout is read either afresh with GetCurrent or from a
 * cached copy with Get, so a case that alters the fake midway must announce the change before it
 * looks at cached results.
 */
#include <gtest/gtest.h>

#include "OXKit/ScreenRecorder/screen/DesktopConfiguration.h"
#include "OXKit/ScreenRecorder/screen/ScreenCaptureUtils.h"
#include "OXKit/ScreenRecorder/screen/ScreenSource.h"
#include "VRLKit/DeviceUtil/SystemMonitor.h"
#include "tests/OXKit/ScreenRecorder/FakeDesktopPlatform.h"
#include "tests/support/LogCapture.h"

namespace {

using vrltest::FakeDesktopPlatform;

// A 1440x900 scale-2 primary (id 1, built in) and a 1920x1080 secondary
// (id 2) to its right, bottom-aligned, at `second_scale`.
std::shared_ptr<FakeDesktopPlatform> RetinaPlusExternal(float second_scale) {
    auto p = std::make_shared<FakeDesktopPlatform>();
    p->screens.push_back(FakeDesktopPlatform::Screen(1, 0, 0, 1440, 900, 900, 2.0f));
    p->screens.back().builtin = true;
    // The platform's y is the bottom edge, counted upwards from the primary's bottom, while the
    // expected rectangles count down from its top. Here the top is 900 - (0 + 1080) = -180.
    PlatformScreen s;
    s.id = 2;
    s.x = 1440;
    s.y = 0;  // bottom-aligned with the primary
    s.width = 1920;
    s.height = 1080;
    s.visible_x = s.x;
    s.visible_width = s.width;
    s.visible_height = s.height;
    s.scale = second_scale;
    p->screens.push_back(s);
    p->main_id = 1;
    p->builtin_id = 1;
    return p;
}

TEST(DesktopConfiguration, DisplaysAndDesktopBounds) {
    struct Case {
        const char* name;
        float second_scale;
        // Pixel bounds are the plain bounds times the display's own scale: at scale 2, 1440
        // becomes 2880 and -180 becomes -360. The desktop is then the union of both displays, from
        // x 0 to 3360 and from y -180 to 900.
        DesktopRect second_bounds, second_pixels, desktop, desktop_pixels;
    };
    const Case cases[] = {
        // h = (int)(0.5 x 1800) = 900; scale 1 does not widen a scale-2 desktop.
        {"external at scale 1", 1.0f, {1440, -180, 3360, 900}, {1440, -180, 3360, 900}, {0, 0, 1440, 900},
         {0, 0, 2880, 1800}},
        {"external at scale 2", 2.0f, {1440, -180, 3360, 900}, {2880, -360, 6720, 1800}, {0, -180, 3360, 900},
         {0, -360, 6720, 1800}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = RetinaPlusExternal(c.second_scale);
        vrltest::ScopedFakePlatform scope(p);
        const DesktopConfiguration config = DesktopConfiguration::GetCurrent();
        ASSERT_EQ(config.displays.size(), 2u);
        EXPECT_EQ(config.displays[0].bounds, DesktopRect(0, 0, 1440, 900));
        EXPECT_EQ(config.displays[0].pixel_bounds, DesktopRect(0, 0, 2880, 1800));
        // The desktop's scale stays 2 even when the external display runs at 1.
        EXPECT_FLOAT_EQ(config.dip_to_pixel_scale, 2.0f);
        EXPECT_EQ(config.displays[1].bounds, c.second_bounds);
        EXPECT_EQ(config.displays[1].pixel_bounds, c.second_pixels);
        EXPECT_EQ(config.bounds, c.desktop);
        EXPECT_EQ(config.pixel_bounds, c.desktop_pixels);
        // The built-in display is found by its flag whatever id is asked.
        const DisplayConfiguration* builtin = config.FindDisplayConfigurationById(1);
        ASSERT_NE(builtin, nullptr);
        EXPECT_TRUE(builtin->is_builtin);
        EXPECT_EQ(config.FindDisplayConfigurationById(77), nullptr);
    }
}

TEST(DesktopConfiguration, DisplayAboveThePrimaryIsLoggedAndNoScreensGiveAnEmptyOne) {
    auto p = vrltest::OneScreen();
    p->screens.push_back(FakeDesktopPlatform::Screen(2, 0, -1080, 1920, 1080, 1080));
    vrltest::ScopedFakePlatform scope(p);
    vrltest::LogCapture log;
    const DesktopConfiguration config = DesktopConfiguration::GetCurrent();
    ASSERT_EQ(config.displays.size(), 2u);
    EXPECT_EQ(config.displays[1].bounds, DesktopRect(0, -1080, 1920, 0));
    // The odd position is only reported: the display above is still listed with its negative top.
    EXPECT_TRUE(log.contains("bounds.top() == 0"));

    // GetCurrent asks the platform again, so this takes effect without a notice. The result has no
    // displays and empty bounds, but a scale of 1 rather than 0.
    p->screens_available = false;
    const DesktopConfiguration none = DesktopConfiguration::GetCurrent();
    EXPECT_TRUE(none.displays.empty());
    EXPECT_EQ(none.bounds, DesktopRect());
    EXPECT_FLOAT_EQ(none.dip_to_pixel_scale, 1.0f);
    EXPECT_TRUE(log.contains("cannot get screens"));
}

// The system monitor's display notice refreshes the cached copy; its other
// notices leave it.
TEST(DesktopConfigurationMonitor, DisplayNoticeRefreshesTheCache) {
    auto p = vrltest::OneScreen();
    vrltest::ScopedFakePlatform scope(p);
    const std::shared_ptr<SystemMonitor> system = SystemMonitor::getInstance();
    ASSERT_TRUE(system);

    // This is a copy by value, so a refresh of the cache cannot alter what the later comparisons
    // use.
    const DesktopConfiguration before = DesktopConfiguration::Get();
    {
        // The block ends the lock before the notices are sent, since a refresh that locked this
        // mutex on the same thread would block for good.
        std::lock_guard<std::mutex> l(p->mutex);
        p->screens[0].width = 1280;
        p->screens[0].height = 720;
    }
    // The screen has already shrunk at this point, so equality shows that Get does not look at the
    // platform by itself.
    for (SystemMonitor::DeviceType other : {SystemMonitor::audio, SystemMonitor::video}) {
        system->NotifyDevicesChanged(other);
        EXPECT_TRUE(before.Equals(DesktopConfiguration::Get())) << "device type " << other;
    }
    // The refresh must be complete when this call returns, because the next line reads the cache
    // at once.
    system->NotifyDevicesChanged(SystemMonitor::display);
    const DesktopConfiguration after = DesktopConfiguration::Get();
    EXPECT_FALSE(before.Equals(after));
    EXPECT_EQ(after.pixel_bounds, DesktopRect(0, 0, 1280, 720));
}

TEST(ScreenCaptureUtils, ScreensRectsAndRegions) {
    auto p = RetinaPlusExternal(2.0f);
    vrltest::ScopedFakePlatform scope(p);
    EXPECT_FALSE(GetScreenList(nullptr));
    // The list starts with one entry, and the expected size of 3 shows that screens are appended
    // without clearing it.
    std::vector<Source> list{{99, "kept"}};
    ASSERT_TRUE(GetScreenList(&list));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1].title, "1");
    EXPECT_EQ(list[2].title, "2");

    long id = 0;
    ASSERT_TRUE(GetPrimaryScreen(id));
    EXPECT_EQ(id, 1);
    // The id is passed by reference and may be rewritten. -1 stands for the whole desktop and is
    // left alone, while the unknown 42 below is replaced by the primary's id 1 and yields the
    // primary's rectangle.
    long whole = -1;
    EXPECT_EQ(GetScreenRect(whole), DesktopRect(0, -360, 6720, 1800));
    EXPECT_EQ(whole, -1);
    vrltest::LogCapture log;
    long unplugged = 42;
    EXPECT_EQ(GetScreenRect(unplugged), DesktopRect(0, 0, 2880, 1800));
    EXPECT_EQ(unplugged, 1);
    EXPECT_TRUE(log.contains("change screen id from 42 to 1"));
    EXPECT_TRUE(IsScreenValid(-1));
    EXPECT_TRUE(IsScreenValid(2));
    EXPECT_FALSE(IsScreenValid(42));

    long screen = 0;
    // Regions are in pixels, where the displays meet at x = 2880. The span 3000 to 3100 lies
    // wholly on the second, while 2800 to 2900 lies across the seam and is refused.
    EXPECT_TRUE(GetScreenFromRegion(DesktopRect(3000, 0, 3100, 100), screen));
    EXPECT_EQ(screen, 2);
    EXPECT_FALSE(GetScreenFromRegion(DesktopRect(2800, 0, 2900, 100), screen));  // crosses two
    EXPECT_DOUBLE_EQ(GetSystemDPIScale(), 2.0);
    EXPECT_FALSE(IsEnableRenderMode());
}

TEST(ScreenCaptureUtils, PrimaryMissingAndLowScale) {
    auto p = vrltest::OneScreen();
    p->screens[0].scale = 0.5f;
    // No screen has id 7, so the lookup fails and must leave the caller's 123 untouched.
    p->main_id = 7;
    vrltest::ScopedFakePlatform scope(p);
    vrltest::LogCapture log;
    long id = 123;
    EXPECT_FALSE(GetPrimaryScreen(id));
    EXPECT_EQ(id, 123);
    EXPECT_TRUE(log.contains("GetPrimaryScreen failed - primary screen id: 7"));
    // The only screen has scale 0.5, yet the reported scale is 1.0.
    EXPECT_DOUBLE_EQ(GetSystemDPIScale(), 1.0);
}

TEST(ScreenSource, TextGrammar) {
    auto p = vrltest::OneScreen();
    // Two titles deliberately collide with the keyword "window", to show when the text is a
    // keyword and when it is a title.
    p->windows[0x500] = PlatformWindow{true, "Editor", DesktopRect(10, 10, 410, 310)};
    p->windows[0x600] = PlatformWindow{true, "window", DesktopRect(0, 0, 100, 100)};
    p->windows[0x700] = PlatformWindow{true, "window!", DesktopRect(0, 0, 50, 50)};
    vrltest::ScopedFakePlatform scope(p);
    struct Case {
        const char* text;
        bool ok;
        unsigned mode;
        long window;
        DesktopRect region;
    };
    // A region takes a space or a colon before its four edges, and inverted, absent or overflowing
    // numbers are refused. "window Editor" looks up the title after the keyword, whereas "window"
    // alone, "window!" and "Editor" are themselves taken as titles.
    const Case cases[] = {
        {"", true, ScreenSource::kDesktop, 0, {}},
        {"desktop and more", true, ScreenSource::kDesktop, 0, {}},
        {"region 0,0,100,100", true, ScreenSource::kRegion, 0, {0, 0, 100, 100}},
        {"region:10,20,810,620", true, ScreenSource::kRegion, 0, {10, 20, 810, 620}},
        {"region 100,100,0,0", false, 0, 0, {}},
        {"region", false, 0, 0, {}},
        {"region 99999999999,0,1,1", false, 0, 0, {}},
        {"region 0,0,4000,100", false, 0, 0, {}},  // on no display
        {"window Editor", true, ScreenSource::kWindow, 0x500, {}},
        {"window", true, ScreenSource::kWindow, 0x600, {}},
        {"window!", true, ScreenSource::kWindow, 0x700, {}},
        {"Editor", true, ScreenSource::kWindow, 0x500, {}},
        {"window Nobody", false, 0, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ScreenSource s;
        EXPECT_EQ(s.Initialize(std::string(c.text)), c.ok);
        // The mode and window given for refused texts are only fillers and are not compared.
        if (!c.ok) continue;
        EXPECT_EQ(s.mode_, c.mode);
        EXPECT_EQ(s.window_id_, c.window);
        if (c.mode == ScreenSource::kRegion) {
            EXPECT_EQ(s.region_rect_, c.region);
            // The original width comes from the region itself, for example 810 - 10 = 800.
            EXPECT_EQ(s.origin_width_, c.region.width());
        }
        if (c.mode == ScreenSource::kDesktop) {
            EXPECT_EQ(s.screen_id_, 1);
        }
    }
}

TEST(ScreenSource, WindowsAndRects) {
    auto p = vrltest::OneScreen();
    p->screens.push_back(FakeDesktopPlatform::Screen(2, 1920, 0, 1280, 1024, 1080));
    p->windows[1] = PlatformWindow{false, "", DesktopRect()};
    // The window runs from x 1800 to 2000 and so crosses the border between the displays at 1920.
    p->windows[2] = PlatformWindow{true, "Straddling", DesktopRect(1800, 0, 2000, 100)};
    vrltest::ScopedFakePlatform scope(p);

    ScreenSource s;
    ASSERT_TRUE(s.InitializeFromScreen(1));
    vrltest::LogCapture log;
    EXPECT_FALSE(s.InitializeFromWindow(1));  // off screen, untitled, no bounds
    // A refused window leaves the source as it was, still set to the desktop from the call before.
    EXPECT_EQ(s.mode_, ScreenSource::kDesktop);
    EXPECT_TRUE(log.contains("invalid window - this:"));

    ASSERT_TRUE(s.InitializeFromWindow(2));
    // A window on two displays belongs to neither, so the id is -1 and the screen rectangle covers
    // the whole desktop, 1920 + 1280 = 3200 wide.
    EXPECT_EQ(s.screen_id_, -1);
    EXPECT_EQ(s.screen_rect_, DesktopRect(0, 0, 3200, 1080));
    EXPECT_EQ(s.origin_width_, 200);

    ScreenSource region;
    ASSERT_TRUE(region.Initialize(DesktopRect(2000, 10, 2100, 110)));
    EXPECT_EQ(region.screen_id_, 2);
    // The second display shrinks: the region falls back to the display.
    {
        std::lock_guard<std::mutex> l(p->mutex);
        // The display now ends at 1920 + 50 = 1970, left of the region's start at 2000.
        p->screens[1].width = 50;
    }
    scope.Reconfigure();
    DesktopRect rect;
    bool changed = false;
    // GetRect also updates the source: it reports the change and sets the original width to that
    // of the display, 1970 - 1920 = 50.
    ASSERT_TRUE(region.GetRect(rect, changed));
    EXPECT_TRUE(changed);
    EXPECT_EQ(rect, DesktopRect(1920, 0, 1970, 1024));
    EXPECT_EQ(region.origin_width_, 50);

    ScreenSource def;
    const std::string text = def.to_string();
    // The search begins at the first comma, so whatever to_string prints before it is not checked.
    EXPECT_NE(text.find(", type: desktop, screen id: 0, rect: (0,0)-(0,0), origin size: (width: 0, height: 0), "
                        "target size: (width: 0, height: 0), fps: 0, ts: 0"),
              std::string::npos)
        << text;
}

}  // namespace

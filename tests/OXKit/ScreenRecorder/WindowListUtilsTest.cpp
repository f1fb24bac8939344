/*
 * Tests the window and application queries against a scripted window list and a fake display
 * layout. Tables cover which windows are listed and how untitled ones are grouped; the other cases
 * cover lookup by title, the per-id getters with their fallbacks, scale and margin arithmetic,
 * rectangle copying and application queries. A test installs its fakes first and then fills or
 * changes the list source, and later queries see the new content.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "OXKit/ScreenRecorder/screen/WindowListUtils.h"
#include "tests/OXKit/ScreenRecorder/FakeDesktopPlatform.h"
#include "tests/OXKit/ScreenRecorder/FakeWindowListSource.h"

namespace {

using vrltest::FakeWindowListSource;

// One 1440x900 display at the origin.
std::shared_ptr<vrltest::FakeDesktopPlatform> OneDisplay() {
    auto p = std::make_shared<vrltest::FakeDesktopPlatform>();
    p->screens.push_back(vrltest::FakeDesktopPlatform::Screen(1, 0, 0, 1440, 900, 900));
    return p;
}

// Lists with both filters on and keeps only id and title, so that a table row can be compared in
// one step; a failed listing is reported here.
std::vector<std::pair<long, std::string>> Listed() {
    std::vector<Source> list;
    EXPECT_TRUE(GetWindowList(&list, true, true));
    std::vector<std::pair<long, std::string>> out;
    for (const auto& s : list) out.emplace_back(s.id, s.title);
    return out;
}

// An application's untitled window stands in for it under its name until
// a titled window of it is listed, which takes the stand-in's place.
TEST(WindowListUtils, GroupingTable) {
    vrltest::ScopedFakePlatform platform(OneDisplay());
    vrltest::ScopedWindowList list;
    struct Case {
        const char* name;
        std::vector<WindowDescription> windows;
        std::vector<std::pair<long, std::string>> expected;
    } cases[] = {
        {"two untitled before a titled one: only the titled",
         {FakeWindowListSource::Window(1, 10, "", "Editor"), FakeWindowListSource::Window(2, 10, "", "Editor"),
          FakeWindowListSource::Window(3, 10, "notes.txt", "Editor")},
         {{3, "notes.txt"}}},
        {"titled first: the untitled one still gets one stand-in",
         {FakeWindowListSource::Window(1, 10, "notes.txt", "Editor"), FakeWindowListSource::Window(2, 10, "", "Editor"),
          FakeWindowListSource::Window(3, 10, "", "Editor")},
         {{1, "notes.txt"}, {2, "Editor"}}},
        {"after a replaced stand-in no new one is made",
         {FakeWindowListSource::Window(1, 10, "", "Editor"), FakeWindowListSource::Window(2, 10, "a", "Editor"),
          FakeWindowListSource::Window(3, 10, "", "Editor")},
         {{2, "a"}}},
        {"stand-ins of two applications keep their order when one is replaced",
         {FakeWindowListSource::Window(1, 10, "", "Editor"), FakeWindowListSource::Window(2, 20, "", "Player"),
          FakeWindowListSource::Window(3, 10, "doc", "Editor"), FakeWindowListSource::Window(4, 20, "", "Player")},
         {{2, "Player"}, {3, "doc"}}},
        {"untitled without an owner name, and id 0, are left out",
         {FakeWindowListSource::Window(1, 10, "", ""), FakeWindowListSource::Window(0, 11, "zero", "X"),
          FakeWindowListSource::Window(2, 12, "kept", "Y")},
         {{2, "kept"}}},
    };
    for (const Case& c : cases) {
        list.source->windows = c.windows;
        EXPECT_EQ(Listed(), c.expected) << c.name;
    }
}

// The visibility and layer filters; a window without a name is held to
// the visibility test whatever the flags.
TEST(WindowListUtils, FilterTable) {
    vrltest::ScopedFakePlatform platform(OneDisplay());
    vrltest::ScopedWindowList list;
    const DesktopRect full = DesktopRect::MakeWH(1440, 900);
    // One row short of the display. An off-screen window passes the visibility test only if it
    // covers the full display, so window 3 is listed and window 4 is not.
    const DesktopRect off_by_one = DesktopRect::MakeWH(1440, 899);
    // The id doubles as the pid, which makes each window its own application and keeps grouping
    // out of these results.
    auto w = [](uint32_t id, const std::string& title, DesktopRect b, bool on_screen, int layer = 0) {
        auto d = FakeWindowListSource::Window(id, static_cast<int>(id), title, "app", b, on_screen);
        d.layer = layer;
        return d;
    };
    WindowDescription no_layer = w(7, "no layer", full, true);
    // On screen and full size, yet expected in none of the rows: a window without layer
    // information is dropped even with both filters off.
    no_layer.has_layer = false;
    list.source->windows = {w(1, "on", DesktopRect::MakeXYWH(5, 5, 50, 50), true),
                            w(2, "off", DesktopRect::MakeXYWH(5, 5, 50, 50), false),
                            w(3, "off full", full, false),
                            w(4, "off by one", off_by_one, false),
                            w(5, "", off_by_one, false),
                            w(6, "panel", full, true, 20),
                            no_layer};
    // Window 5 is missing from each row, as it has no name and fails the visibility test. Window
    // 6, on layer 20, shows up only where the layer filter is off.
    struct Case {
        bool visible_only, layer0_only;
        std::vector<uint32_t> ids;
    } cases[] = {
        {true, true, {1, 3}},
        {true, false, {1, 3, 6}},
        {false, true, {1, 2, 3, 4}},
        {false, false, {1, 2, 3, 4, 6}},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> seen;
        EXPECT_TRUE(GetWindowList(
            [&](const WindowDescription& d) {
                seen.push_back(d.id);
                return true;
            },
            c.visible_only, c.layer0_only));
        EXPECT_EQ(seen, c.ids) << c.visible_only << c.layer0_only;
    }
    // The visitor stops the walk; no visitor or no list is a failure.
    int calls = 0;
    // Returns true for the first window and false for the second, so the walk ends after two
    // calls. Stopping early still counts as success.
    EXPECT_TRUE(GetWindowList([&](const WindowDescription&) { return ++calls < 2; }, false, false));
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(GetWindowList(WindowVisitor(), true, true));
    // From here on the system gives no list, so even "on", a title that exists, cannot be found.
    list.source->list_available = false;
    EXPECT_FALSE(GetWindowList([](const WindowDescription&) { return true; }, true, true));
    std::vector<long> ids;
    EXPECT_FALSE(FindWindow("on", ids));
    EXPECT_FALSE(GetWindowList(static_cast<std::vector<Source>*>(nullptr), true, true));
}

TEST(WindowListUtils, FindWindowAppendsEveryExactMatchInOrder) {
    vrltest::ScopedFakePlatform platform(OneDisplay());
    vrltest::ScopedWindowList list;
    list.source->windows = {FakeWindowListSource::Window(5, 1, "Report", "A"),
                            FakeWindowListSource::Window(6, 2, "report", "B"),
                            FakeWindowListSource::Window(7, 3, "Report", "C")};
    // The 99 shows that matches are appended to what the caller already has.
    std::vector<long> ids{99};
    EXPECT_TRUE(FindWindow("Report", ids));
    EXPECT_EQ(ids, (std::vector<long>{99, 5, 7}));
    std::vector<long> none;
    // Titles must match in full and in case: "Repo" is only a prefix of "Report", and window 6
    // above was skipped for its small r.
    EXPECT_FALSE(FindWindow("Repo", none));
    EXPECT_TRUE(none.empty());
}

TEST(WindowListUtils, PerIdGettersAndTheirDefaults) {
    vrltest::ScopedFakePlatform platform(OneDisplay());
    vrltest::ScopedWindowList list;
    // As large as the display but shifted by 100 points each way, so it does not count as full
    // screen below.
    auto hidpi = FakeWindowListSource::Window(1, 42, "Doc", "Writer", DesktopRect::MakeXYWH(100, 100, 1440, 900));
    hidpi.layer = 3;
    // Window 2 is known to the system but has no title, owner or area and is off screen, which
    // makes it the case where a valid id still yields nothing useful.
    list.source->windows = {hidpi, FakeWindowListSource::Window(2, 43, "", "", DesktopRect(), false)};
    const DesktopConfiguration config = DesktopConfiguration::Get();

    EXPECT_TRUE(IsWindowValid(1));
    EXPECT_EQ(GetWindowTitle(1), "Doc");
    EXPECT_EQ(GetWindowOwnerName(1), "Writer");
    EXPECT_EQ(GetWindowOwnerPid(1), 42);
    EXPECT_EQ(GetWindowLayer(1), 3);
    EXPECT_EQ(GetWindowBounds(1), DesktopRect::MakeXYWH(100, 100, 1440, 900));
    EXPECT_TRUE(IsWindowOnScreen(1));
    EXPECT_FALSE(IsWindowFullScreen(config, 1));

    // An id the window system does not describe.
    EXPECT_FALSE(IsWindowValid(77));
    // -1 keeps an unknown window apart from one on the ordinary layer 0.
    EXPECT_EQ(GetWindowLayer(77), -1);
    EXPECT_EQ(GetWindowOwnerPid(77), 0);
    EXPECT_EQ(GetWindowTitle(77), "");
    EXPECT_TRUE(GetWindowBounds(77).is_empty());
    EXPECT_EQ(GetWindowScaleFactor(77, DesktopSize(2880, 1800)), 1.0f);
    EXPECT_TRUE(GetExcludedWindowPixelBounds(77, 2.0f).is_empty());
    EXPECT_FALSE(GetWindowRef(77, [](const WindowDescription&) {}));
    // A known id fails as well when there is no callback to receive the description.
    EXPECT_FALSE(GetWindowRef(1, nullptr));

    // Pixels per point, only when both sides agree.
    EXPECT_EQ(GetWindowScaleFactor(1, DesktopSize(2880, 1800)), 2.0f);
    EXPECT_EQ(GetWindowScaleFactor(1, DesktopSize(2880, 1799)), 1.0f);
    EXPECT_EQ(GetWindowScaleFactor(1, DesktopSize(0, 1800)), 1.0f);
    EXPECT_EQ(GetWindowScaleFactor(2, DesktopSize(10, 10)), 1.0f);  // empty bounds

    // Worth selecting: on screen, or titled, or with an area.
    EXPECT_TRUE(CheckWindow(1));
    EXPECT_FALSE(CheckWindow(2));
    EXPECT_FALSE(CheckWindow(0));
    EXPECT_FALSE(CheckWindow(77));
}

TEST(WindowListUtils, ExcludedWindowPixelBounds) {
    vrltest::ScopedFakePlatform platform(OneDisplay());
    vrltest::ScopedWindowList list;
    list.source->windows = {FakeWindowListSource::Window(1, 1, "a", "A", DesktopRect::MakeXYWH(100, 100, 200, 100)),
                            FakeWindowListSource::Window(2, 2, "b", "B", DesktopRect::MakeXYWH(500, 50, 10, 10))};
    // Each side grows by 40 points before scaling. At scale 2 the left edge is (100 - 40) * 2 =
    // 120 and the right edge (300 + 40) * 2 = 680; at scale 1 they are 60 and 340.
    EXPECT_EQ(GetExcludedWindowPixelBounds(1, 2.0f), DesktopRect::MakeLTRB(120, 120, 680, 480));
    EXPECT_EQ(GetExcludedWindowPixelBounds(1, 1.0f), DesktopRect::MakeLTRB(60, 60, 340, 240));
    // The union of both grown rectangles: window 1 gives 60, 60, 340, 240 and window 2 gives 460,
    // 10, 550, 100. The unknown id 77 adds nothing, rather than pulling the union to the origin.
    EXPECT_EQ(GetExcludedWindowPixelBounds(std::vector<uint32_t>{1, 2, 77}, 1.0f),
              DesktopRect::MakeLTRB(60, 10, 550, 240));
    EXPECT_TRUE(GetExcludedWindowPixelBounds(std::vector<uint32_t>{}, 1.0f).is_empty());
    // Rounds outwards: the near edge 0.5 * 1.5 = 0.75 goes down to 0, the far edge 1.5 * 1.5 =
    // 2.25 goes up to 3, so partly covered pixels are included.
    EXPECT_EQ(ScaleAndRoundRect(0.5, 0.5, 1.0, 1.0, 1.5f), DesktopRect::MakeLTRB(0, 0, 3, 3));
}

TEST(WindowListUtils, ScaleAtPositionFollowsTheDisplay) {
    auto p = OneDisplay();
    // The second display begins where the first ends, at x = 1440, and has scale 2. It is added
    // before the configuration is read, which has to see both.
    p->screens.push_back(vrltest::FakeDesktopPlatform::Screen(2, 1440, 0, 1280, 800, 900, 2.0f));
    vrltest::ScopedFakePlatform platform(p);
    const DesktopConfiguration config = DesktopConfiguration::Get();
    EXPECT_EQ(GetScaleFactorAtPosition(config, DesktopVector(10, 10)), 1.0f);
    EXPECT_EQ(GetScaleFactorAtPosition(config, DesktopVector(1500, 10)), 2.0f);
    // A position on no display gets scale 1.
    EXPECT_EQ(GetScaleFactorAtPosition(config, DesktopVector(-5, -5)), 1.0f);
}

TEST(WindowListUtils, CopyRectMovesOnlyTheRectangle) {
    // Eight padding bytes follow each row of 32, so a copy that took the row width for the stride
    // would land in the wrong place.
    constexpr int kW = 8, kH = 6, kBpp = 4, kStride = kW * kBpp + 8;
    std::vector<uint8_t> src(kStride * kH, 0xAB), dst(kStride * kH, 0);
    CopyRect(src.data(), kStride, dst.data(), kStride, kBpp, DesktopRect::MakeLTRB(2, 1, 5, 4));
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            // Right and bottom are exclusive: columns 2 to 4 and rows 1 to 3 are copied, nine
            // pixels in all.
            const bool inside = x >= 2 && x < 5 && y >= 1 && y < 4;
            EXPECT_EQ(dst[y * kStride + x * kBpp], inside ? 0xAB : 0) << x << "," << y;
        }
    CopyRect(nullptr, kStride, dst.data(), kStride, kBpp, DesktopRect::MakeWH(2, 2));  // nothing happens
}

TEST(WindowListUtils, Applications) {
    vrltest::ScopedWindowList list;
    // Marker values: with no frontmost application the call fails and leaves both outputs alone.
    int pid = -5;
    std::string id = "unchanged";
    EXPECT_FALSE(GetFrontmostAppInfo(pid, id));
    EXPECT_EQ(pid, -5);
    EXPECT_EQ(id, "unchanged");
    EXPECT_EQ(GetFrontmostAppPid(), 0);

    list.source->has_front = true;
    list.source->front = {321, ""};
    // This failure does write its outputs: the pid becomes 321 and the identifier is emptied. A
    // caller cannot take false to mean that nothing changed.
    EXPECT_FALSE(GetFrontmostAppInfo(pid, id));  // no identifier
    EXPECT_EQ(pid, 321);
    EXPECT_EQ(id, "");
    list.source->front = {321, "Writer"};
    EXPECT_TRUE(GetFrontmostAppInfo(pid, id));
    EXPECT_EQ(GetFrontmostAppName(), "Writer");

    // Entries with pid 0 or an empty name are skipped whole. Both vectors therefore grow in step
    // after their old content, and equal indices keep describing the same application.
    list.source->running = {{1, "A"}, {0, "NoPid"}, {3, ""}, {4, "D"}};
    std::vector<int> pids{9};
    std::vector<std::string> names{"old"};
    EXPECT_TRUE(GetRunningApplicationInfos(pids, names));
    EXPECT_EQ(pids, (std::vector<int>{9, 1, 4}));
    EXPECT_EQ(names, (std::vector<std::string>{"old", "A", "D"}));

    EXPECT_EQ(GetProcessPath(0), "");
    // The test's own process is the one pid sure to be running.
    EXPECT_FALSE(GetProcessPath(GetCurrentPid()).empty());
}

}  // namespace

// What an excluder keeps about its passes and writes when it goes, and the
// two queries about the excluded windows' places.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "OXKit/ScreenRecorder/screen/WindowExcluder.h"
#include "OXKit/ScreenRecorder/screen/WindowListUtils.h"
#include "tests/OXKit/ScreenRecorder/FakeDesktopPlatform.h"
#include "tests/OXKit/ScreenRecorder/FakeWindowListSource.h"
#include "tests/support/LogCapture.h"

namespace {

using vrltest::FakeWindowListSource;

// The base with its passes scripted: the test names the windows of the
// current pass and reports patch times itself.
class ScriptedExcluder : public WindowExcluderBase {
public:
    int GetType() const override { return kTypeNull; }
    bool Grab(const std::shared_ptr<ScreenSource>&, const DesktopVector&, WindowMergeInfo&) override { return false; }
    // Sets the base's list of the current pass directly, which is what the cursor query looks
    // through.
    void SetPassWindows(std::vector<long> windows) { exclude_windows_now_ = std::move(windows); }
};

// Returns the first statistics record containing the needle, or an empty string if there is none,
// so comparing with "" tests for presence or absence.
std::string StatLineWith(const vrltest::LogCapture& log, const std::string& needle) {
    for (const auto& r : log.records())
        if (r.text.find("[StatInfo]") != std::string::npos && r.text.find(needle) != std::string::npos) return r.text;
    return std::string();
}

TEST(WindowExcluderStats, DestructionWritesTotalsAndOneEntryPerPatchedWindow) {
    vrltest::ScopedWindowList list;
    list.source->windows = {FakeWindowListSource::Window(7, 4242, "notes", "Editor")};
    vrltest::LogCapture log;
    {
        // The inner scope matters: the totals are written by the destructor, so the excluder has
        // to be gone before the log is searched. With no pass reported the frame total is still 1
        // and all durations are 0.
        ScriptedExcluder untouched;
    }
    EXPECT_NE(StatLineWith(log, "total frame: 1, full duration: 0, partial duration: 0, total duration: 0, "
                                "average duration: 0"),
              "");
    EXPECT_EQ(StatLineWith(log, "( window:"), "");
    // Drops the first excluder's records, which the next search would otherwise look through as
    // well.
    log.clear();
    {
        ScriptedExcluder excluder;
        // Three reports for window 7 add up to 2 + 4 + 6 = 12 and average 12 / 3 = 4, the figures
        // expected below.
        for (uint64_t ms : {2, 4, 6}) excluder.AddGrabStat(7, ms);
        excluder.AddGrabStat(9, 1);  // a window the system no longer knows
    }
    const std::string windows = StatLineWith(log, "( window:");
    // The owner field holds the path of the process, not the owner name "Editor". Asking
    // GetProcessPath here keeps the expectation right whatever the machine returns for that pid.
    const std::string seven = "( window: 7, pid: 4242, title: notes, owner: " + GetProcessPath(4242) +
                              ", duration: 12, average duration: 4), ";
    EXPECT_NE(windows.find(seven), std::string::npos) << windows;
    // First and last occurrence at the same position means that the three reports were merged into
    // one entry.
    EXPECT_EQ(windows.find(seven), windows.rfind(seven)) << "written once";
    EXPECT_NE(windows.find("( window: 9, pid: "), std::string::npos) << windows;
}

TEST(WindowExcluderStats, CursorCountsAsOnAWindowWithinThirtyTwoPointsOfIt) {
    vrltest::ScopedWindowList list;
    // Covers x 100 to 300 and y 100 to 200. With 32 points added on each side the limits are 68
    // and 332 across, 68 and 232 down, and the limits themselves count as outside: 69 is on, 68 is
    // off.
    list.source->windows = {FakeWindowListSource::Window(7, 1, "a", "A", DesktopRect::MakeXYWH(100, 100, 200, 100))};
    ScriptedExcluder excluder;
    // The window exists in the list, but only windows of the current pass count.
    EXPECT_FALSE(excluder.IsCursorOnExcludeWindows(DesktopVector(150, 150))) << "no window in the pass";
    excluder.SetPassWindows({7});
    struct Case {
        DesktopVector cursor;
        bool on;
    } cases[] = {
        {DesktopVector(150, 150), true},  {DesktopVector(69, 150), true},   {DesktopVector(68, 150), false},
        {DesktopVector(331, 150), true},  {DesktopVector(332, 150), false}, {DesktopVector(150, 231), true},
        {DesktopVector(150, 232), false}, {DesktopVector(68, 68), false},   {DesktopVector(69, 69), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(excluder.IsCursorOnExcludeWindows(c.cursor), c.on) << c.cursor.x() << "," << c.cursor.y();
    }
    EXPECT_GT(excluder.cursor_on_exclude_time(), 0u);
}

TEST(WindowExcluderStats, RegionCoversTheNamedWindowsWithTheirMarginInPixels) {
    vrltest::ScopedFakePlatform platform(vrltest::OneScreen());
    vrltest::ScopedWindowList list;
    list.source->windows = {FakeWindowListSource::Window(7, 1, "a", "A", DesktopRect::MakeXYWH(100, 100, 200, 100)),
                            FakeWindowListSource::Window(8, 1, "b", "A", DesktopRect::MakeXYWH(600, 100, 50, 50))};
    WindowExcludeInfo* info = WindowExcludeInfo::Instance();
    info->ClearExcludeWindows();
    DesktopRegion region;
    // Leftover content, to show that the region is emptied even when the call returns false.
    region.AddRect(DesktopRect::MakeXYWH(0, 0, 5, 5));
    EXPECT_FALSE(info->GetExcludeWindowsRegion(2.0f, region));
    EXPECT_TRUE(region.is_empty()) << "cleared first";

    info->AddExcludeWindow(7, false);
    info->AddAddtionalExcludeWindow(8);  // additional windows are not part of it
    info->AddExcludeWindow(99, false);   // gone: adds nothing
    ASSERT_TRUE(info->GetExcludeWindowsRegion(2.0f, region));
    DesktopRegion expected;
    // The margin is 40 points a side, applied before scaling: left (100 - 40) * 2 = 120, right
    // (300 + 40) * 2 = 680, bottom (200 + 40) * 2 = 480.
    expected.AddRect(DesktopRect::MakeLTRB(120, 120, 680, 480));
    EXPECT_TRUE(region.Equals(expected));
    // The record is process-wide, so the entries would otherwise reach later tests.
    info->ClearExcludeWindows();
}

}  // namespace

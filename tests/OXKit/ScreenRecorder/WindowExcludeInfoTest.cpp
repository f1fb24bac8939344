/*
 * Exercises the process-wide record of windows to leave out of a capture, with a fake platform
 * describing the windows. The record holds a named list, an additional list and a separate
 * full-screen exclusion; the cases check how these affect each other and which listed windows a
 * single pass receives. Since the record outlives each case, the fixture resets it both before and
 * after.
 */
#include <gtest/gtest.h>

#include "OXKit/ScreenRecorder/screen/WindowExcludeInfo.h"
#include "tests/OXKit/ScreenRecorder/FakeDesktopPlatform.h"

namespace {
using vrltest::OneScreen;
using vrltest::ScopedFakePlatform;
using vrltest::FakeDesktopPlatform;

// The record is process-wide: every case starts from empty lists and no
// full-screen exclusion, over windows the fake platform describes.
class WindowExcludeInfoTest : public testing::Test {
protected:
    WindowExcludeInfoTest() : platform_(OneScreen()), scope_(platform_) {
        info_->ClearExcludeWindows();
        info_->EndFullScreenExclude(0);
        AddWindow(101, 500, true);
        AddWindow(102, 500, true);
        AddWindow(201, 600, false);  // minimised
    }
    ~WindowExcludeInfoTest() override {
        // The destructor body runs before the members are destroyed, so the record is reset while
        // the fake platform is still installed.
        info_->ClearExcludeWindows();
        info_->EndFullScreenExclude(0);
    }
    void AddWindow(long id, int pid, bool on_screen) {
        PlatformWindow w;
        w.on_screen = on_screen;
        w.pid = pid;
        w.bounds = DesktopRect::MakeXYWH(10, 10, 100, 100);
        // The window map belongs to the platform and is guarded by its mutex; adding a known id
        // replaces its description.
        std::lock_guard<std::mutex> l(platform_->mutex);
        platform_->windows[id] = w;
    }
    void CloseWindow(long id) {
        std::lock_guard<std::mutex> l(platform_->mutex);
        platform_->windows.erase(id);
    }

    // Must be declared before scope_, which is built from it; members are initialised in
    // declaration order.
    std::shared_ptr<FakeDesktopPlatform> platform_;
    ScopedFakePlatform scope_;
    WindowExcludeInfo* info_ = WindowExcludeInfo::Instance();
};

}  // namespace

TEST_F(WindowExcludeInfoTest, ListsKeepOrderAndUniqueness) {
    EXPECT_TRUE(info_->AddExcludeWindow(101, false));
    // Adding a listed window again succeeds but makes no second entry, and IsNeedProcessAlpha(101)
    // below stays false despite the true passed here.
    EXPECT_TRUE(info_->AddExcludeWindow(101, true));
    EXPECT_TRUE(info_->AddExcludeWindow(102, false));
    EXPECT_TRUE(info_->AddExcludeWindow(999, false));  // unknown: accepted, pid 0
    EXPECT_EQ(info_->GetExcludeWindows(), (std::vector<long>{101, 102, 999}));
    // 101 and 102 share pid 500, which is reported once.
    EXPECT_EQ(info_->GetExcludePIDs(), (std::vector<int>{500, 0}));
    // Unlike the named list, the additional one reports a duplicate as false, and it also refuses
    // a window that is already named.
    EXPECT_FALSE(info_->AddAddtionalExcludeWindow(102));
    EXPECT_TRUE(info_->AddAddtionalExcludeWindow(201));
    EXPECT_FALSE(info_->AddAddtionalExcludeWindow(201));
    EXPECT_FALSE(info_->IsNeedProcessAlpha(101));
}

TEST_F(WindowExcludeInfoTest, RemoveAndClear) {
    info_->AddExcludeWindow(101, false);
    info_->AddAddtionalExcludeWindow(102);
    EXPECT_TRUE(info_->RemoveExcludeWindow(101));
    EXPECT_FALSE(info_->RemoveExcludeWindow(101));
    // 500 is still due to additional window 102, as 101 has gone.
    EXPECT_EQ(info_->GetExcludePIDs(), (std::vector<int>{500}));
    // Additional windows keep exclusion in use after the named one left.
    EXPECT_TRUE(info_->HasExcludeWindows());
    info_->BeginFullScreenExclude(7);
    EXPECT_TRUE(info_->ClearExcludeWindows());
    EXPECT_FALSE(info_->HasExcludeWindows());
    EXPECT_TRUE(info_->IsFullScreenExclude());
    EXPECT_EQ(info_->FullScreenWindowForTesting(), 7);
    // The exclusion began for window 7, yet ending it with another id ends it too and sets the
    // window back to 0.
    info_->EndFullScreenExclude(99);
    EXPECT_FALSE(info_->IsFullScreenExclude());
    EXPECT_EQ(info_->FullScreenWindowForTesting(), 0);
}

// Closed and minimised windows drop out of a pass but stay listed.
TEST_F(WindowExcludeInfoTest, PassListSkipsWindowsNotOnScreen) {
    info_->AddExcludeWindow(102, false);
    info_->AddExcludeWindow(201, false);
    info_->AddExcludeWindow(101, false);
    // Listed before the platform knows it: the pass below looks windows up when it is asked for,
    // not when they are added.
    info_->AddAddtionalExcludeWindow(555);
    AddWindow(555, 1, true);
    // The 42 must vanish, since the pass list replaces the vector's content. Named windows come
    // first in the order they were added, then the additional ones.
    std::vector<long> now{42};
    info_->GetExcludeWindows(now);
    EXPECT_EQ(now, (std::vector<long>{102, 101, 555}));
    CloseWindow(102);
    CloseWindow(101);
    CloseWindow(555);
    info_->GetExcludeWindows(now);
    EXPECT_TRUE(now.empty());
    EXPECT_TRUE(info_->HasExcludeWindows());
}

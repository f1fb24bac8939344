#include <gtest/gtest.h>

#include <vector>

#include "OXKit/ScreenRecorder/screen/CursorMotionTracker.h"
#include "OXKit/ScreenRecorder/screen/KeyboardAccess.h"
#include "OXKit/ScreenRecorder/screen/WindowExcluder.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "tests/OXKit/ScreenRecorder/FakeEventMonitors.h"

namespace {

class RecordingObserver : public WindowsMonitor::Observer {
public:
    explicit RecordingObserver(std::vector<long>* seen) : seen_(seen) {}
    void OnEvent(int, long window) override { seen_->push_back(window); }

private:
    std::vector<long>* seen_;
};

TEST(EventMonitors, ObserversAreHeldOnceAndExpiredOnesIgnored) {
    vrltest::ScriptedWindowsMonitor monitor;
    std::vector<long> seen;
    auto a = std::make_shared<RecordingObserver>(&seen);
    monitor.AddObserver(a);
    monitor.AddObserver(a);
    EXPECT_EQ(monitor.ObserverCountForTesting(), 1u);
    monitor.AddObserver(std::weak_ptr<WindowsMonitor::Observer>());
    EXPECT_EQ(monitor.ObserverCountForTesting(), 1u);

    monitor.ProcessEvent(WindowsMonitor::kDidMove, 42);
    EXPECT_EQ(seen, std::vector<long>{42});
    EXPECT_EQ(monitor.GetEventType(), WindowsMonitor::kDidMove);
    EXPECT_EQ(monitor.GetEventWindowId(), 42);
    EXPECT_GT(monitor.GetEventTimestamp(), 0u);

    monitor.RemoveObserver(a);
    EXPECT_EQ(monitor.ObserverCountForTesting(), 0u);
    monitor.RemoveObserver(a);  // absent: nothing happens
    EXPECT_EQ(monitor.ObserverCountForTesting(), 0u);
}

// An observer that died without removing itself must neither stay counted
// nor keep a later observer out (an order that treats an expired entry as
// equal to everything would refuse the new one).
TEST(EventMonitors, ADeadObserverDoesNotBlockANewOne) {
    vrltest::ScriptedWindowsMonitor monitor;
    std::vector<long> seen;
    auto dead = std::make_shared<RecordingObserver>(&seen);
    monitor.AddObserver(dead);
    dead.reset();
    auto fresh = std::make_shared<RecordingObserver>(&seen);
    monitor.AddObserver(fresh);
    EXPECT_EQ(monitor.ObserverCountForTesting(), 1u);
    monitor.ProcessEvent(WindowsMonitor::kDidResize, 7);
    EXPECT_EQ(seen, std::vector<long>{7});
}

TEST(EventMonitors, NoEventRecordedReadsZeroAndWindowIdsKeep32Bits) {
    vrltest::ScriptedMouseMonitor monitor;
    uint32_t type = 99;
    long window = 99;
    uint64_t ts = 99;
    monitor.GetEventInfo(type, window, ts);
    EXPECT_EQ(type, 0u);
    EXPECT_EQ(window, 0);
    EXPECT_EQ(ts, 0u);
    monitor.Inject(MouseMonitor::kLeftMouseDown, static_cast<long>(0x1'0000'0005LL), 10);
    EXPECT_EQ(monitor.GetEventWindowId(), 5);
}

// The window excluder's reason 1: the later of the two monitors' events
// counts when it is at most 160 ms old or dated ahead (dialogs).
TEST(EventMonitors, RecentOwnWindowEventTable) {
    vrltest::ScopedScriptedMonitors monitors;
    constexpr int64_t now = 1'000'000;
    struct Case {
        uint64_t mouse_ts, window_ts;
        bool recent;
    } cases[] = {
        {0, 0, false},                       // nothing ever recorded
        {now, 0, true},                      // just now
        {0, now - 160, true},                // at the limit
        {0, now - 161, false},               // just past it
        {now - 500, now - 100, true},        // the later one decides
        {now - 100, now - 500, true},
        {0, now + 200, true},                // a dialog dated ahead
        {now - 161, now - 900, false},
    };
    for (const Case& c : cases) {
        monitors.mouse->Inject(MouseMonitor::kLeftMouseDown, 1, c.mouse_ts);
        monitors.windows->Inject(WindowsMonitor::kDidMove, 1, c.window_ts);
        EXPECT_EQ(WindowExcluderBase::HasRecentOwnWindowEvent(now), c.recent)
            << "mouse " << c.mouse_ts << " window " << c.window_ts;
    }
}

}  // namespace

namespace {

// Reason 4 of window exclusion: another application may be dragging a
// window. Each row is one pass: where the cursor is, when, the left button.
TEST(CursorMotion, OtherAppMaybeMovingTable) {
    CursorMotionTracker tracker;
    struct Pass {
        int x, y;
        int64_t at_ms;
        bool button, moving;
    } passes[] = {
        {300, 200, 1000, false, false},  // first look: where it is, not a move
        {300, 200, 1050, false, false},  // still, never seen moving
        {310, 200, 1100, false, false},  // moved, button up
        {310, 200, 1200, false, true},   // still, moved 0.1 s ago
        {310, 200, 1300, false, true},   // at the limit
        {310, 200, 1301, false, false},  // 0.2 s and a bit
        {320, 210, 1400, true, true},    // moved with the button held
        {0, 0, 1500, false, false},      // back to the start: a move too
        {0, 0, 1650, true, true},        // still, 0.15 s after it
    };
    int i = 0;
    for (const Pass& p : passes) {
        EXPECT_EQ(tracker.MaybeMoving(DesktopVector(p.x, p.y), p.at_ms, p.button), p.moving) << "pass " << i;
        EXPECT_EQ(tracker.last_cursor(), DesktopVector(p.x, p.y));
        ++i;
    }
}

}  // namespace

// No input-watching trust exists to be granted here; the kit does not claim
// one, and asking for it does not change the answer.
TEST(EventMonitors, KeyboardAccessIsNeverClaimed) {
    EXPECT_FALSE(isKeyboardAccessEnabled());
    authenticateKeyboardAccess();
    EXPECT_FALSE(isKeyboardAccessEnabled());
}

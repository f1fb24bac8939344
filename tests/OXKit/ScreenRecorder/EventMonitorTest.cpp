#include <gtest/gtest.h>

#include <vector>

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

// The reachability monitor's own logic over a scripted kernel.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "VRLSdwan/Utils/VRLNetworkState.h"
#include "tests/support/FakeReachabilitySource.h"
#include "tests/support/LogCapture.h"

namespace {

using vrltest::FakeReachabilitySource;

// Records the stored status at each signal. The slot captures this, so a recorder has to stay
// where it was built; the scoped connection is declared last and so is cut before the vector is
// destroyed.
struct Recorder {
    std::vector<int> statuses;
    boost::signals2::scoped_connection connection;
    Recorder(VRLNetworkState& monitor) {
        // The slot reads the monitor instead of receiving a value, so the monitor must store the
        // new status before it fires; otherwise the previous one would be recorded here.
        connection = monitor.changeSignal.connect([this, &monitor] { statuses.push_back(monitor.storedStatusForTesting()); });
    }
};

// The start takes 100 without a signal, then the kernel goes to unreachable and back, with
// repeated announcements in between. Only the two real changes are recorded, as 0 and 100, and
// each is logged once, so the starting 100 leaves no change line either.
TEST(VRLNetworkState, FiresOncePerChangeAndNeverOnANonChange) {
    auto kernel = std::make_shared<FakeReachabilitySource>(true);
    VRLNetworkState monitor(kernel);
    Recorder rec(monitor);
    vrltest::LogCapture logs;

    monitor.start();
    EXPECT_EQ(monitor.storedStatusForTesting(), 100);  // taken silently at start
    kernel->announce();                        // events that change nothing
    kernel->setReachable(false);
    kernel->announce();
    kernel->announce();
    kernel->setReachable(true);
    kernel->announce();
    EXPECT_EQ(rec.statuses, (std::vector<int>{0, 100}));
    EXPECT_EQ(logs.count("network status change 0"), 1u);
    EXPECT_EQ(logs.count("network status change 100"), 1u);
}

TEST(VRLNetworkState, StartAndStopAreIdempotent) {
    auto kernel = std::make_shared<FakeReachabilitySource>(false);
    VRLNetworkState monitor(kernel);
    vrltest::LogCapture logs;
    // Stopping a monitor that was not started logs nothing.
    monitor.stop();
    EXPECT_EQ(logs.count("networkStateNofiry"), 0u);
    monitor.start();
    monitor.start();
    EXPECT_EQ(logs.count("networkStateNofiry start"), 1u);
    EXPECT_EQ(kernel->watchStarts(), 1);
    EXPECT_EQ(monitor.storedStatusForTesting(), 0);

    monitor.stop();
    monitor.stop();
    EXPECT_EQ(logs.count("networkStateNofiry stop"), 1u);
    EXPECT_FALSE(kernel->watching());
    // Stopping resets the stored status to -1, yet reachabilityStatus() answers 100 and its text
    // "wifi", although the scripted kernel is still unreachable. A caller can't use that answer to
    // tell whether the network is up after a stop.
    EXPECT_EQ(monitor.storedStatusForTesting(), -1);
    EXPECT_EQ(monitor.reachabilityStatus(), 100);
    EXPECT_EQ(monitor.reachabilityStatusString(), "wifi");

    // Started again, it reads the state afresh, again without a signal.
    Recorder rec(monitor);
    // The state changes while nobody watches, so the 100 seen below can only come from the new
    // start's own reading. Going from -1 to 100 this way is not reported as a change.
    kernel->setReachable(true);
    monitor.start();
    EXPECT_EQ(monitor.storedStatusForTesting(), 100);
    EXPECT_TRUE(rec.statuses.empty());
}

TEST(VRLNetworkState, DestroyingAStartedMonitorEndsTheWatch) {
    // The kernel is shared with the test so that it outlives the monitor and can still be asked
    // about its watch after the inner block ends.
    auto kernel = std::make_shared<FakeReachabilitySource>(true);
    {
        VRLNetworkState monitor(kernel);
        monitor.start();
        EXPECT_TRUE(kernel->watching());
    }
    EXPECT_FALSE(kernel->watching());
    // A false result here means the event reached no watcher.
    EXPECT_FALSE(kernel->announce());
}

// isReachable() asks the kernel on each call and needs no watch: the same monitor answers true,
// then false once the probe fails. The failure is logged and not thrown.
TEST(VRLNetworkState, UnreadableStateCountsAsNotReachable) {
    auto kernel = std::make_shared<FakeReachabilitySource>(true);
    VRLNetworkState monitor(kernel);
    EXPECT_TRUE(monitor.isReachable());  // works without start()
    vrltest::LogCapture logs;
    kernel->setProbeFails(true);
    EXPECT_FALSE(monitor.isReachable());
    EXPECT_TRUE(logs.contains("Error. Could not recover network reachability flags"));
}

// When the watch can't be set up, the monitor still counts as started, but its stored status stays
// at -1 even though the kernel was reachable. Later kernel changes find no watcher and raise no
// signal.
TEST(VRLNetworkState, WithoutAWatchItCountsAsStartedButReportsNothing) {
    auto kernel = std::make_shared<FakeReachabilitySource>(true);
    kernel->setWatchFails(true);
    VRLNetworkState monitor(kernel);
    Recorder rec(monitor);
    monitor.start();
    EXPECT_TRUE(monitor.isStarted());
    EXPECT_EQ(monitor.storedStatusForTesting(), -1);
    kernel->setReachable(false);
    EXPECT_FALSE(kernel->announce());
    EXPECT_TRUE(rec.statuses.empty());
}

// Drives the comparison directly, without a start. The stored status begins at -1, so notify(-1)
// is no change; 0 fires, the second 0 does not, and 100 fires again.
TEST(VRLNetworkState, NotifyFiresOnlyOnADifferentStatus) {
    auto kernel = std::make_shared<FakeReachabilitySource>(true);
    VRLNetworkState monitor(kernel);
    Recorder rec(monitor);
    monitor.notify(-1);
    monitor.notify(0);
    monitor.notify(0);
    monitor.notify(100);
    EXPECT_EQ(rec.statuses, (std::vector<int>{0, 100}));
}

// The exception has to be caught inside the notification: if it escaped notify(), the test would
// fail. The new status is kept and the exception's text goes to the log.
TEST(VRLNetworkState, AThrowingObserverDoesNotStopTheOthers) {
    auto kernel = std::make_shared<FakeReachabilitySource>(true);
    VRLNetworkState monitor(kernel);
    auto bad = monitor.changeSignal.connect([] { throw std::runtime_error("observer bug"); });
    vrltest::LogCapture logs;
    monitor.notify(0);
    EXPECT_EQ(monitor.storedStatusForTesting(), 0);
    EXPECT_TRUE(logs.contains("observer bug"));
    bad.disconnect();
}

TEST(VRLNetworkState, StatusTextsAndFixedAnswers) {
    // Values outside the known set, such as 1, share the text "unknown" with -1.
    const std::pair<int, const char*> cases[] = {{0, "notReachable"}, {2, "2g"},  {3, "3g"},       {4, "4g"},
                                                 {5, "5g"},           {100, "wifi"}, {-1, "unknown"}, {1, "unknown"}};
    for (const auto& c : cases) EXPECT_EQ(VRLNetworkState::statusString(c.first), c.second);
    VRLNetworkState monitor(std::make_shared<FakeReachabilitySource>(true));
    // These answers are the same with no start: the power reading is -1 while setting it reports
    // success, and the two free functions take no monitor at all.
    EXPECT_EQ(monitor.GetNetworkAdapterTransmitPowerValue(), -1);
    EXPECT_TRUE(monitor.SetNetworkAdapterTransmitPowerValue(10, true));
    EXPECT_TRUE(isReachableViaWifi());
    EXPECT_FALSE(isReachableViaWWan());
}

}  // namespace

// A signal thread fires received-signal events while the manager's queue
// fires the actions and timers, and a reader asks for the state: firings
// stay apart, every call that reached InCall is cleaned up, and the manager
// ends in Idle with no timer left.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/VRLKit/Call/CallManagerTestKit.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestWait.h"

namespace {

using calltest::CallFixture;
using vrl::test::waitUntil;

TEST(VRLCallManagerThreads, SignalThreadAndQueueFireAtOnce) {
    constexpr int kRounds = 60;
    CallFixture f;
    f.manager->registerSignalHandler();
    f.prepareCall(1, 1);
    const auto q = VRLCallManagerTestPeer::queue(*f.manager);
    vrltest::LogCapture log;

    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) {
            (void)f.manager->currentCallState();
            (void)f.manager->timerNamesForTesting();
            (void)f.manager->hasTransportSessionForTesting();
            (void)f.manager->isCleanupPendingForTesting();
        }
    });
    // The queue places calls, ends them and answers incoming ones.
    auto machine = f.machine();
    std::atomic<int> queued{0};
    for (int i = 0; i < kRounds; ++i) {
        for (const char* e : {"invite", "recv_accept", "end", "accept", "end", "cancel"}) {
            ++queued;
            VRLDispatch::sharedInst().runOnQueue(*q, [machine, e, &queued] {
                machine->fireEvent(e, std::make_shared<nlohmann::json>());
                --queued;
            });
        }
    }
    // The signal thread brings invitations, cancels and member states.
    std::thread signal([&] {
        for (int i = 0; i < kRounds; ++i) {
            for (const char* e : {"recv_invite", "recv_member_state", "recv_cancel", "recv_end", "recv_ring"}) {
                machine->fireEvent(e, std::make_shared<nlohmann::json>());
            }
        }
    });
    signal.join();
    EXPECT_TRUE(waitUntil([&] { return queued.load() == 0; }, std::chrono::seconds(60)));
    if (f.manager->currentCallState() != "Idle") f.fire("end");
    f.waitIdleAndClean();
    stop = true;
    reader.join();

    EXPECT_EQ(f.manager->currentCallState(), "Idle");
    EXPECT_TRUE(f.manager->timerNamesForTesting().empty());
    EXPECT_FALSE(f.manager->hasTransportSessionForTesting());
    EXPECT_FALSE(f.manager->isCleanupPendingForTesting());
    EXPECT_EQ(log.count("callmanager call clean finish") + log.count("transportSession is null"),
              log.count("will exit incall state."));
}

}  // namespace

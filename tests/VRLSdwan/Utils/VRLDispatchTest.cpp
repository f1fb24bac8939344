#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "VRLSdwan/Utils/MainUIQueue.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "VRLSdwan/Utils/VRLUtils.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestWait.h"

namespace {

using namespace std::chrono_literals;

using vrl::test::drainStrand;
using vrl::test::waitUntil;

TEST(VRLDispatch, ThreadCountFollowsCoreCount) {
    const struct {
        unsigned hw;
        int threads;
    } cases[] = {{0, 2}, {3, 2}, {4, 3}, {7, 3}, {8, 4}, {14, 4}, {15, 4}, {16, 4}, {19, 5}, {32, 8}};
    for (const auto& c : cases) EXPECT_EQ(VRLDispatch::defaultThreadCount(c.hw), c.threads) << c.hw;
}

TEST(VRLDispatch, InitStartsRequestedThreadsOnceAndNamesThem) {
    VRLDispatch d;
    d.init(6);
    EXPECT_EQ(d.threadCount(), 6u);
    d.init(2);
    EXPECT_EQ(d.threadCount(), 6u);

    std::mutex m;
    std::set<std::string> names;
    std::atomic<int> seen{0};
    for (int i = 0; i < 200; ++i) {
        d.runOnQueue(d.createQueue(), [&] {
            std::lock_guard<std::mutex> lk(m);
            names.insert(VRLUtils::thread_name());
            ++seen;
        });
    }
    ASSERT_TRUE(waitUntil([&] { return seen == 200; }));
    for (const auto& n : names) EXPECT_EQ(n.rfind("CorbixDispatch_", 0), 0u) << n;
}

TEST(VRLDispatch, PostNeverRunsInlineAndStrandSerialises) {
    VRLDispatch d;
    d.init(4);
    auto q = d.createQueue();
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> done{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([&] {
            for (int i = 0; i < 250; ++i) {
                d.runOnQueue(q, [&] {
                    if (inside.fetch_add(1) != 0) ++overlaps;
                    std::this_thread::yield();
                    inside.fetch_sub(1);
                    ++done;
                });
            }
        });
    }
    for (auto& t : posters) t.join();
    // Each task yields inside the strand to widen the window for an overlap;
    // on a busy machine each yield can hand the core away for a whole time
    // slice, so the thousand tasks get the wait of a long case.
    constexpr auto kYieldingTasksWait = 60s;
    ASSERT_TRUE(waitUntil([&] { return done == 1000; }, kYieldingTasksWait));
    EXPECT_EQ(overlaps.load(), 0);

    // A function posted from inside the strand runs after the current one.
    std::vector<int> order;
    std::atomic<bool> finished{false};
    d.runOnQueue(q, [&] {
        d.runOnQueue(q, [&] {
            order.push_back(2);
            finished = true;
        });
        order.push_back(1);
    });
    ASSERT_TRUE(waitUntil([&] { return finished.load(); }));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(VRLDispatch, TimerRunsAfterReturnAndCancelledTimerNeverRuns) {
    vrltest::LogCapture logs;
    VRLDispatch d;
    d.init(2);
    // Scheduled from inside the strand, even 0 ms waits for the current function.
    std::atomic<bool> returned{false};
    std::atomic<bool> ranAfterReturn{false};
    std::atomic<bool> zeroDone{false};
    d.runOnQueue(d.SerialQ, [&] {
        d.scheduleOnQueue(d.SerialQ, [&] {
            ranAfterReturn = returned.load();
            zeroDone = true;
        }, 0);
        returned = true;
    });
    ASSERT_TRUE(waitUntil([&] { return zeroDone.load(); }));
    EXPECT_TRUE(ranAfterReturn);

    std::atomic<bool> cancelledRan{false};
    auto t = d.scheduleOnQueue(d.SerialQ, [&] { cancelledRan = true; }, 50);
    t->cancel();
    ASSERT_TRUE(waitUntil([&] { return logs.contains("scheduleOnQueue errcode:"); }));

    std::atomic<bool> droppedRan{false};
    d.scheduleOnQueue(d.SharedQ, [&] { droppedRan = true; }, 20);
    ASSERT_TRUE(waitUntil([&] { return droppedRan.load(); }));
    // The cancelled timer's handler has run (it logged): nothing of it is left.
    ASSERT_TRUE(drainStrand(d.SerialQ));
    EXPECT_FALSE(cancelledRan);
}

TEST(VRLDispatch, ManualClockFiresTimersWhenAdvanced) {
    vrl::ScopedManualClock manual;
    VRLDispatch d;
    d.init(2);
    std::atomic<bool> ran{false};
    d.scheduleOnQueue(d.SerialQ, [&] { ran = true; }, 60000);
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(ran);
    vrl::KitClock::advanceMsForTesting(60000);
    EXPECT_TRUE(waitUntil([&] { return ran.load(); }));
}

TEST(VRLDispatch, SlowTimerFunctionIsLoggedWithItsQueue) {
    vrltest::LogCapture logs;
    vrl::ScopedManualClock manual;
    VRLDispatch d;
    d.init(1);  // one thread, so each function's clock advance is its own
    std::atomic<int> done{0};
    // Timing uses the kit clock, so the "run time" is what the function advances.
    d.scheduleOnQueue(d.SerialQ, [&] { vrl::KitClock::advanceMsForTesting(100); ++done; }, 0);
    d.scheduleOnQueue(d.SharedQ, [&] { vrl::KitClock::advanceMsForTesting(101); ++done; }, 0);
    d.scheduleOnQueue(d.createQueue(), [&] { vrl::KitClock::advanceMsForTesting(150); ++done; }, 0);
    ASSERT_TRUE(waitUntil([&] { return done == 3; }));
    ASSERT_TRUE(waitUntil([&] { return logs.count("runs ") == 2; }));
    EXPECT_EQ(logs.count("runs 100 ms"), 0u);
    EXPECT_TRUE(logs.contains("after 0 delay, function (size:48) runs 101 ms. q:SharedQ"));
    EXPECT_TRUE(logs.contains("runs 150 ms. q:unknown"));
}

TEST(VRLDispatch, RunOnMainQueueBlocksUntilDoneAndReportsThrow) {
    VRLDispatch d;
    d.init(2);
    std::atomic<bool> ran{false};
    d.runOnMainQueue([&] {
        std::this_thread::sleep_for(20ms);
        ran = true;
    });
    EXPECT_TRUE(ran);
    EXPECT_THROW(d.runOnMainQueue([] { throw std::runtime_error("boom"); }), std::future_error);
    // From mainQ itself the call would wait for itself: it runs inline instead.
    std::atomic<bool> nested{false};
    d.runOnMainQueue([&] { d.runOnMainQueue([&] { nested = true; }); });
    EXPECT_TRUE(nested);
    // The pool survives the throw and keeps serving.
    std::atomic<bool> after{false};
    d.runOnMainQueue([&] { after = true; });
    EXPECT_TRUE(after);
}

TEST(VRLDispatch, ThrowingTaskRestartsThreadAndKeepsQueuedWork) {
    vrltest::LogCapture logs;
    VRLDispatch d;
    d.init(1);
    std::atomic<bool> later{false};
    d.runOnQueue(d.SerialQ, [] { throw std::runtime_error("task failed"); });
    d.runOnQueue(d.SharedQ, [&] { later = true; });
    ASSERT_TRUE(waitUntil([&] { return later.load(); }));
    EXPECT_TRUE(logs.contains("io_context for dispatch throws exception. task failed"));
    EXPECT_TRUE(logs.contains("dispatch io restarted.0,1"));
}

TEST(VRLDispatch, ShutdownJoinsThreadsAndDropsArmedTimers) {
    vrltest::LogCapture logs;
    std::atomic<bool> ran{false};
    {
        VRLDispatch d;
        d.init(3);
        d.scheduleOnQueue(d.SerialQ, [&] { ran = true; }, 60000);
    }
    EXPECT_FALSE(ran);
    // An idle pool thread runs the shutdown marker, so the wait ends with 0.
    EXPECT_TRUE(logs.contains("waiting res: 0"));
    EXPECT_EQ(logs.count("Corbalith dispatch thread"), 3u);
    EXPECT_TRUE(logs.contains("VRLDispatch dtor"));
}

TEST(VRLDispatch, MainUIQueueRunsOnThePumpingThread) {
    VRLDispatch::pumpMainUIQueue();  // this thread is the application's main loop
    std::atomic<bool> ran{false};
    std::thread::id runner;
    VRLDispatch::sharedInst().scheduleOnMainUIQueue([&] {
        runner = std::this_thread::get_id();
        ran = true;
    }, 5);
    ASSERT_TRUE(waitUntil([&] {
        VRLDispatch::pumpMainUIQueue();
        return ran.load();
    }));
    EXPECT_EQ(runner, std::this_thread::get_id());
}

TEST(VRLDispatch, MainUIQueueHasItsOwnThreadWhenNobodyPumps) {
    MainUIQueue::instance().resetForTesting();  // forget pumps of earlier cases
    std::atomic<bool> ran{false};
    std::thread::id runner;
    VRLDispatch::sharedInst().scheduleOnMainUIQueue([&] {
        runner = std::this_thread::get_id();
        ran = true;
    }, 5);
    ASSERT_TRUE(waitUntil([&] { return ran.load(); }));
    EXPECT_NE(runner, std::this_thread::get_id());
}

TEST(VRLDispatch, NormalQueueHelperPostsToSharedQueue) {
    VRLDispatch::sharedInst().init(-1);
    std::atomic<bool> ran{false};
    _post_to_normal_q_helper([&] { ran = true; });
    EXPECT_TRUE(waitUntil([&] { return ran.load(); }));
}

}  // namespace

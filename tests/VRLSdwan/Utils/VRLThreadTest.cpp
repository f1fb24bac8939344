// The owned thread: its name, the join that waits out a body using its owner,
// the bounded join of a self-contained body, the hand-over to the reaper when
// it is released on itself or outlives the wait, and the guarded run.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "VRLSdwan/Utils/VRLGuardedRun.h"
#include "VRLSdwan/Utils/VRLThread.h"
#include "VRLSdwan/Utils/VRLUtils.h"
#include "tests/support/HeldCallback.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestProcess.h"

namespace {

constexpr auto kLongWait = std::chrono::seconds(10);

std::string kernelName() {
    std::string comm = vrltest::readFile("/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
}

TEST(VRLThreadTest, RunsNamedAndIsJoinedByItsOwner) {
    std::string seenKernel, seenFull;
    {
        VRLThread t("CorbixThreadTest_0", [&] {
            seenKernel = kernelName();
            seenFull = VRLUtils::thread_name();
        });
        EXPECT_TRUE(t.joinable());
        EXPECT_FALSE(t.isCurrent());
    }  // the destructor joins
    EXPECT_EQ(seenKernel, VRLUtils::os_thread_name("CorbixThreadTest_0"));
    EXPECT_EQ(seenFull, "CorbixThreadTest_0");

    VRLThread empty;
    EXPECT_FALSE(empty.joinable());
    EXPECT_TRUE(empty.join());
}

TEST(VRLThreadTest, MoveAssignmentJoinsTheThreadHeldBefore) {
    std::atomic<int> ran{0};
    VRLThread t("first", [&] { ++ran; });
    t = VRLThread("second", [&] { ++ran; });
    EXPECT_GE(ran.load(), 1);
    EXPECT_TRUE(t.join());
    EXPECT_EQ(ran.load(), 2);
    EXPECT_FALSE(t.joinable());
}

TEST(VRLThreadTest, ReleasedOnItsOwnThreadGoesToTheReaperInsteadOfDeadlocking) {
    ASSERT_EQ(VRLThread::reapForTesting(kLongWait), 0u);
    vrltest::LogCapture logs;
    auto holder = std::make_shared<std::unique_ptr<VRLThread>>();
    std::atomic<bool> go{false}, done{false};
    *holder = std::make_unique<VRLThread>("selfOwned", [holder, &go, &done] {
        while (!go.load()) std::this_thread::yield();
        holder->reset();  // the owner goes away on the owned thread
        done = true;
    });
    go = true;
    while (!done.load()) std::this_thread::yield();
    EXPECT_TRUE(logs.contains("thread selfOwned handed to the reaper: released on its own thread"));
    EXPECT_EQ(VRLThread::reapForTesting(kLongWait), 0u);
}

// An owner whose thread's body goes on using the owner's member after a
// callback that outlasts the join wait.
class SlowOwner {
public:
    explicit SlowOwner(vrltest::HeldCallback& held)
        : thread_("slowOwner", [this, &held] {
              held.holdOnce();
              ++uses_;
          }) {}
    VRLThread& thread() { return thread_; }

private:
    std::atomic<int> uses_{0};
    VRLThread thread_;
};

TEST(VRLThreadTest, ABodyThatUsesItsOwnerIsWaitedForHoweverLongItRuns) {
    struct Case {
        const char* how;
        std::function<void(std::unique_ptr<SlowOwner>&)> end;
    };
    const std::array<Case, 3> cases{{
        {"destructor", [](std::unique_ptr<SlowOwner>& o) { o.reset(); }},
        {"join",
         [](std::unique_ptr<SlowOwner>& o) {
             EXPECT_TRUE(o->thread().join());
             o.reset();
         }},
        {"move-assignment",
         [](std::unique_ptr<SlowOwner>& o) {
             o->thread() = VRLThread();
             o.reset();
         }},
    }};
    vrltest::LogCapture logs;
    const size_t handedOn = VRLThread::reaperPendingForTesting();
    // The rows run side by side: each has to outlast the join wait.
    std::array<vrltest::HeldCallback, cases.size()> held;
    std::array<std::unique_ptr<SlowOwner>, cases.size()> owners;
    std::vector<std::unique_ptr<vrltest::EndWhileHeld>> ends;
    for (size_t i = 0; i < cases.size(); ++i) {
        owners[i] = std::make_unique<SlowOwner>(held[i]);
        ends.push_back(std::make_unique<vrltest::EndWhileHeld>(
            held[i], [&owner = owners[i], &end = cases[i].end] { end(owner); }));
    }
    vrltest::EndWhileHeld::outlastJoinWait();
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_FALSE(ends[i]->ended()) << cases[i].how << " returned while the body still used its owner";
    }
    for (auto& e : ends) e->finish();
    for (const auto& o : owners) EXPECT_EQ(o, nullptr);
    EXPECT_EQ(VRLThread::reaperPendingForTesting(), handedOn);
    EXPECT_TRUE(logs.contains("thread slowOwner still running after 5000 ms: its owner waits for it"));
}

TEST(VRLThreadTest, ASelfContainedBodyIsWaitedForBoundedAndReapedLater) {
    ASSERT_EQ(VRLThread::reapForTesting(kLongWait), 0u);
    vrltest::LogCapture logs;
    auto finish = std::make_shared<std::atomic<bool>>(false);
    VRLThread t(
        "slowThread",
        [finish] {
            while (!finish->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        VRLThread::Uses::kOnlyWhatItHolds);
    // Waiting for the end without joining keeps the thread with its owner.
    EXPECT_FALSE(t.waitFinished(std::chrono::milliseconds(20)));
    EXPECT_TRUE(t.joinable());
    EXPECT_EQ(VRLThread::reaperPendingForTesting(), 0u);
    EXPECT_FALSE(t.join(std::chrono::milliseconds(20)));
    EXPECT_FALSE(t.joinable());
    EXPECT_TRUE(logs.contains("thread slowThread did not end within 20 ms"));
    EXPECT_EQ(VRLThread::reaperPendingForTesting(), 1u);
    EXPECT_EQ(VRLThread::reapForTesting(), 1u);  // still running: kept
    *finish = true;
    EXPECT_EQ(VRLThread::reapForTesting(kLongWait), 0u);
}

TEST(VRLThreadTest, AnExceptionAtTheTopIsLoggedAndEndsOnlyTheBody) {
    vrltest::LogCapture logs;
    VRLThread t("throwingBody", [] { throw std::runtime_error("broken body"); });
    EXPECT_TRUE(t.join(kLongWait));
    EXPECT_TRUE(logs.contains("throwingBody ended with an exception: broken body"));
}

// Set by an exit hook that runs before the reaper's own.
std::atomic<bool> gExiting{false};

// Child scenario (run only through the test below): a released thread that
// is still working when main returns.
TEST(VRLThreadChild, DISABLED_ReleasedThreadOutlivesMainOnlyUntilExitJoinsIt) {
    VRLThread::reaperPendingForTesting();  // the reaper and its exit hook exist first
    std::atexit([] { gExiting = true; });  // so this hook runs before the reaper's
    VRLThread("exitWorker", [] {
        while (!gExiting.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::printf("worker finished after main\n");
        std::fflush(stdout);
    }).release();
}

TEST(VRLThreadTest, AReleasedThreadIsJoinedAtExitInsteadOfBeingCutOff) {
    std::string out;
    const int status = vrltest::runCommand(
        {"/proc/self/exe", "--gtest_also_run_disabled_tests",
         "--gtest_filter=VRLThreadChild.DISABLED_ReleasedThreadOutlivesMainOnlyUntilExitJoinsIt"},
        &out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("worker finished after main"), std::string::npos) << out;
    EXPECT_EQ(out.find("still runs at exit"), std::string::npos) << out;
}

// Child scenario (run only through the test below): an exit hook
// registered before the reaper existed runs after the reaper's own, and hands
// over a thread still working.
TEST(VRLThreadChild, DISABLED_ThreadHandedOverAfterTheReapersExitHookIsJoined) {
    std::atexit([] {
        VRLThread(
            "lateWorker",
            [] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                std::printf("late worker finished\n");
                std::fflush(stdout);
            },
            VRLThread::Uses::kOnlyWhatItHolds)
            .release();
    });
    VRLThread::reaperPendingForTesting();  // the reaper and its exit hook come after
}

// Child scenario: the same hook ends an owner on the owner's own thread,
// which hands itself over (a pool destroyed by its last task). Nothing is
// left to join it; under ThreadSanitizer a thread never joined fails the
// child.
VRLThread* gSelfOwned = nullptr;
std::atomic<bool> gHandOver{false};
std::atomic<bool> gHandedOver{false};

TEST(VRLThreadChild, DISABLED_ThreadHandingItselfOverAfterTheReapersExitHookEndsCleanly) {
    std::atexit([] {
        gHandOver = true;
        while (!gHandedOver.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    VRLThread::reaperPendingForTesting();
    gSelfOwned = new VRLThread(
        "selfOwned",
        [] {
            while (!gHandOver.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            gSelfOwned->release();
            gHandedOver = true;
        },
        VRLThread::Uses::kOnlyWhatItHolds);
}

TEST(VRLThreadTest, AThreadHandedOverAfterTheReapersExitHookIsStillJoined) {
    for (const char* child : {"DISABLED_ThreadHandedOverAfterTheReapersExitHookIsJoined",
                              "DISABLED_ThreadHandingItselfOverAfterTheReapersExitHookEndsCleanly"}) {
        SCOPED_TRACE(child);
        std::string out;
        const int status = vrltest::runCommand(
            {"/proc/self/exe", "--gtest_also_run_disabled_tests", std::string("--gtest_filter=VRLThreadChild.") + child},
            &out);
        EXPECT_EQ(status, 0) << out;
        if (std::string(child).find("Joined") != std::string::npos) {
            EXPECT_NE(out.find("late worker finished"), std::string::npos) << out;
        }
    }
}

TEST(VRLGuardedRunTest, ReportsWhatEscapedAndTellsTheCaller) {
    struct Case {
        std::function<void()> fn;
        bool ok;
        const char* text;  // null: no text (or nothing reported)
        bool reported;
    };
    const Case cases[] = {
        {[] {}, true, nullptr, false},
        {nullptr, true, nullptr, false},
        {[] { throw std::logic_error("bad state"); }, false, "bad state", true},
        {[] { throw 7; }, false, nullptr, true},
    };
    for (const auto& c : cases) {
        bool reported = false;
        std::string text = "<none>";
        const bool ok = vrl::runGuarded(c.fn, [&](const char* t) {
            reported = true;
            text = t ? t : "<null>";
        });
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(reported, c.reported);
        if (c.reported) {
            EXPECT_EQ(text, c.text ? c.text : "<null>");
        }
    }
    // A report that throws is dropped, never propagated.
    EXPECT_FALSE(vrl::runGuarded([] { throw 1; }, [](const char*) { throw 2; }));

    vrltest::LogCapture logs;
    EXPECT_FALSE(vrl::runGuarded("worker", [] { throw 3; }));
    EXPECT_TRUE(logs.contains("worker ended with an exception: non-standard exception"));
}

}  // namespace

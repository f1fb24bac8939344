// SIGPIPE on the kit's threads: a write of a kit thread to a peer that is
// gone leaves nothing pending for the application's code that thread runs
// next, and one sent to the process stays for the application's own wait.
// Each case runs in a child process: a signal gone wrong ends it, which the
// test reads from its status (141 for SIGPIPE).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "VRLSdwan/Utils/MainUIQueue.h"
#include "VRLSdwan/Utils/SigpipeHold.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "VRLSdwan/Utils/VRLGuardedRun.h"
#include "VRLSdwan/Utils/VRLThread.h"
#include "tests/support/TestProcess.h"
#include "tests/support/TestWait.h"

namespace {

// A child waits this long for the application's sigwait; the signal is
// pending before the wait begins, so it returns at once when all is well.
constexpr time_t kSigwaitSeconds = 5;

sigset_t pipeOnly() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    return pipe;
}

// A write to a socket whose peer is closed: EPIPE, and SIGPIPE raised on the
// writing thread.
void writeToAGonePeer() {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    close(pair[1]);
    errno = 0;
    EXPECT_EQ(write(pair[0], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(pair[0]);
}

// What a delegate that relies on the default SIGPIPE may do.
void unblockSigpipe() {
    const sigset_t pipe = pipeOnly();
    pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
}

// Runs `first` and then `second` as two tasks of one kit thread and waits
// for both; each scheduler is a way the kit hands a thread to code.
using TwoTasks = std::function<void(std::function<void()> first, std::function<void()> second)>;

void onADispatchQueue(std::function<void()> first, std::function<void()> second) {
    VRLDispatch dispatch;
    dispatch.init(1);  // one thread, so both tasks run on it
    const VRLStrand q = dispatch.createQueue();
    std::atomic<bool> done{false};
    dispatch.runOnQueue(q, std::move(first));
    dispatch.runOnQueue(q, [&] {
        second();
        done = true;
    });
    ASSERT_TRUE(vrl::test::waitUntil([&] { return done.load(); }));
}

void onADispatchTimer(std::function<void()> first, std::function<void()> second) {
    VRLDispatch dispatch;
    dispatch.init(1);
    const VRLStrand q = dispatch.createQueue();
    std::atomic<bool> done{false};
    dispatch.runOnQueue(q, std::move(first));
    dispatch.scheduleOnQueue(
        q,
        [&] {
            second();
            done = true;
        },
        1);
    ASSERT_TRUE(vrl::test::waitUntil([&] { return done.load(); }));
}

void onTheMainThreadQueuesStandIn(std::function<void()> first, std::function<void()> second) {
    std::atomic<bool> done{false};
    MainUIQueue::instance().post(std::move(first), 0);
    MainUIQueue::instance().post(
        [&] {
            second();
            done = true;
        },
        0);
    ASSERT_TRUE(vrl::test::waitUntil([&] { return done.load(); }));
}

void asGuardedCalls(std::function<void()> first, std::function<void()> second) {
    VRLThread observerThread("observer", [&] {
        vrl::runGuarded("first call", first);
        vrl::runGuarded("second call", second);
    });
}

void failedWriteThenUnblock(const TwoTasks& run) {
    run(writeToAGonePeer, unblockSigpipe);
    std::printf("alive after the unblock\n");
}

// Child scenarios (run only through the test below).
TEST(SigpipeChild, DISABLED_ADispatchQueueFunction) { failedWriteThenUnblock(onADispatchQueue); }
TEST(SigpipeChild, DISABLED_ADispatchTimer) { failedWriteThenUnblock(onADispatchTimer); }
TEST(SigpipeChild, DISABLED_TheMainThreadQueuesStandIn) { failedWriteThenUnblock(onTheMainThreadQueuesStandIn); }
TEST(SigpipeChild, DISABLED_AGuardedCall) { failedWriteThenUnblock(asGuardedCalls); }

// Runs each child scenario: it must end normally, having printed `alive`.
void expectEachChildLives(std::initializer_list<const char*> children, const char* alive) {
    for (const char* child : children) {
        SCOPED_TRACE(child);
        std::string out;
        const int status = vrltest::runChildCase(std::string("SigpipeChild.") + child, &out);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find(alive), std::string::npos) << out;
    }
}

TEST(SigpipeHold, AKitThreadsFailedWriteLeavesNothingForItsNextTask) {
    expectEachChildLives({"DISABLED_ADispatchQueueFunction", "DISABLED_ADispatchTimer",
                          "DISABLED_TheMainThreadQueuesStandIn", "DISABLED_AGuardedCall"},
                         "alive after the unblock");
}

// A call of the application that unblocks SIGPIPE and leaves it so, then
// the kit's next write on that thread to a gone peer: it fails with EPIPE.
void unblockThenFailedWrite(const TwoTasks& run) {
    run(unblockSigpipe, writeToAGonePeer);
    std::printf("alive after the write\n");
}

TEST(SigpipeChild, DISABLED_ADispatchQueueFunctionUnblocksFirst) { unblockThenFailedWrite(onADispatchQueue); }
TEST(SigpipeChild, DISABLED_ADispatchTimerUnblocksFirst) { unblockThenFailedWrite(onADispatchTimer); }
TEST(SigpipeChild, DISABLED_TheMainThreadQueuesStandInUnblocksFirst) {
    unblockThenFailedWrite(onTheMainThreadQueuesStandIn);
}
TEST(SigpipeChild, DISABLED_AGuardedCallUnblocksFirst) { unblockThenFailedWrite(asGuardedCalls); }

TEST(SigpipeHold, ACallThatUnblocksLeavesTheKitsNextWriteHeld) {
    expectEachChildLives({"DISABLED_ADispatchQueueFunctionUnblocksFirst", "DISABLED_ADispatchTimerUnblocksFirst",
                          "DISABLED_TheMainThreadQueuesStandInUnblocksFirst", "DISABLED_AGuardedCallUnblocksFirst"},
                         "alive after the write");
}

// Kit tasks on one dispatch queue around an application's call.
// A delegate the kit calls from inside its task, after an earlier task's
// failed write.
TEST(SigpipeChild, DISABLED_ADelegateCalledFromAKitTask) {
    onADispatchQueue(writeToAGonePeer, [] { vrl::runGuarded("delegate", unblockSigpipe); });
    std::printf("alive after the tasks\n");
}
// A failed write whose errno a later failure of the same task replaces.
TEST(SigpipeChild, DISABLED_AFailedWriteThenAnotherFailure) {
    onADispatchQueue(
        [] {
            writeToAGonePeer();
            EXPECT_EQ(close(-1), -1);
        },
        unblockSigpipe);
    std::printf("alive after the tasks\n");
}
// A delegate that unblocks and then, in the same body, writes through the
// kit (whose writes to a peer hold the signal back themselves), then the
// kit's next task writes too.
TEST(SigpipeChild, DISABLED_ADelegateWritesThroughTheKitAfterUnblocking) {
    onADispatchQueue(
        [] {
            unblockSigpipe();
            const vrl::SigpipeHold kitWrite;
            writeToAGonePeer();
        },
        writeToAGonePeer);
    std::printf("alive after the tasks\n");
}

TEST(SigpipeHold, AnApplicationCallInsideAKitTaskMeetsNoSigpipe) {
    expectEachChildLives({"DISABLED_ADelegateCalledFromAKitTask", "DISABLED_AFailedWriteThenAnotherFailure",
                          "DISABLED_ADelegateWritesThroughTheKitAfterUnblocking"},
                         "alive after the tasks");
}

bool sigpipeBlocked() {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return sigismember(&mask, SIGPIPE) == 1;
}

// No signal is raised here, so these run in the test's own process.
TEST(SigpipeHold, AGuardedCallKeepsTheCallersErrnoAndAnApplicationThreadsMask) {
    VRLThread kitThread("kit thread", [] {
        errno = EINTR;
        vrl::runGuarded("sets none", [] {});
        EXPECT_EQ(errno, EINTR) << "a call that sets no errno gives the caller's back";
        vrl::runGuarded("fails", [] { EXPECT_EQ(close(-1), -1); });
        EXPECT_EQ(errno, EBADF) << "a call's own errno reaches its caller";
        vrl::runGuarded("unblocks", unblockSigpipe);
        EXPECT_TRUE(sigpipeBlocked()) << "a kit thread holds SIGPIPE back again after the call";
    });
    kitThread.join();
    std::thread applicationThread([] {
        unblockSigpipe();
        vrl::runGuarded("on the application's thread", [] {});
        EXPECT_FALSE(sigpipeBlocked()) << "an application's thread keeps its mask";
    });
    applicationThread.join();
}

// Child scenario: every thread holds SIGPIPE back, as an application that
// waits for it with sigwait does, and the signal is sent to the process
// while the kit is at work: inside a hold on the application's thread, and
// beside kit threads whose own writes fail and whose tasks drop their own.
TEST(SigpipeChild, DISABLED_ASignalSentToTheProcessStaysForTheApplication) {
    const sigset_t pipe = pipeOnly();
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    {
        const vrl::SigpipeHold hold;
        kill(getpid(), SIGPIPE);
    }
    VRLDispatch dispatch;
    dispatch.init(2);
    std::atomic<int> done{0};
    for (int i = 0; i < 2; ++i) {
        const VRLStrand q = dispatch.createQueue();
        dispatch.runOnQueue(q, writeToAGonePeer);
        dispatch.runOnQueue(q, [&] { ++done; });
    }
    ASSERT_TRUE(vrl::test::waitUntil([&] { return done.load() == 2; }));
    {
        const vrl::SigpipeHold hold;
        writeToAGonePeer();
    }
    const timespec wait{kSigwaitSeconds, 0};
    const int got = sigtimedwait(&pipe, nullptr, &wait);
    std::printf("the application's wait: %s\n", got == SIGPIPE ? "SIGPIPE" : "nothing");
    // Taken once, it is gone: nothing of the kit's own writes is left over.
    const timespec none{0, 0};
    std::printf("then: %s\n", sigtimedwait(&pipe, nullptr, &none) == SIGPIPE ? "another SIGPIPE" : "nothing");
}

TEST(SigpipeHold, ASignalSentToTheProcessIsNeverTakenByTheKit) {
    std::string out;
    const int status =
        vrltest::runChildCase("SigpipeChild.DISABLED_ASignalSentToTheProcessStaysForTheApplication", &out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("the application's wait: SIGPIPE"), std::string::npos) << out;
    EXPECT_NE(out.find("then: nothing"), std::string::npos) << out;
}

// Child scenario: every thread holds SIGPIPE back and one is sent to the
// process before the kit runs many tasks on two queues: empty ones, and now
// and then a failed write, a timer and a guarded call. The application's
// wait then gets the process's signal; and once it is taken, a last task on
// each queue that unblocks the signal meets nothing the writes left.
TEST(SigpipeChild, DISABLED_ASignalSentToTheProcessOutlivesManyKitTasks) {
    constexpr int kTasksPerQueue = 2000;
    constexpr int kWriteEvery = 100;
    constexpr int kQueues = 2;
    const sigset_t pipe = pipeOnly();
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    kill(getpid(), SIGPIPE);
    VRLDispatch dispatch;
    dispatch.init(kQueues);
    std::atomic<int> done{0};
    std::vector<VRLStrand> queues;
    for (int q = 0; q < kQueues; ++q) queues.push_back(dispatch.createQueue());
    for (int i = 0; i < kTasksPerQueue; ++i) {
        for (const VRLStrand& q : queues) {
            if (i % kWriteEvery == 0) {
                dispatch.runOnQueue(q, writeToAGonePeer);
                dispatch.scheduleOnQueue(q, [&] { ++done; }, 0);
                dispatch.runOnQueue(q, [&] { vrl::runGuarded("delegate", [&] { ++done; }); });
            } else {
                dispatch.runOnQueue(q, [&] { ++done; });
            }
        }
    }
    const int expected = kQueues * (kTasksPerQueue + kTasksPerQueue / kWriteEvery);
    ASSERT_TRUE(vrl::test::waitUntil([&] { return done.load() == expected; }));
    const timespec wait{kSigwaitSeconds, 0};
    std::printf("the application's wait: %s\n", sigtimedwait(&pipe, nullptr, &wait) == SIGPIPE ? "SIGPIPE" : "nothing");
    for (const VRLStrand& q : queues) {
        dispatch.runOnQueue(q, [&] {
            unblockSigpipe();
            ++done;
        });
    }
    ASSERT_TRUE(vrl::test::waitUntil([&] { return done.load() == expected + kQueues; }));
    std::printf("alive after the unblocks\n");
}

TEST(SigpipeHold, ASignalSentToTheProcessOutlivesManyKitTasks) {
    std::string out;
    const int status = vrltest::runChildCase("SigpipeChild.DISABLED_ASignalSentToTheProcessOutlivesManyKitTasks", &out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("the application's wait: SIGPIPE"), std::string::npos) << out;
    EXPECT_NE(out.find("alive after the unblocks"), std::string::npos) << out;
}

}  // namespace

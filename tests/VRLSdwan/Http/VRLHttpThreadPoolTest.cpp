// The HTTP worker pool: size by cores, thread names as the kernel shows
// them, tasks that throw, destruction with queued or self-owned tasks, and a
// pool nobody destroys whose request is still waiting when the process exits.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include "VRLSdwan/Http/corbalith/VRLHttpClient.h"
#include "VRLSdwan/Http/corbalith/VRLHttpExitHook.h"
#include "VRLSdwan/Http/corbalith/VRLHttpThreadPool.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLThread.h"
#include "VRLSdwan/Utils/VRLUtils.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestProcess.h"

// The exit child's pool, never destroyed. A global of external linkage keeps
// it reachable for the leak checker.
std::shared_ptr<VRLHttpThreadPool>* gVRLHttpThreadPoolChildPool = nullptr;

namespace {

std::string kernelThreadName() {
    auto text = vrltest::readFile("/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/comm");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Blocks `n` tasks until all have arrived, so each runs on its own thread.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    bool open = false;

    void arriveAndWait(int n) {
        std::unique_lock<std::mutex> lk(m);
        if (++arrived == n) open = true;
        cv.notify_all();
        cv.wait(lk, [&] { return open; });
    }
    void release() {
        std::lock_guard<std::mutex> lk(m);
        open = true;
        cv.notify_all();
    }
};

TEST(VRLHttpThreadPoolTest, SizeFollowsCoresBetweenTwoAndFive) {
    const int expected[] = {2, 2, 2, 3, 4, 5, 5};
    const int cores[] = {0, 1, 2, 3, 4, 5, 16};
    for (size_t i = 0; i < sizeof(cores) / sizeof(cores[0]); ++i) {
        EXPECT_EQ(VRLHttpThreadPool::threadCountFor(cores[i]), expected[i]) << cores[i];
    }
    EXPECT_EQ(VRLHttpThreadPool::initWithCores(1)->threadCount(), 2);
    EXPECT_EQ(VRLHttpThreadPool::initWithCores(16)->threadCount(), 5);
}

TEST(VRLHttpThreadPoolTest, EveryThreadCarriesThePoolsNumberedName) {
    auto names = [](const std::shared_ptr<VRLHttpThreadPool>& pool) {
        const int n = pool->threadCount();
        Gate gate;
        std::mutex m;
        std::set<std::string> seen;
        std::set<std::thread::id> ids;
        std::atomic<int> done{0};
        for (int i = 0; i < n; ++i) {
            pool->execute([&] {
                gate.arriveAndWait(n);
                {
                    std::lock_guard<std::mutex> lk(m);
                    seen.insert(kernelThreadName());
                    ids.insert(std::this_thread::get_id());
                }
                // Last touch of this frame's state: the caller returns once
                // every task has counted itself.
                ++done;
            });
        }
        while (done.load() < n) std::this_thread::yield();
        EXPECT_EQ(ids.size(), static_cast<size_t>(n));
        return seen;
    };
    // Pools are numbered from 1 in creation order across the process.
    const int before = VRLHttpThreadPool::poolsMadeForTesting();
    auto first = VRLHttpThreadPool::initWithCores(4);
    auto second = VRLHttpThreadPool::initWithCores(3);
    auto a = names(first);
    auto b = names(second);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(*a.begin(), VRLUtils::os_thread_name("CorbixHttpPool_" + std::to_string(before + 1)));
    EXPECT_EQ(*b.begin(), VRLUtils::os_thread_name("CorbixHttpPool_" + std::to_string(before + 2)));
}

TEST(VRLHttpThreadPoolTest, ThrowingTasksAreLoggedAndTheThreadsGoOn) {
    vrltest::LogCapture logs;
    auto pool = VRLHttpThreadPool::initWithCores(2);
    std::atomic<int> ran{0};
    for (int i = 0; i < 6; ++i) {
        pool->execute([&, i] {
            if (i % 2 == 0) throw std::runtime_error("task broke");
            ++ran;
        });
    }
    pool.reset();  // joins after the queue is worked off or dropped
    EXPECT_LE(ran.load(), 3);
    Gate gate;  // outlives pool2, whose threads touch it until joined
    std::atomic<int> ran2{0};
    auto pool2 = VRLHttpThreadPool::initWithCores(2);
    for (int i = 0; i < 4; ++i) {
        pool2->execute([&, i] {
            if (i == 0) throw 42;
            ++ran2;
            if (ran2 == 3) gate.release();
        });
    }
    gate.arriveAndWait(1000);  // opened by the third successful task
    EXPECT_EQ(ran2.load(), 3);
    // The throwing task runs on the other thread and may log after the gate opens.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!logs.contains("http task ended with an unknown exception") &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(logs.contains("http task ended with an unknown exception"));
}

TEST(VRLHttpThreadPoolTest, DestructionDropsQueuedTasksAndTellsTheirOwners) {
    vrltest::LogCapture logs;
    // The logger's first line sets it up; have that done before the pool's
    // destructor runs, so its stop follows the reset without delay.
    VRL_LOGI("warming up the logger");
    auto pool = VRLHttpThreadPool::initWithCores(2);
    Gate gate;
    std::atomic<int> started{0}, dropped{0}, ranLate{0};
    for (int i = 0; i < 2; ++i) {
        pool->execute([&] {
            ++started;
            gate.arriveAndWait(1000);
        });
    }
    while (started.load() < 2) std::this_thread::yield();
    for (int i = 0; i < 3; ++i) pool->execute([&] { ++ranLate; }, [&] { ++dropped; });
    std::thread opener([&] {
        // Long enough for the destructor to have stopped the pool.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        gate.release();
    });
    pool.reset();
    opener.join();
    EXPECT_EQ(ranLate.load(), 0);
    EXPECT_EQ(dropped.load(), 3);
    EXPECT_TRUE(logs.contains("Join http thread pool... "));
    EXPECT_TRUE(logs.contains("Http thread pool joined."));
}

TEST(VRLHttpThreadPoolTest, LastReferenceReleasedOnItsOwnThreadDoesNotWaitForItself) {
    vrltest::LogCapture logs;
    auto pool = VRLHttpThreadPool::initWithCores(2);
    std::atomic<bool> finished{false};
    auto* raw = pool.get();
    raw->execute([p = std::move(pool), &finished]() mutable {
        p.reset();
        finished = true;
    });
    while (!finished.load()) std::this_thread::yield();
    EXPECT_TRUE(logs.contains("Should not happen: threadpool dtor running in its self thread"));
    EXPECT_FALSE(logs.contains("Http thread pool joined."));
}

// Names of this process's threads as the kernel shows them.
std::multiset<std::string> liveThreadNames() {
    std::multiset<std::string> names;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        auto text = vrltest::readFile(std::string("/proc/self/task/") + e->d_name + "/comm");
        while (!text.empty() && text.back() == '\n') text.pop_back();
        names.insert(text);
    }
    closedir(d);
    return names;
}

TEST(VRLHttpThreadPoolTest, PoolReleasedOnItsOwnThreadLeavesNoUnjoinedThread) {
    // Whatever earlier cases handed over is joined first.
    ASSERT_EQ(VRLThread::reapForTesting(std::chrono::seconds(10)), 0u);
    auto pool = VRLHttpThreadPool::initWithCores(3);
    const std::string name = VRLUtils::os_thread_name("CorbixHttpPool_" +
                                                      std::to_string(VRLHttpThreadPool::poolsMadeForTesting()));
    std::atomic<int> dropped{0}, busy{0};
    std::atomic<bool> released{false}, queued{false};
    Gate hold;
    auto* raw = pool.get();
    for (int i = 0; i < 2; ++i) {
        raw->execute([&] {
            ++busy;
            hold.arriveAndWait(1000);
        });
    }
    raw->execute([p = std::move(pool), &released, &busy, &queued]() mutable {
        while (busy.load() < 2 || !queued.load()) std::this_thread::yield();
        p.reset();  // its two siblings are in the middle of a task
        released = true;
    });
    // Every thread is busy, so this one is still queued when the pool goes.
    raw->execute([] {}, [&dropped] { ++dropped; });
    queued = true;  // `raw` is not touched after this
    while (!released.load()) std::this_thread::yield();
    // Every thread of the pool now belongs to the reaper, which joins it: no
    // thread is left that nobody would join before the process ends.
    EXPECT_GE(VRLThread::reaperPendingForTesting(), 1u);
    hold.release();
    EXPECT_EQ(VRLThread::reapForTesting(std::chrono::seconds(10)), 0u);
    // A joined thread may stay listed by the kernel for a moment.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (liveThreadNames().count(name) != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(liveThreadNames().count(name), 0u);
    EXPECT_EQ(dropped.load(), 1);
}

// A loopback listener that never accepts: a TLS client connects (the
// kernel completes the handshake) and then waits for a server hello that
// never comes. Its descriptor is left to the process's end on purpose.
int silentListener(int& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

// Child scenario (run only through the test below): a pool that is never
// destroyed still waits for a reply when main returns.
TEST(VRLHttpThreadPoolChild, DISABLED_RequestInFlightAtExit) {
    constexpr int kConnectMs = 8000;
    constexpr int kIoMs = 60000;  // far beyond the exit
    constexpr int kArrivalWaitMs = 10000;
    int port = 0;
    const int listener = silentListener(port);
    ASSERT_GE(listener, 0);
    // Never destroyed, as when a pool's owner is kept alive by its own
    // requests.
    gVRLHttpThreadPoolChildPool = new std::shared_ptr<VRLHttpThreadPool>(VRLHttpThreadPool::initWithCores(2));
    (*gVRLHttpThreadPoolChildPool)->execute([port] {
        try {
            VRLHttpClient::getIns_()->get("127.0.0.1", port, "/never", {}, kConnectMs, kIoMs);
        } catch (...) {
        }
        // What a completion learns of the exit, so it starts nothing new.
        if (VRLHttpExitHook::exiting()) std::printf("exit seen\n");
        std::printf("request ended\n");
        std::fflush(stdout);
    });
    // The connection waits in the listener's backlog once the request is
    // in flight.
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, kArrivalWaitMs), 1);
    std::printf("child leaves main\n");
    std::fflush(stdout);
}

TEST(VRLHttpThreadPoolTest, RequestInFlightAtExitIsCutShortAndTheProcessExitsCleanly) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::string out;
        const int status = vrltest::runCommand({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                                "--gtest_filter=VRLHttpThreadPoolChild.DISABLED_RequestInFlightAtExit"},
                                               &out);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("child leaves main"), std::string::npos) << out;
        // The request ended during the exit, before the process did.
        EXPECT_NE(out.find("request ended"), std::string::npos) << out;
        EXPECT_NE(out.find("exit seen"), std::string::npos) << out;
    }
}

}  // namespace

// The facade's two worker threads: close() joins them (nothing is left to
// the reaper) and work still queued at close waits for the next start; a
// facade destroyed by a handler on its own worker does not wait for itself.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>

#include "tests/VRLSdwan/Core/FacadeTestSupport.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLThread.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestWait.h"

using facadetest::ScriptedFactory;
using vrl::test::waitUntil;

namespace {

constexpr long long kUid = 7301;
constexpr auto kReapWait = std::chrono::seconds(5);

// Threads of this process whose kernel name starts with "CorbixSdwan_".
int workerThreads() {
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    while (dirent* e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(f, name);
        n += name.rfind("CorbixSdwan_", 0) == 0;
    }
    if (d) closedir(d);
    return n;
}

// Nobody is logged in, so registration asks the service for nothing: no
// request in flight holds the facade.
struct Facade {
    explicit Facade(const std::string& dir)
        : factory(std::make_shared<ScriptedFactory>(kUid, false)),
          sdwan(VRLSdwan::createWithEnv(VRLOption("workers-test", ""), factory, dir)) {}
    // A media session starts the workers; it is closed at once, only the
    // workers matter here.
    void startWorkers(long long sessionId) {
        auto session = sdwan->newTransportSession(sessionId, {}, VRLTransportSessionTypeDefault, false);
        ASSERT_TRUE(session);
        session->close();
    }
    std::shared_ptr<ScriptedFactory> factory;
    std::shared_ptr<VRLSdwan> sdwan;
};

}  // namespace

TEST(VRLSdwanWorkers, CloseJoinsTheWorkersAndQueuedWorkWaitsForTheNextStart) {
    vrl::ScopedManualClock clock;
    vrltest::TestDataDir dir;
    const int before = workerThreads();
    Facade f(dir.path());
    f.startWorkers(1);
    EXPECT_TRUE(waitUntil([&] { return workerThreads() == before + VRLSdwan::kWorkerThreads; }));
    auto io = f.sdwan->workContextForTesting();
    ASSERT_TRUE(io);

    // One handler is running when close() begins; a timer due long after is
    // the work a session would still have queued.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> inFlight{false}, inFlightDone{false}, lateRan{false};
    boost::asio::post(*io, [&, released] {
        inFlight = true;
        released.wait();
        inFlightDone = true;
    });
    vrl::SteadyTimer late(*io);
    late.expires_after(std::chrono::seconds(60));
    late.async_wait([&](const boost::system::error_code& ec) {
        if (!ec) lateRan = true;
    });
    ASSERT_TRUE(waitUntil([&] { return inFlight.load(); }));

    vrltest::LogCapture log;
    auto closing = std::async(std::launch::async, [&] { f.sdwan->close(); });
    // The queued work keeps the workers busy past the drain wait.
    ASSERT_TRUE(waitUntil([&] { return log.contains("sdwan workers still busy at close"); }));
    release.set_value();
    ASSERT_EQ(closing.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    closing.get();
    // The handler in flight finished before close returned; both workers
    // were joined, none handed off.
    EXPECT_TRUE(inFlightDone.load());
    EXPECT_EQ(workerThreads(), before);
    EXPECT_FALSE(log.contains("thread CorbixSdwan_")) << "no worker outlived its join or went to the reaper";
    EXPECT_EQ(log.count("sdwan work thread"), 2u);

    // The timer falls due while the facade is closed: nothing runs it.
    vrl::KitClock::advanceMsForTesting(61000);
    EXPECT_FALSE(lateRan.load());
    // The next media session starts the workers again, and the queued work
    // runs then.
    f.startWorkers(2);
    EXPECT_TRUE(waitUntil([&] { return lateRan.load(); }));
    EXPECT_TRUE(waitUntil([&] { return workerThreads() == before + VRLSdwan::kWorkerThreads; }));
    f.sdwan->close();
    EXPECT_EQ(workerThreads(), before);
}

TEST(VRLSdwanWorkers, AFacadeDestroyedOnItsOwnWorkerDoesNotWaitForItself) {
    vrltest::TestDataDir dir;
    const int before = workerThreads();
    Facade f(dir.path());
    // After a close the facade is nobody's shared instance: the handler
    // below holds the last reference.
    f.startWorkers(1);
    f.sdwan->close();
    f.startWorkers(2);
    auto io = f.sdwan->workContextForTesting();
    ASSERT_TRUE(io);
    std::weak_ptr<VRLSdwan> weak = f.sdwan;

    vrltest::LogCapture log;
    std::atomic<bool> destroyed{false};
    boost::asio::post(*io, [owner = std::move(f.sdwan), &destroyed]() mutable {
        owner.reset();
        destroyed = true;
    });
    ASSERT_TRUE(waitUntil([&] { return destroyed.load(); }));
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(log.contains("handed to the reaper: released on its own thread"));
    // The worker the facade ended on leaves once the handler returns.
    EXPECT_EQ(VRLThread::reapForTesting(kReapWait), 0u);
    EXPECT_EQ(workerThreads(), before);
}

// Two threads start the first media sessions of a facade at once: the one
// that finds no work context makes it while the other looks for it. Both
// sessions run on that context and its one pair of workers.
TEST(VRLSdwanWorkers, TheFirstSessionsStartedAtOnceShareOneWorkContext) {
    vrltest::TestDataDir dir;
    const int before = workerThreads();
    Facade f(dir.path());
    std::shared_ptr<VRLTransportSession> second;
    std::thread other([&] { second = f.sdwan->newTransportSession(2, {}, VRLTransportSessionTypeDefault, false); });
    const auto first = f.sdwan->newTransportSession(1, {}, VRLTransportSessionTypeDefault, false);
    other.join();
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(f.sdwan->workContextForTesting());
    EXPECT_TRUE(waitUntil([&] { return workerThreads() == before + VRLSdwan::kWorkerThreads; }));
    first->close();
    second->close();
    f.sdwan->close();
    EXPECT_EQ(workerThreads(), before);
}

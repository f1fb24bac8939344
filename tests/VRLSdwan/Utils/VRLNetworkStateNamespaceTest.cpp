// The reachability monitor against the real kernel, inside a network
// namespace the test creates: a veth pair whose default route the test adds
// and removes with the ip tool. Nothing leaves the namespace. Where
// namespaces are not permitted the tests are skipped with the reason.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "VRLSdwan/Utils/CorbalithNetworkInfo.h"
#include "VRLSdwan/Utils/VRLNetworkState.h"
#include "tests/support/TestProcess.h"
#include "tests/support/TestWait.h"
#include "VRLSdwan/Utils/VRLThread.h"
#include "VRLSdwan/Utils/VRLUtils.h"
#include "tests/support/TestDataDir.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kSignalWait = 5s;
// How long the test listens for a signal that must not come.
constexpr auto kQuietWait = 300ms;

// Moves the calling thread (and what it starts later) into a new network
// namespace, and back at the end.
class NetworkNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        original_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(original_, 0) << std::strerror(errno);
        if (unshare(CLONE_NEWNET) != 0) {
            GTEST_SKIP() << "network namespaces are not permitted here (unshare(CLONE_NEWNET): "
                         << std::strerror(errno) << "); the reachability test against the kernel is skipped";
        }
        entered_ = true;
        if (vrltest::runCommand({"ip", "link", "set", "lo", "up"}) != 0)
            GTEST_SKIP() << "the ip tool (iproute2) cannot configure the namespace; skipped";
    }
    void TearDown() override {
        if (entered_ && setns(original_, CLONE_NEWNET) != 0) ADD_FAILURE() << "setns back: " << std::strerror(errno);
        if (original_ >= 0) close(original_);
    }

    static void ip(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"ip"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        ASSERT_EQ(vrltest::runCommand(argv, &out), 0) << out;
    }
    // veth pair v0/v1, both up, 10.255.0.1/24 on v0: no default route yet.
    static void addVethPair() {
        ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"});
        ip({"addr", "add", "10.255.0.1/24", "dev", "v0"});
        ip({"link", "set", "v1", "up"});
        ip({"link", "set", "v0", "up"});
    }

private:
    int original_ = -1;
    bool entered_ = false;
};

// The statuses seen by the change signal's slot, in order.
class SignalLog {
public:
    explicit SignalLog(VRLNetworkState& monitor) : monitor_(monitor) {
        connection_ = monitor.changeSignal.connect([this] {
            std::lock_guard<std::mutex> l(m_);
            statuses_.push_back(monitor_.storedStatusForTesting());
            cv_.notify_all();
        });
    }
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, kSignalWait, [&] { return statuses_.size() >= n; });
    }
    std::vector<int> statuses() {
        std::lock_guard<std::mutex> l(m_);
        return statuses_;
    }

private:
    VRLNetworkState& monitor_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<int> statuses_;
    boost::signals2::scoped_connection connection_;
};

bool waitForStatus(VRLNetworkState& monitor, int status) {
    return vrl::test::waitUntil([&] { return monitor.storedStatusForTesting() == status; }, kSignalWait);
}

TEST_F(NetworkNamespace, SignalFiresOncePerRealChange) {
    VRLNetworkState monitor;
    SignalLog log(monitor);
    EXPECT_FALSE(monitor.isReachable());  // loopback only, before start()

    monitor.start();
    ASSERT_TRUE(waitForStatus(monitor, 0));
    addVethPair();  // links, an address and a subnet route: still no default route
    EXPECT_FALSE(monitor.isReachable());

    ip({"route", "add", "default", "via", "10.255.0.2", "dev", "v0"});
    ASSERT_TRUE(log.waitFor(1));
    EXPECT_TRUE(monitor.isReachable());

    // Kernel events that leave the network reachable.
    ip({"route", "replace", "default", "via", "10.255.0.3", "dev", "v0"});
    ip({"addr", "add", "10.255.0.9/24", "dev", "v0"});
    ip({"route", "del", "default"});
    ASSERT_TRUE(log.waitFor(2));
    EXPECT_FALSE(monitor.isReachable());

    // Taking the link down removes the default route that leaves through it.
    ip({"route", "add", "default", "via", "10.255.0.2", "dev", "v0"});
    ASSERT_TRUE(log.waitFor(3));
    ip({"link", "set", "v0", "down"});
    ASSERT_TRUE(log.waitFor(4));
    ip({"link", "set", "v0", "up"});  // back up, but without a default route
    std::this_thread::sleep_for(kQuietWait);

    EXPECT_EQ(log.statuses(), (std::vector<int>{100, 0, 100, 0}));
    monitor.stop();
    EXPECT_EQ(monitor.storedStatusForTesting(), -1);
    EXPECT_EQ(monitor.reachabilityStatus(), 100);
}

TEST_F(NetworkNamespace, ReachableAtStartIsTakenWithoutSignal) {
    addVethPair();
    ip({"route", "add", "default", "dev", "v0"});  // a route without a gateway counts too
    VRLNetworkState monitor;
    SignalLog log(monitor);
    monitor.start();
    ASSERT_TRUE(waitForStatus(monitor, 100));
    ip({"addr", "del", "10.255.0.1/24", "dev", "v0"});  // no address left on the way out
    ASSERT_TRUE(log.waitFor(1));
    EXPECT_EQ(log.statuses(), (std::vector<int>{0}));
}

// Threads of this process whose kernel name is `name`.
size_t threadsNamed(const std::string& name) {
    size_t n = 0;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string comm = vrltest::readFile(std::string("/proc/self/task/") + e->d_name + "/comm");
        while (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm == name) ++n;
    }
    closedir(d);
    return n;
}

TEST_F(NetworkNamespace, DestroyingAStartedMonitorIsSafe) {
    addVethPair();
    const std::string watchThread = VRLUtils::os_thread_name("VRLNetworkState");
    ASSERT_EQ(VRLThread::reapForTesting(kSignalWait), 0u);
    ASSERT_EQ(threadsNamed(watchThread), 0u);
    std::atomic<bool> churn{true};
    // Route changes keep the watch thread busy while monitors come and go.
    std::thread churner([&] {
        while (churn.load()) {
            vrltest::runCommand({"ip", "route", "replace", "default", "via", "10.255.0.2", "dev", "v0"});
            vrltest::runCommand({"ip", "route", "del", "default"});
        }
    });
    for (int i = 0; i < 20; ++i) {
        auto monitor = std::make_unique<VRLNetworkState>();
        auto signals = std::make_shared<std::atomic<int>>(0);
        monitor->changeSignal.connect([signals] { ++*signals; });
        monitor->start();
        // The thread names itself as it starts.
        const auto deadline = std::chrono::steady_clock::now() + kSignalWait;
        while (threadsNamed(watchThread) == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(threadsNamed(watchThread), 1u) << "round " << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 4 * 5));
        monitor.reset();
        // The destructor joined the watch thread itself: nothing was handed
        // over and no signal can follow. (The kernel may list a joined
        // thread for a moment longer, so its disappearance is awaited.)
        EXPECT_EQ(VRLThread::reaperPendingForTesting(), 0u) << "round " << i;
        const auto gone = std::chrono::steady_clock::now() + kSignalWait;
        while (threadsNamed(watchThread) != 0 && std::chrono::steady_clock::now() < gone) {
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(threadsNamed(watchThread), 0u) << "round " << i;
        const int seen = signals->load();
        EXPECT_EQ(signals.use_count(), 1) << "round " << i;
        EXPECT_EQ(signals->load(), seen);
    }
    churn.store(false);
    churner.join();
}

TEST_F(NetworkNamespace, ASlotMayStopItsMonitor) {
    addVethPair();
    VRLNetworkState monitor;
    std::atomic<int> calls{0};
    monitor.changeSignal.connect([&] {
        ++calls;
        monitor.stop();  // on the watch thread itself
    });
    monitor.start();
    ASSERT_TRUE(waitForStatus(monitor, 0));
    ip({"route", "add", "default", "via", "10.255.0.2", "dev", "v0"});
    EXPECT_TRUE(vrl::test::waitUntil([&] { return !monitor.isStarted(); }, kSignalWait));
    ip({"route", "del", "default"});
    std::this_thread::sleep_for(kQuietWait);
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(NetworkNamespace, LocalAddressesOfUpInterfacesInKeyOrder) {
    ip({"link", "add", "zz0", "type", "veth", "peer", "name", "aa0"});
    ip({"link", "add", "mm0", "type", "veth", "peer", "name", "mm1"});
    ip({"addr", "add", "10.255.1.1/24", "dev", "zz0"});
    ip({"addr", "add", "10.255.1.2/24", "dev", "aa0"});
    ip({"addr", "add", "10.255.1.9/24", "dev", "aa0"});  // a second address: the last one is kept
    ip({"addr", "add", "10.255.2.1/24", "dev", "mm0"});  // mm0 stays down
    ip({"addr", "add", "fd00::1/64", "dev", "zz0"});      // IPv6 is not listed
    for (const char* dev : {"zz0", "aa0"}) ip({"link", "set", dev, "up"});

    auto all = Corbalith::getIpOfAllNetworkInterface();
    std::vector<std::string> keys;
    for (const auto& e : all) keys.push_back(e.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"aa0/ipv4", "zz0/ipv4"}));  // lo and mm0 left out
    EXPECT_EQ(all["aa0/ipv4"].address, "10.255.1.9");
    EXPECT_EQ(all["zz0/ipv4"].address, "10.255.1.1");
    EXPECT_EQ(all["zz0/ipv4"].name, "zz0/ipv4");
    EXPECT_EQ(all["zz0/ipv4"].gateway, "");
}

}  // namespace

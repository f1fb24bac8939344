#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "VRLKit/DebugConfig/OXDebugConfig.h"
#include "VRLSdwan/icmp/VRLGatewayPinger.h"
#include "tests/support/TestNetNamespace.h"

namespace {
// Before any thread starts: the pinger only ever reaches this namespace's loopback.
const bool kIsolated = vrltest::enterPrivateNetNamespace();

// Admits every group to ICMP datagram sockets, in this namespace only.
bool openPingSockets() {
    std::ofstream f("/proc/sys/net/ipv4/ping_group_range");
    f << "0 2147483647\n";
    return static_cast<bool>(f.flush());
}

class GatewaySetting {
public:
    explicit GatewaySetting(bool on) { OXDebugConfig::Instance().setValue("net.gateway_traffic", on); }
    ~GatewaySetting() { OXDebugConfig::Instance().erase("net.gateway_traffic"); }
};

struct Loop {
    Loop() : io(std::make_shared<boost::asio::io_context>()), work(io->get_executor()), thread([this] { io->run(); }) {}
    ~Loop() {
        vrl_pinger::closePinger(io.get());
        work.reset();
        io->stop();
        thread.join();
    }
    std::shared_ptr<boost::asio::io_context> io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    std::thread thread;
};
}  // namespace

TEST(GatewayPinger, TargetChoice) {
    const std::vector<std::string> relays = {"10.9.8.7", "10.9.8.6"};
    struct Case {
        const char* local;
        const char* gateway;
        const char* target;
    } cases[] = {{"192.168.5.27", "", "192.168.5.1"}, {"192.168.5.1", "", "192.168.5.2"},
                 {"192.168.5.27", "192.168.5.254", "192.168.5.254"}, {"", "", "10.9.8.6"},
                 {"0.0.0.0", "192.168.5.254", "10.9.8.6"}, {"nodots", "", "10.9.8.7"}, {"10.1.1.", "", "10.9.8.7"}};
    for (const auto& c : cases) EXPECT_EQ(vrl_pinger::chooseTarget(c.local, c.gateway, relays), c.target) << c.local;
    EXPECT_EQ(vrl_pinger::chooseTarget("", "", {}), "");
}

TEST(GatewayPinger, LossFromTheMasks) {
    uint64_t sent[2] = {~0ull, (1ull << 36) - 1};  // 100 requests
    uint64_t got[2] = {~0ull, (1ull << 26) - 1};   // 90 replies
    EXPECT_EQ(VRLGatewayPinger::lossPercent(sent, got, 30, 100), 9) << "(99 - 90) * 100 / 99";
    uint64_t few[2] = {0x1F, 0};
    EXPECT_EQ(VRLGatewayPinger::lossPercent(few, few, 30, 100), -1) << "fewer than 6 sent";
    uint64_t none[2] = {0, 0};
    EXPECT_EQ(VRLGatewayPinger::lossPercent(sent, none, 30, 100), -1) << "no reply yet";
    EXPECT_EQ(VRLGatewayPinger::lossPercent(sent, sent, 30, 100), 0);
}

TEST(GatewayPinger, OffUnlessGatewayTrafficIsAllowed) {
    Loop loop;
    vrl_pinger::resetForTests();
    std::atomic<bool> asked{false};
    vrl_pinger::startPinger(loop.io, [&] { asked = true; return std::string("127.0.0.1"); }, [] { return true; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(asked);
    EXPECT_FALSE(vrl_pinger::current());
}

TEST(GatewayPinger, MeasuresTheLoopbackInItsOwnNamespace) {
    if (!kIsolated || !openPingSockets()) GTEST_SKIP() << "needs a network namespace of its own (root)";
    GatewaySetting allowed(true);
    Loop loop;
    vrl_pinger::resetForTests();
    vrl_pinger::startPinger(loop.io, [] { return std::string("127.0.0.1"); }, [] { return true; });
    auto measured = [] {
        auto p = vrl_pinger::current();
        return p && p->localRtt() >= 0 && p->localLoss() == 0;
    };
    for (int i = 0; i < 500 && !measured(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(measured());
    auto first = vrl_pinger::current();
    EXPECT_EQ(first->target(), "127.0.0.1");
    // A second start from the running loop changes nothing; within 15 s of the
    // last creation a closed pinger is not replaced.
    vrl_pinger::startPinger(loop.io, [] { return std::string("127.0.0.2"); }, [] { return true; });
    EXPECT_EQ(vrl_pinger::current(), first);
    vrl_pinger::closePinger(loop.io.get());
    EXPECT_FALSE(vrl_pinger::current());
    vrl_pinger::startPinger(loop.io, [] { return std::string("127.0.0.1"); }, [] { return true; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(vrl_pinger::current());
}

/*
 * Tests the gateway pinger from its pure helpers up to real echo traffic on the loopback of a
 * private network namespace. The live tests allow gateway traffic, run an io_context on a second
 * thread, clear the pinger's shared state, start it and poll until it reports a round trip without
 * loss. The order matters: the setting is made before the loop and so outlives it, and the pinger
 * is closed before its loop stops. Tests that need the namespace are skipped where it could not be
 * entered.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>

#include "VRLKit/DebugConfig/OXDebugConfig.h"
#include "VRLSdwan/icmp/VRLGatewayPinger.h"
#include "tests/support/TestNetNamespace.h"

namespace {
// Before any thread starts: the pinger only ever reaches this namespace's loopback.
const bool kIsolated = vrltest::enterPrivateNetNamespace();

// Admits every group to ICMP datagram sockets, in this namespace only
// (`open` false: admits none).
bool openPingSockets(bool open = true) {
    std::ofstream f("/proc/sys/net/ipv4/ping_group_range");
    // The file holds a lowest and a highest group id, so "1 0" is an empty range that admits
    // nobody.
    f << (open ? "0 2147483647\n" : "1 0\n");
    // The flush forces the write to happen here, so a refusal by the kernel shows in the result
    // instead of being lost when the stream closes.
    return static_cast<bool>(f.flush());
}

uint32_t bigEndianAt(const std::vector<uint8_t>& b, size_t at, size_t n) {
    // The first byte ends up highest: 0x12 then 0x34 gives 0x1234. With n above 4 the leading
    // bytes would be shifted out.
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | b[at + i];
    return v;
}

// The ones'-complement sum of the message's 16-bit words: 0xFFFF when the
// checksum field is right.
uint16_t onesSum(const std::vector<uint8_t>& b) {
    // Carries collect in the upper half and are folded back in below: 0xFFFE + 0x0002 = 0x10000
    // folds to 0x0001. An odd last byte is not summed.
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < b.size(); i += 2) sum += bigEndianAt(b, i, 2);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

// Checks the echo request layout; `wallUs` is the stamp it should carry
// (negative: only plausibly near now).
void expectEchoRequest(const std::vector<uint8_t>& r, uint16_t id, int64_t wallUs) {
    // A failed ASSERT leaves only this helper, not the calling test, but it keeps the indexing
    // below within the vector.
    ASSERT_EQ(r.size(), VRLGatewayPinger::kRequestBytes);
    EXPECT_EQ(r[0], 8);
    EXPECT_EQ(r[1], 0);
    EXPECT_EQ(onesSum(r), 0xFFFF);
    EXPECT_EQ(bigEndianAt(r, 4, 2), id);
    if (wallUs >= 0) {
        EXPECT_EQ(bigEndianAt(r, 8, 4), static_cast<uint32_t>(wallUs / 1000000));
        EXPECT_EQ(bigEndianAt(r, 12, 4), static_cast<uint32_t>(wallUs % 1000000));
    } else {
        // The exact stamp is unknown for a request read off the wire, so a minute either way is
        // accepted; the microseconds must still be a proper fraction of a second.
        EXPECT_NEAR(static_cast<double>(bigEndianAt(r, 8, 4)), static_cast<double>(time(nullptr)), 60.0);
        EXPECT_LT(bigEndianAt(r, 12, 4), 1000000u);
    }
    // After the two 4-byte time fields the payload counts upwards from 8: byte 16 holds 8, byte 17
    // holds 9.
    for (size_t i = 16; i < r.size(); ++i) EXPECT_EQ(r[i], i - 8) << i;
}

// Sets the gateway traffic switch for one scope and erases it afterwards, so later tests do not
// inherit it.
class GatewaySetting {
public:
    explicit GatewaySetting(bool on) { OXDebugConfig::Instance().setValue("net.gateway_traffic", on); }
    ~GatewaySetting() { OXDebugConfig::Instance().erase("net.gateway_traffic"); }
};

struct Loop {
    // The work guard keeps run() from returning while nothing is queued. The thread uses io, so it
    // has to be the last member declared.
    Loop() : io(std::make_shared<boost::asio::io_context>()), work(io->get_executor()), thread([this] { io->run(); }) {}
    ~Loop() {
        // The pinger is closed while the loop still runs. The join comes last, because destroying
        // a joinable std::thread ends the process.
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
    // Without a gateway the last number of the local address becomes 1, or 2 when the host itself
    // is 1. With no relays either, the answer is empty.
    for (const auto& c : cases) EXPECT_EQ(vrl_pinger::chooseTarget(c.local, c.gateway, relays), c.target) << c.local;
    EXPECT_EQ(vrl_pinger::chooseTarget("", "", {}), "");
}

TEST(GatewayPinger, LossFromTheMasks) {
    // One bit stands for one request: 64 + 36 = 100 sent, and below 64 + 26 = 90 answered.
    uint64_t sent[2] = {~0ull, (1ull << 36) - 1};  // 100 requests
    uint64_t got[2] = {~0ull, (1ull << 26) - 1};   // 90 replies
    EXPECT_EQ(VRLGatewayPinger::lossPercent(sent, got, 30, 100), 9) << "(99 - 90) * 100 / 99";
    // 0x1F has five bits set, one short of the minimum, so even a full set of replies gives no
    // figure.
    uint64_t few[2] = {0x1F, 0};
    EXPECT_EQ(VRLGatewayPinger::lossPercent(few, few, 30, 100), -1) << "fewer than 6 sent";
    uint64_t none[2] = {0, 0};
    EXPECT_EQ(VRLGatewayPinger::lossPercent(sent, none, 30, 100), -1) << "no reply yet";
    // With 100 replies the formula above would give (99 - 100) * 100 / 99 = -1, which means "no
    // figure"; a complete set has to come out as 0.
    EXPECT_EQ(VRLGatewayPinger::lossPercent(sent, sent, 30, 100), 0);
}

TEST(GatewayPinger, OffUnlessGatewayTrafficIsAllowed) {
    Loop loop;
    vrl_pinger::resetForTesting();
    // Atomic because the callback may run on the loop's thread while the test reads the flag.
    std::atomic<bool> asked{false};
    vrl_pinger::startPinger(loop.io, [&] { asked = true; return std::string("127.0.0.1"); }, [] { return true; });
    // No GatewaySetting is made here. The pause gives work posted to the loop time to run, so that
    // a pinger started in spite of the switch would be noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(asked);
    EXPECT_FALSE(vrl_pinger::current());
}

TEST(GatewayPinger, EchoRequestLayout) {
    const int64_t wallUs = 1700000000LL * 1000000 + 123456;
    // Both ends of the 16-bit range, and 0x1234 to reveal swapped bytes.
    for (uint16_t seq : {0, 1, 0x1234, 0xFFFF}) {
        SCOPED_TRACE(seq);
        const auto r = VRLGatewayPinger::echoRequest(0xBEEF, seq, wallUs);
        expectEchoRequest(r, 0xBEEF, wallUs);
        EXPECT_EQ(bigEndianAt(r, 6, 2), seq);
    }
    // Only the low 16 bits of the process id fit: 70000 becomes 4464.
    EXPECT_EQ(VRLGatewayPinger::identifier(), static_cast<uint16_t>(getpid()));
}

// Where datagram ICMP sockets are not admitted, root falls back to a raw
// socket; what it sends is read back from the wire with a raw socket.
TEST(GatewayPinger, RootFallsBackToARawSocketWhenDatagramPingsAreRefused) {
    // openPingSockets stands last so that the short circuit keeps it from writing to the setting
    // outside the private namespace.
    if (!kIsolated || geteuid() != 0 || !openPingSockets(false)) GTEST_SKIP() << "needs root in its own namespace";
    // Opened before the pinger starts, so that its first request is already captured. The receive
    // timeout below keeps recv from blocking for ever.
    const int wire = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    ASSERT_GE(wire, 0);
    timeval tv{5, 0};
    setsockopt(wire, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    GatewaySetting allowed(true);
    Loop loop;
    // The pinger is shared by the whole process and is not created again within 15 s of the last
    // creation, so without this reset an earlier test could keep this one from getting a pinger.
    vrl_pinger::resetForTesting();
    vrl_pinger::startPinger(loop.io, [] { return std::string("127.0.0.1"); }, [] { return true; });
    auto measured = [] {
        auto p = vrl_pinger::current();
        return p && p->localRtt() >= 0 && p->localLoss() == 0;
    };
    // Polls for up to 500 * 10 ms = 5 s and stops as soon as a measurement is there.
    for (int i = 0; i < 500 && !measured(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(measured());
    EXPECT_TRUE(vrl_pinger::current()->raw());

    // The first echo request of ours on the wire (after its IP header).
    std::vector<uint8_t> request;
    for (int i = 0; i < 100 && request.empty(); ++i) {
        uint8_t buf[2048];
        const ssize_t n = recv(wire, buf, sizeof(buf), 0);
        if (n <= 0) break;
        // The low four bits of the first byte give the IP header's length in 32-bit words: 0x45
        // means 5 * 4 = 20 bytes.
        const size_t ip = static_cast<size_t>(buf[0] & 0x0F) * 4;
        // The loopback also delivers the replies, which are not type 8. The length check comes
        // first and covers the identifier bytes read next.
        if (static_cast<size_t>(n) < ip + 8 || buf[ip] != 8) continue;
        if (((buf[ip + 4] << 8) | buf[ip + 5]) != VRLGatewayPinger::identifier()) continue;
        request.assign(buf + ip, buf + n);
    }
    close(wire);
    // If nothing was captured the request is empty and the helper's size check fails.
    expectEchoRequest(request, VRLGatewayPinger::identifier(), -1);
    vrl_pinger::closePinger(loop.io.get());
    // The namespace is shared by the whole process, so the range is opened again for the tests
    // that follow.
    openPingSockets(true);
}

TEST(GatewayPinger, MeasuresTheLoopbackInItsOwnNamespace) {
    if (!kIsolated || !openPingSockets()) GTEST_SKIP() << "needs a network namespace of its own (root)";
    GatewaySetting allowed(true);
    Loop loop;
    vrl_pinger::resetForTesting();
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
    // Comparing the pointers shows that the same pinger is still in place, not a new one with
    // equal settings.
    EXPECT_EQ(vrl_pinger::current(), first);
    vrl_pinger::closePinger(loop.io.get());
    EXPECT_FALSE(vrl_pinger::current());
    vrl_pinger::startPinger(loop.io, [] { return std::string("127.0.0.1"); }, [] { return true; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(vrl_pinger::current());
}

// Restarts of the relay socket: after five seconds of silence the next send
// restarts it once; a hundred restarts leave no socket, descriptor or thread
// behind; the one-second traffic ticks go on after a restart while the
// receive threads keep feeding the counters.
#include <gtest/gtest.h>

#include <dirent.h>

#include "tests/VRLSdwan/Relay/RelaySocketTestSupport.h"
#include "VRLSdwan/Metrix/OXNetworkWithSrvRelayMetrix.h"
#include "VRLSdwan/Metrix/VRLMetrixDataDown.h"
#include "VRLSdwan/Metrix/VRLMetrixDataUILayout.h"
#include "VRLSdwan/Metrix/VRLMetrixMember.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Relay/VirtualUdpSocketRegistry.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestService.h"

using relaytest::RelaySocketMember;

namespace {

constexpr int64_t kSession = 9090;

std::string addr(int port) { return "127.0.0.1:" + std::to_string(port); }

int entriesIn(const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// Waits until `probe` falls to at most `limit`; returns the last reading.
template <class Probe>
int settleTo(int limit, Probe probe) {
    int v = probe();
    for (int i = 0; i < 5000 && v > limit; ++i) {
        VRLUtils::msleep(1);
        v = probe();
    }
    return v;
}

class RelaySocketRestartTest : public ::testing::Test {
protected:
    RelaySocketRestartTest()
        : service(vrltest::TestCertificates::shared().serverCert(), vrltest::TestCertificates::shared().serverKey()) {}
    void SetUp() override { ASSERT_TRUE(service.ok()) << service.error(); }
    vrltest::TestService service;
};

}  // namespace

TEST_F(RelaySocketRestartTest, FiveSecondsOfSilenceRestartTheSocketOnTheNextSend) {
    vrl::ScopedManualClock clock;
    const auto relay = service.relayAdd(1, false)[0];
    RelaySocketMember m(1101, kSession, {{addr(relay["port"]), ""}});
    ASSERT_TRUE(m.waitChannelsActive());
    vrl::KitClock::advanceMsForTesting(VRLUdpSocket::kRegisterFirstDelayMs);
    ASSERT_TRUE(m.waitRegistered({0}));
    const auto first = m.socket->virtualSocket();

    // Another member talks and draws this one: silence from the relays counts.
    m.metrix->setActiveParticipants(
        std::make_shared<const VRLMetrix::ParticipantMap>(VRLMetrix::ParticipantMap{{1101, 0}, {1102, 1}}));
    m.metrix->putHitchhikeData(shared_const_buffer::EMPTY(), 1102);
    auto down = VRLMetrixDataDown::init();
    down->bandwidth = 5000;
    down->expected = {100};
    down->received = {100};
    m.metrix->getMemberMetrixOf(1102)->reportDataDown(down);
    auto layout = VRLMetrixDataUILayout::init();
    layout->setFlag(VRLMetrixDataUILayout::kForeground);
    layout->screenWidth = 1920;
    layout->screenHeight = 1080;
    layout->members = {{1102, 0, 0, 320, 180, 0}, {1101, 0, 0, 1280, 720, 0}};
    m.metrix->getMemberMetrixOf(1102)->reportDataUILayout(layout);

    vrl::KitClock::advanceMsForTesting(6000);
    m.metrix->suggestedBitrate();
    ASSERT_TRUE(m.metrix->noReceivedWarning());
    VRLUdpMessage keepAlive(VRLUdpMessageTypeKeepAlive, 1101, kSession, 0, shared_const_buffer::EMPTY(),
                            shared_const_buffer::EMPTY());
    m.socket->sendUmsg(keepAlive);
    const auto second = m.socket->virtualSocket();
    EXPECT_NE(second, first);
    const long long now = vrl::KitClock::serverMs();
    EXPECT_GE(m.metrix->lastReceiveTimestamp(), now - 1000) << "the next restart waits about four seconds";
    EXPECT_LT(m.metrix->lastReceiveTimestamp(), now);
    m.socket->sendUmsg(keepAlive);
    EXPECT_EQ(m.socket->virtualSocket(), second);
}

TEST_F(RelaySocketRestartTest, AHundredRestartsLeaveNothingBehindAndTicksResume) {
    const auto relay = service.relayAdd(1, false)[0];
    // The dispatch pool, the logger's own threads and other process-wide
    // helpers are made on first use: one member's whole life first, so only
    // what the sockets own is counted.
    {
        RelaySocketMember warm(1200, kSession, {{addr(relay["port"]), ""}});
        ASSERT_TRUE(warm.waitRegistered({0}));
    }
    // Its socket's last reference can drop a moment later on another thread:
    // count from when it is gone, so what follows is measured against none.
    settleTo(0, [] { return static_cast<int>(VirtualUdpSocketRegistry::count()); });
    const int fdBefore = entriesIn("/proc/self/fd");
    const int threadsBefore = entriesIn("/proc/self/task");
    const size_t socketsBefore = VirtualUdpSocketRegistry::count();
    {
        RelaySocketMember a(1201, kSession, {{addr(relay["port"]), ""}});
        RelaySocketMember b(1202, kSession, {{addr(relay["port"]), ""}});
        ASSERT_TRUE(a.waitRegistered({0}));
        ASSERT_TRUE(b.waitRegistered({0}));
        for (int i = 0; i < 100; ++i) b.socket->reachabilityChanged();
        ASSERT_TRUE(b.waitRegistered({0}));

        // A sends while B's receive threads feed its counters: B's ticks go on.
        const auto traffic = b.socket->traffic();
        ASSERT_TRUE(traffic);
        const int ticksBefore = traffic->inBytes.count();
        // Until both show: the ticks can move before the first datagram has
        // made its way to B's session on a busy machine.
        const auto arrived = [&] {
            return traffic->inBytes.count() >= ticksBefore + 2 && b.session->countOf(VRLUdpMessageTypeAudio) > 0;
        };
        for (int i = 0; i < 400 && !arrived(); ++i) {
            VRLUdpMessage audio(VRLUdpMessageTypeAudio, 1201, kSession, 0, shared_const_buffer("tick"),
                                shared_const_buffer::EMPTY());
            a.socket->sendUmsg(audio);
            VRLUtils::msleep(10);
        }
        EXPECT_GE(traffic->inBytes.count(), ticksBefore + 2);
        EXPECT_GT(b.session->countOf(VRLUdpMessageTypeAudio), 0u);
    }
    EXPECT_LE(settleTo(static_cast<int>(socketsBefore), [] { return static_cast<int>(VirtualUdpSocketRegistry::count()); }),
              static_cast<int>(socketsBefore));
    EXPECT_LE(settleTo(fdBefore, [] { return entriesIn("/proc/self/fd"); }), fdBefore);
    EXPECT_LE(settleTo(threadsBefore, [] { return entriesIn("/proc/self/task"); }), threadsBefore);
}

// Keep-alive of direct paths on a settable clock: heartbeats go over idle
// paths, and a silent peer-relay path asks for a new registration.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tests/VRLSdwan/Relay/PeerLayerTestSupport.h"
#include "VRLSdwan/Relay/NatPortMapper.h"
#include "VRLSdwan/Relay/VRLParticipantDetail.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "tests/support/LogCapture.h"

using relaytest::entry;
using relaytest::PeerMember;
using relaytest::waitUntil;
using json = nlohmann::json;

namespace {

constexpr long long kA = 1001;
constexpr long long kB = 1002;

void confirmAndOrder(PeerMember& a, PeerMember& b) {
    a.turnInfo(json::array({entry(kA, 1, a.address(), true), entry(kB, 1, b.address())}));
    b.turnInfo(json::array({entry(kB, 1, b.address(), true), entry(kA, 1, a.address())}));
    ASSERT_TRUE(waitUntil([&] { return a.layer->canp2p(kB) && b.layer->canp2p(kA); }));
    for (auto* m : {&a, &b})
        m->layer->setActiveParticipants(std::make_shared<VRLUdpSocketP2PRelayImpl::ParticipantMap>(
                                            VRLUdpSocketP2PRelayImpl::ParticipantMap{{kA, 0}, {kB, 1}}),
                                        m->info);
}

// A loopback port that is bound but never answers: a peer there stays silent.
class SilentPort {
public:
    SilentPort() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            address_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    }
    ~SilentPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    const std::string& address() const { return address_; }

private:
    int fd_;
    std::string address_;
};

}  // namespace

TEST(PeerKeepAlive, HeartbeatsRefreshTheOtherSide) {
    vrl::ScopedManualClock clock;
    PeerMember a(kA), b(kB);
    confirmAndOrder(a, b);
    const auto ra = b.layer->participant(kA);
    vrl::KitClock::advanceMsForTesting(5000);
    const int64_t t = vrl::KitClock::wallMs();
    // Ticks 1..9 send nothing; the tenth runs the keep-alive.
    for (int i = 0; i < VRLUdpSocketP2PRelayImpl::kKeepAliveEveryTicks; ++i) EXPECT_FALSE(a.layer->onTrafficTick());
    ASSERT_TRUE(waitUntil([&] { return ra->lastRecvTime.load() >= t; }));
}

TEST(PeerKeepAlive, SilentPeerRelayPathAsksForRegistration) {
    vrl::ScopedManualClock clock;
    PeerMember a(kA), b(kB);
    confirmAndOrder(a, b);
    // b forwards for a: silence on that path beyond 30 s means re-register.
    a.layer->participant(kB)->setP2pRelayEnabled(true);
    EXPECT_FALSE(a.layer->keepNATAlive());
    vrl::KitClock::advanceMsForTesting(VRLUdpSocketP2PRelayImpl::kIdlePathMs + 1);
    EXPECT_TRUE(a.layer->keepNATAlive());

    // As peer relay itself, a member never heard from is idle at once. The
    // other member sits at a port that never answers, or its answer to a
    // probe would count as heard.
    SilentPort silent;
    ASSERT_FALSE(silent.address().empty());
    PeerMember c(1003);
    c.turnInfo(json::array({entry(1003, 1, c.address(), true), entry(kA, 1, silent.address())}));
    c.layer->myself()->setP2pRelayEnabled(true);
    EXPECT_TRUE(c.layer->keepNATAlive());
}

TEST(PeerKeepAlive, NothingWithoutOwnRecord) {
    PeerMember a(kA);
    EXPECT_FALSE(a.layer->keepNATAlive());
}

// A port-mapping request that failed holds nothing: the next socket start
// asks again instead of finding the old request in the way.
TEST(PeerKeepAlive, AFailedPortMappingIsTriedAgainOnTheNextStart) {
    auto& options = NatPortMapper::sharedOptions();
    const NatPortMapper::Options saved = options;
    // A gateway on this machine where nothing answers: the request fails.
    options.gatewayTraffic = true;
    options.gateway = "127.0.0.1";
    {
        vrltest::LogCapture log;
        PeerMember a(kA);
        ASSERT_TRUE(a.layer->tryUpnp());
        ASSERT_TRUE(waitUntil([&] { return log.contains("port mapping request failed"); }));
        // The request logs its failure a moment before its thread ends; a start
        // meanwhile still finds it running and is refused. Once it has ended,
        // a start is accepted: without the release it would be refused for good.
        EXPECT_TRUE(waitUntil([&] { return a.layer->tryUpnp(); }));
    }
    options = saved;
}

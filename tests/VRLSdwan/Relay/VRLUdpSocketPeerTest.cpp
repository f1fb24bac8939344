// Two members' relay sockets register with a relay of the test service that
// sends turn info; they probe each other through their real sockets and reach
// a confirmed direct path, then exchange heartbeats over it.
#include <gtest/gtest.h>

#include "tests/VRLSdwan/Relay/RelaySocketTestSupport.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestService.h"
#include "VRLSdwan/Utils/VRLUtils.h"

using relaytest::RelaySocketMember;

namespace {

constexpr int64_t kSession = 7171;
constexpr int kRatio = 50;

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        VRLUtils::msleep(2);
    }
    return true;
}

}  // namespace

TEST(RelaySocketPeer, TurnInfoFromTheRelayLeadsToAConfirmedDirectPath) {
    vrltest::TestService service(vrltest::TestCertificates::shared().serverCert(),
                                 vrltest::TestCertificates::shared().serverKey());
    ASSERT_TRUE(service.ok()) << service.error();
    const auto relay = service.relayAdd(1, false)[0];
    service.relayCommand(relay["id"], {{"cmd", "config"}, {"turn_info", true}});
    const UdpRelayInfo::RelayList list = {{"127.0.0.1:" + std::to_string(relay["port"].get<int>()), relay["pub"]}};
    // Each socket starts as it is made. Starting it again would restart it on
    // a new port while the relay may still name the old one, and the test
    // would depend on which turn info arrives last.
    RelaySocketMember a(5101, kSession, list, false, kRatio);
    ASSERT_TRUE(a.waitRegistered({0}));
    RelaySocketMember b(5102, kSession, list, false, kRatio);
    ASSERT_TRUE(b.waitRegistered({0}));
    // b's registration makes the relay send turn info naming b to both.
    ASSERT_TRUE(waitFor([&] { return a.socket->canp2p(5102) && b.socket->canp2p(5101); }));
}

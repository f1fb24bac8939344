// The impairment proxy in front of a relay: seeded loss and duplication
// reach the kit's socket as configured, and delay is applied.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/VRLSdwan/Relay/SocketTestSupport.h"
#include "VRLSdwan/Relay/ClientVirtualUdpSocket.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestImpairProxy.h"

using relaytest::RecordingDelegate;
using udp = boost::asio::ip::udp;

TEST(ImpairProxy, SeededLossDuplicationAndDelayReachTheSocket) {
    vrltest::TestService service(vrltest::TestCertificates::shared().serverCert(),
                                 vrltest::TestCertificates::shared().serverKey());
    ASSERT_TRUE(service.ok()) << service.error();
    const auto relay = service.relayAdd(1, false)[0];
    vrltest::Impairment imp;
    imp.loss = 0.05;
    imp.dup = 0.02;
    imp.seed = 7;
    vrltest::TestImpairProxy proxy(service, relay["port"].get<int>(), imp);
    ASSERT_TRUE(proxy.ok());
    auto socket = createForTest();
    auto d = std::make_shared<RecordingDelegate>();
    d->keep = false;
    socket->startForTest(1, d);
    const udp::endpoint to(boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(proxy.port()));
    // Keep-alives go through the proxy to the relay, which echoes them back.
    constexpr int kCount = 4000;
    for (int i = 0; i < kCount; ++i) {
        VRLUdpMessage ka(VRLUdpMessageTypeKeepAlive, 1, 2, 0, shared_const_buffer(), shared_const_buffer());
        ka.tseq = static_cast<uint16_t>(i);
        socket->writeAndFlush(ka, to);
        if (i % 100 == 99) d->waitFor(static_cast<size_t>(i) * 8 / 10, std::chrono::seconds(5));
    }
    // Each direction has decided on a datagram once it is forwarded or
    // dropped; a doubled one is forwarded twice. The relay echoes every
    // keep-alive that reached it, so the run is over once the proxy has
    // decided on all the kit sent and on all the echoes, and the kit has seen
    // what came down. Only the socket's count is not enough: on a busy
    // machine the echoes can still be on their way up or back.
    const auto decided = [](const nlohmann::json& dir) {
        return dir.value("forwarded", 0) + dir.value("dropped", 0) - dir.value("duplicated", 0);
    };
    nlohmann::json stats;
    for (int i = 0; i < 100; ++i) {
        stats = proxy.stats();
        if (decided(stats["up"]) >= kCount && decided(stats["down"]) >= stats["up"].value("forwarded", 0) &&
            d->count() >= static_cast<size_t>(stats["down"].value("forwarded", 0)))
            break;
        d->waitFor(d->count() + 1, std::chrono::milliseconds(100));
    }
    // The count first, then the proxy's figures: whatever the socket has seen
    // was forwarded before the second snapshot, while more may still arrive.
    const size_t seen = d->count();
    stats = proxy.stats();
    const int dropped = stats["up"].value("dropped", 0) + stats["down"].value("dropped", 0);
    const int forwardedDown = stats["down"].value("forwarded", 0);
    // About 5 % lost each way and 2 % doubled: inside wide bounds of a seeded run.
    EXPECT_GT(dropped, kCount * 5 / 100);
    EXPECT_LT(dropped, kCount * 16 / 100);
    EXPECT_GT(stats["up"].value("duplicated", 0), 0);
    EXPECT_LE(seen, static_cast<size_t>(forwardedDown));
    // What the kit sees: about 0.95 x 0.95 x 1.02 x 1.02 of what it sent.
    EXPECT_GT(seen, static_cast<size_t>(kCount * 80 / 100));
    EXPECT_LT(seen, static_cast<size_t>(kCount * 99 / 100));

    // 40 ms each way: the echo takes at least 80 ms.
    vrltest::Impairment slow;
    slow.delayMs = 40;
    ASSERT_TRUE(proxy.set(slow));
    // Let stragglers of the first run arrive before timing one echo.
    while (d->waitFor(d->count() + 1, std::chrono::milliseconds(300))) {
    }
    const size_t before = d->count();
    const auto start = std::chrono::steady_clock::now();
    VRLUdpMessage ka(VRLUdpMessageTypeKeepAlive, 1, 2, 0, shared_const_buffer(), shared_const_buffer());
    socket->writeAndFlush(ka, to);
    ASSERT_TRUE(d->waitFor(before + 1));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(80));
    socket->close();
}

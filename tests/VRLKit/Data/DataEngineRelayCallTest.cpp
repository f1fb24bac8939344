// Two clients, each a data engine over a real media session, through the
// test service's relay with the impairment proxy in front of one of them
// (seeded loss of 0 % and 10 % on every datagram between them). Both send at
// once: application data to everyone, application commands to the other
// member (spaced 100 ms apart) and whiteboard commands. Broadcast frames and
// whiteboard commands arrive whole, once and in order, their losses repaired
// by the session; unicast frames arrive in order and never twice.
#include <gtest/gtest.h>

#include <thread>

#include "VRLKit/Data/VRLTransportSessionDataPort.h"
#include "VRLSdwan/Session/VRLUdpSocketSessionSocket.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestImpairProxy.h"
#include "tests/support/TestService.h"
#include "tests/VRLKit/Data/DataEngineTestKit.h"
#include "tests/VRLSdwan/Relay/RelaySocketTestSupport.h"
#include "tests/VRLSdwan/Session/SessionTestSupport.h"

namespace {

using namespace vrltest;

// Both clients join this one session id and differ only by uid, so each one's peer is the other.
constexpr long long kSid = 9191;
constexpr long long kUidA = 21;
constexpr long long kUidB = 22;
constexpr int kWhiteboardId = 6;
constexpr int kBroadcasts = 120;
constexpr int kCommands = 40;
constexpr int kUnicasts = 15;
// Pacing of the broadcast sender, near what an application sends.
constexpr long kBroadcastStepMs = 10;
// Longest wait per client for its frames. The polling loop gives up after it without failing, and
// the checks that follow decide.
constexpr auto kSettle = std::chrono::seconds(30);
// Applies only under loss and is measured from the same start as kSettle.
constexpr auto kUnicastSettle = std::chrono::seconds(5);

std::string addr(int port) { return "127.0.0.1:" + std::to_string(port); }

struct Client {
    Client(long long uid, const std::string& relay, const std::string& pub)
        : socketMember(uid, kSid, {{relay, pub}}),
          member(uid, kSid, std::make_shared<VRLUdpSocketSessionSocket>(socketMember.socket, socketMember.network),
                 socketMember.metrix) {}
    // Both clients run this before either sender thread begins, so the delegate and the board are
    // in place when the peer's first frame arrives.
    void start() {
        member.session->init();
        engine->setTransportSession(member.session);
        engine->Start();
        engine->setDelegate(delegate);
        engine->registerWhiteboard(board, kWhiteboardId);
    }
    // Runs before the members are destroyed, so the engine is stopped while its session, delegate
    // and board still exist.
    ~Client() { engine->Stop(); }

    // Must stay declared before member: members are built in declaration order, and member takes
    // its socket, network and metrix from this one.
    relaytest::RelaySocketMember socketMember;
    sessiontest::Member member;
    std::shared_ptr<VRLDataEngine> engine = VRLDataEngine::init();
    std::shared_ptr<Delegate> delegate = std::make_shared<Delegate>();
    std::shared_ptr<Board> board = std::make_shared<Board>(kWhiteboardId);
};

// Puts the index into every payload, as in "bc:12:ppp" or "uc:12", so that countOf can check order
// and size from the text alone. Returns once everything is handed to the engine, which may be
// before any of it is delivered.
void sendAll(Client& from, long long to) {
    auto appData = std::make_shared<VRLDataFrameContext>(VRLDataFrameContext::kTypeAppData);
    auto appCommand = std::make_shared<VRLDataFrameContext>(VRLDataFrameContext::kTypeAppCommand);
    // A thread of its own lets unicasts overlap the broadcasts and whiteboard commands, so the
    // engine is called from two threads at once.
    std::thread unicasts([&] {
        for (int i = 0; i < kUnicasts; ++i) from.engine->sendData(bytes("uc:" + std::to_string(i)), appCommand, to);
    });
    for (int i = 0; i < kBroadcasts; ++i) {
        // Sizes from a few bytes to several symbols of the session's FEC.
        from.engine->sendData(bytes("bc:" + std::to_string(i) + ":" + std::string(static_cast<size_t>(i * 37 % 3000), 'p')),
                              appData);
        // The first 40 steps also send a whiteboard command. Its data is 13 bytes per index, from
        // an empty buffer for command 0 to 507 bytes for command 39.
        if (i < kCommands) {
            auto cmd = std::make_shared<VRLWhiteboardCommand>();
            cmd->c = i;
            cmd->wbid = kWhiteboardId;
            cmd->binaryData.assign(static_cast<size_t>(i * 13), static_cast<uint8_t>(i));
            from.engine->sendCommand(from.board, cmd);
        }
        VRLUtils::msleep(kBroadcastStepMs);
    }
    // The thread uses this function's locals by reference, so it has to finish before they go out
    // of scope.
    unicasts.join();
}

struct Counts {
    int broadcasts = 0;
    int unicasts = 0;
    bool inOrder = true;
    bool whole = true;
};

// Tallies a snapshot under the delegate's lock, as frames may still be arriving. Each kind has its
// own last index because broadcasts and unicasts may interleave freely. The index must strictly
// rise, so a repeat clears inOrder, while a gap such as 3 then 5 does not and shows only in the
// count. With no frames both flags stay true.
Counts countOf(Delegate& d, long long from) {
    std::lock_guard<std::mutex> lk(d.mutex);
    Counts c;
    int lastBc = -1, lastUc = -1;
    for (const auto& f : d.frames) {
        if (f.from != from) c.whole = false;
        const bool bc = f.data.rfind("bc:", 0) == 0;
        // Searching from 3 skips the prefix's colon. In "bc:12:ppp" the next one is at 5, giving
        // "12"; "uc:12" has none, so the rest of the text is the number.
        const size_t colon = f.data.find(':', 3);
        const int n = std::stoi(f.data.substr(3, colon == std::string::npos ? std::string::npos : colon - 3));
        if (bc) {
            // Recomputes the padding length used by sendAll. For n = 100 the second colon is at 6
            // and the padding is 3700 % 3000 = 700, so the frame must be 707 bytes.
            c.whole = c.whole && f.type == 201 && f.data.size() == colon + 1 + static_cast<size_t>(n * 37 % 3000);
            c.inOrder = c.inOrder && n > lastBc;
            lastBc = n;
            ++c.broadcasts;
        } else {
            c.whole = c.whole && f.type == 200;
            c.inOrder = c.inOrder && n > lastUc;
            lastUc = n;
            ++c.unicasts;
        }
    }
    return c;
}

class DataEngineRelayCall : public ::testing::TestWithParam<double> {
protected:
    DataEngineRelayCall()
        : service(TestCertificates::shared().serverCert(), TestCertificates::shared().serverKey()) {}
    void SetUp() override {
        ASSERT_TRUE(service.ok()) << service.error();
        VRLDispatch::sharedInst().init(-1);
    }
    TestService service;
};

TEST_P(DataEngineRelayCall, FramesAndCommandsArriveInOrder) {
    const double loss = GetParam();
    const auto relay = service.relayAdd(1, true)[0];
    Impairment imp;
    imp.loss = loss;
    // A fixed seed for the proxy's impairment, the same for both loss rates.
    imp.seed = 13;
    TestImpairProxy proxy(service, relay["port"].get<int>(), imp);
    ASSERT_TRUE(proxy.ok());
    Client a(kUidA, addr(proxy.port()), relay["pub"]);
    Client b(kUidB, addr(relay["port"].get<int>()), relay["pub"]);
    ASSERT_TRUE(a.socketMember.waitRegistered({0}, std::chrono::seconds(20)));
    ASSERT_TRUE(b.socketMember.waitRegistered({0}, std::chrono::seconds(20)));
    a.start();
    b.start();

    std::thread ta([&] { sendAll(a, kUidB); });
    std::thread tb([&] { sendAll(b, kUidA); });
    // Joining only proves that the sends were made; arrival is polled for below.
    ta.join();
    tb.join();

    for (Client* c : {&a, &b}) {
        const long long peer = c == &a ? kUidB : kUidA;
        // Broadcast frames all arrive; a unicast frame the session gave up on
        // stays missing, so under loss their wait is shorter.
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            const Counts now = countOf(*c->delegate, peer);
            const auto waited = std::chrono::steady_clock::now() - start;
            // Without loss this needs all 120 broadcasts and 15 unicasts. With loss, 120
            // broadcasts and more than 5 s of waiting are enough, even if only 13 unicasts came.
            if (now.broadcasts >= kBroadcasts && (now.unicasts >= kUnicasts || (loss > 0 && waited > kUnicastSettle)))
                break;
            if (waited > kSettle) break;
            VRLUtils::msleep(20);
        }
        ASSERT_TRUE(c->board->waitFor(kCommands)) << "uid " << c->member.uid;
        // Counted afresh, since more frames may have arrived while the board was waited for.
        const Counts got = countOf(*c->delegate, peer);
        EXPECT_EQ(got.broadcasts, kBroadcasts) << "uid " << c->member.uid;
        EXPECT_TRUE(got.inOrder);
        EXPECT_TRUE(got.whole);
        EXPECT_LE(got.unicasts, kUnicasts);
        if (loss == 0.0) {
            EXPECT_EQ(got.unicasts, kUnicasts);
        }
        std::lock_guard<std::mutex> lk(c->board->mutex);
        // waitFor is satisfied by 40 or more, so this exact check is what catches a command
        // delivered twice.
        ASSERT_EQ(c->board->received.size(), static_cast<size_t>(kCommands));
        for (int i = 0; i < kCommands; ++i) {
            const auto& cmd = c->board->received[static_cast<size_t>(i)];
            EXPECT_EQ(cmd->c, i);
            EXPECT_EQ(cmd->sender, peer);
            EXPECT_EQ(cmd->binaryData.size(), static_cast<size_t>(i * 13));
            EXPECT_TRUE(c->board->onMain[static_cast<size_t>(i)]);
        }
        // Shows how many unicasts were lost, which the checks above tolerate under loss.
        std::printf("loss %.0f%%, uid %lld: broadcast %d/%d, unicast %d/%d, whiteboard %d/%d\n", loss * 100,
                    c->member.uid, got.broadcasts, kBroadcasts, got.unicasts, kUnicasts, kCommands, kCommands);
    }
}

INSTANTIATE_TEST_SUITE_P(Loss, DataEngineRelayCall, ::testing::Values(0.0, 0.10),
                         [](const ::testing::TestParamInfo<double>& info) {
                             // Test names may not contain a dot, so the rate can't be used as it
                             // is. Any nonzero rate maps to TenPercent, so a further one needs its
                             // own name to keep names unique.
                             return info.param == 0.0 ? std::string("NoLoss") : std::string("TenPercent");
                         });

}  // namespace

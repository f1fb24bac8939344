// The relay socket's registration cycle against the test service's relays:
// live relays register (with authentication where the relay has a key), a
// silent one is retried on the cycle's schedule until the cycle ends, and a
// relay change or a reachability change starts a new cycle. Registration
// answers and notices, which anyone can send with a relay's address, change
// the registration only as far as a registration of the member asked for.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/VRLSdwan/Relay/RelaySocketTestSupport.h"
#include "VRLSdwan/Relay/RelayLocalIp.h"
#include "VRLSdwan/Relay/VRLRelayDetail.h"
#include "VRLSdwan/Session/VRLUdpSocketSessionSocket.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLCommonUtil.h"
#include "VRLSdwan/Utils/VRLSampledLog.h"
#include "VRLSdwan/icmp/VRLGatewayPinger.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RelayRegistrations.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestImpairProxy.h"
#include "tests/support/TestService.h"
#include "tests/support/TestWait.h"

using relaytest::RelaySocketMember;

namespace {

constexpr int64_t kSession = 7070;

int countOfType(const nlohmann::json& records, int type) {
    int n = 0;
    for (const auto& r : records) n += r.value("type", -1) == type;
    return n;
}

class RelaySocketRegisterTest : public ::testing::Test {
protected:
    RelaySocketRegisterTest()
        : service(vrltest::TestCertificates::shared().serverCert(), vrltest::TestCertificates::shared().serverKey()) {}
    void SetUp() override { ASSERT_TRUE(service.ok()) << service.error(); }

    static std::string addr(int port) { return "127.0.0.1:" + std::to_string(port); }

    // Waits, by the real clock, until `relay` has `atLeast` registrations;
    // returns the last count.
    int waitRegistrations(int relay, int atLeast) {
        int n = 0;
        vrl::test::waitUntil([&] {
            n = countOfType(service.relayReceived(relay), 1);
            return n >= atLeast;
        });
        return n;
    }
    // Waits until the check after the one at `dueSteadyMs` is armed (or the
    // cycle ended): moving the clock before the re-arm would push that check
    // later by the move.
    static bool waitNextCheckArmed(const RelaySocketMember& m, int64_t dueSteadyMs) {
        for (int i = 0; i < 5000; ++i) {
            if (m.socket->registerCheckCountNowForTesting() == VRLUdpSocket::kNoCycle) return true;
            if (m.socket->registerCheckDueMsForTesting() > dueSteadyMs) return true;
            VRLUtils::msleep(1);
        }
        return false;
    }
    // Waits until no registration cycle runs.
    static bool waitNoCycle(const RelaySocketMember& m) {
        return vrl::test::waitUntil(
            [&] { return m.socket->registerCheckCountNowForTesting() == VRLUdpSocket::kNoCycle; });
    }
    // Has `relay` send member `uid` a datagram of `type` with `payload`.
    void inject(int relay, int64_t uid, int type, const std::string& payload, bool encrypt = false) {
        service.relayCommand(relay, {{"cmd", "inject"},
                                     {"type", type},
                                     {"from", type == VRLUdpMessageTypeAudio ? uid + 1 : 0},
                                     {"to", kSession},
                                     {"tid", 0},
                                     {"payload_hex", VRLCommonUtil::bin_to_hex_shared(
                                                         reinterpret_cast<const unsigned char*>(payload.data()),
                                                         static_cast<int>(payload.size()))},
                                     {"encrypt", encrypt},
                                     {"session", kSession},
                                     {"uid", uid}});
    }
    // Sends a request of `type` through the member's socket; true once the
    // relay has it.
    bool requestReachesRelay(RelaySocketMember& m, int relay, int type) {
        const int before = countOfType(service.relayReceived(relay), type);
        VRLUdpMessage request(static_cast<VRLUdpMessageType>(type), m.uid, kSession, 0,
                              shared_const_buffer(std::string("request")), shared_const_buffer::EMPTY());
        m.socket->sendUmsg(request);
        return vrl::test::waitUntil([&] { return countOfType(service.relayReceived(relay), type) > before; });
    }
    // Moves the settable clock to `t` ms after the cycle's start.
    void clockTo(int64_t start, int64_t t) {
        const int64_t now = vrl::KitClock::steadyMs() - start;
        if (t > now) vrl::KitClock::advanceMsForTesting(t - now);
    }

    vrltest::TestService service;
};

std::map<std::string, Corbalith::networkInfo> officeInterface() {
    return {{"eth0/ipv4", Corbalith::networkInfo{"10.20.30.40", "", "", "eth0/ipv4"}}};
}

// Restores the machine's own interface table when the test ends.
struct InterfaceSource {
    explicit InterfaceSource(std::map<std::string, Corbalith::networkInfo> (*source)()) {
        relaylocalip::setInterfaceSourceForTesting(source);
        relaylocalip::resetCacheForTesting();
    }
    ~InterfaceSource() {
        relaylocalip::setInterfaceSourceForTesting(nullptr);
        relaylocalip::resetCacheForTesting();
    }
};

}  // namespace

// The session's gateway pinger takes its target from the address the socket
// registered with: the local link's router, not a relay far away.
TEST_F(RelaySocketRegisterTest, TheSessionSeesTheAddressTheSocketRegisteredWith) {
    vrl::ScopedManualClock clock;
    InterfaceSource office(officeInterface);
    const auto relay = service.relayAdd(1, false)[0];
    RelaySocketMember m(902, kSession, {{addr(relay["port"]), relay["pub"]}});
    VRLUdpSocketSessionSocket adapter(m.socket, m.network);
    EXPECT_EQ(adapter.localAddress(), "");
    ASSERT_TRUE(m.waitChannelsActive());
    vrl::KitClock::advanceMsForTesting(10);
    ASSERT_TRUE(m.waitRegistered({0}));
    EXPECT_EQ(adapter.localAddress(), "10.20.30.40");
    EXPECT_EQ(adapter.gatewayAddress(), "");
    EXPECT_EQ(vrl_pinger::chooseTarget(adapter.localAddress(), adapter.gatewayAddress(), {"127.0.0.1"}),
              "10.20.30.1");
    EXPECT_EQ(service.relayReceived(relay["id"])[0]["body"].value("innerIp", "").rfind("10.20.30.40:", 0), 0u);
}

TEST_F(RelaySocketRegisterTest, LiveRelaysRegisterAndASilentOneIsRetriedUntilTheCycleEnds) {
    vrl::ScopedManualClock clock;
    const auto keyed = service.relayAdd(1, true)[0];
    const auto keyless = service.relayAdd(1, false)[0];
    const auto silent = service.relayAdd(1, true)[0];
    service.relayCommand(silent["id"], {{"cmd", "config"}, {"silent", true}});
    vrltest::Impairment light;
    light.delayMs = 2;
    light.seed = 3;
    vrltest::TestImpairProxy proxy(service, keyed["port"].get<int>(), light);
    ASSERT_TRUE(proxy.ok());

    const int64_t start = vrl::KitClock::steadyMs();
    RelaySocketMember m(901, kSession,
                        {{addr(proxy.port()), keyed["pub"]},
                         {addr(keyless["port"]), keyless["pub"]},
                         {addr(silent["port"]), silent["pub"]}});
    ASSERT_TRUE(m.waitChannelsActive());
    // Checks at 10, 110 and 210 ms, then every 500 ms: 21 in all.
    std::vector<int64_t> due = {10, 110, 210};
    while (due.size() < VRLUdpSocket::kRegisterMaxChecks) due.push_back(due.back() + 500);
    ASSERT_EQ(due.back(), 9210);
    for (size_t k = 0; k < due.size(); ++k) {
        SCOPED_TRACE(k);
        clockTo(start, due[k] - 1);
        EXPECT_EQ(countOfType(service.relayReceived(silent["id"]), 1), static_cast<int>(k));
        clockTo(start, due[k]);
        EXPECT_EQ(waitRegistrations(silent["id"], static_cast<int>(k) + 1), static_cast<int>(k) + 1);
        if (k == 0) {
            ASSERT_TRUE(m.waitRegistered({0, 1}));
        }
        ASSERT_TRUE(waitNextCheckArmed(m, vrl::KitClock::steadyMs()));
    }
    EXPECT_EQ(m.record(0)->authState, AuthDone);
    EXPECT_NE(m.record(0)->keyId, 255);
    EXPECT_EQ(m.record(1)->authState, NoAuth);
    EXPECT_FALSE(m.record(2)->registered);
    // One registration each for the live relays: registered relays are not asked again.
    EXPECT_EQ(countOfType(service.relayReceived(keyed["id"]), 1), 1);
    EXPECT_EQ(countOfType(service.relayReceived(keyless["id"]), 1), 1);
    const auto keyedReg = service.relayReceived(keyed["id"]);
    EXPECT_EQ(keyedReg[0].value("auth_result", ""), "ok") << keyedReg.dump();
    EXPECT_TRUE(keyedReg[0]["errors"].empty()) << keyedReg.dump();
    EXPECT_EQ(keyedReg[0]["body"]["auth"]["msgenc"], true);
    const auto keylessReg = service.relayReceived(keyless["id"]);
    EXPECT_FALSE(keylessReg[0]["body"].contains("auth")) << keylessReg.dump();

    // The trigger after the 21st check ends the cycle without a check.
    clockTo(start, 9710);
    for (int i = 0; i < 2000 && m.socket->registerCheckCountNowForTesting() != VRLUdpSocket::kNoCycle; ++i) VRLUtils::msleep(1);
    EXPECT_EQ(m.socket->registerCheckCountNowForTesting(), VRLUdpSocket::kNoCycle);
    clockTo(start, 20000);
    EXPECT_EQ(countOfType(service.relayReceived(silent["id"], 0, 50), 1), VRLUdpSocket::kRegisterMaxChecks);

    // A relay change replaces the silent relay and starts a new cycle; the
    // old relay is told four times that the member leaves.
    const auto fresh = service.relayAdd(1, true)[0];
    m.socket->changeRelay({{2, {addr(fresh["port"]), fresh["pub"]}}, {-1, {"x:1", ""}}, {3, {"y:1", ""}}});
    EXPECT_EQ(countOfType(service.relayReceived(silent["id"], 25, 2000), 3), VRLUdpSocket::kUnregisterRepeats);
    // The fresh relay resolves on the socket's thread: its check must not run before.
    ASSERT_TRUE(m.waitChannelsActive());
    vrl::KitClock::advanceMsForTesting(10);
    ASSERT_TRUE(m.waitRegistered({0, 1, 2}));
    EXPECT_EQ(*m.record(2)->address, addr(fresh["port"]));
    EXPECT_EQ(m.info->srv_udp_relay_list[2].first, addr(fresh["port"]));
    for (int i = 0; i < 2000 && m.socket->registerCheckCountNowForTesting() != VRLUdpSocket::kNoCycle; ++i) {
        vrl::KitClock::advanceMsForTesting(10);
        VRLUtils::msleep(1);
    }
    EXPECT_EQ(m.socket->registerCheckCountNowForTesting(), VRLUdpSocket::kNoCycle) << "all registered ends the cycle";
}

TEST_F(RelaySocketRegisterTest, AReachabilityChangeRestartsTheSocketAndRegistersAgain) {
    const auto keyed = service.relayAdd(1, true)[0];
    const auto keyless = service.relayAdd(1, false)[0];
    RelaySocketMember m(902, kSession, {{addr(keyed["port"]), keyed["pub"]}, {addr(keyless["port"]), ""}});
    ASSERT_TRUE(m.waitRegistered({0, 1}));
    const auto firstSocket = m.socket->virtualSocket();
    const int firstSeq = service.relayReceived(keyless["id"])[0]["body"].value("seq", -1);

    // Lost: the session hears of it; nothing restarts while unreachable.
    m.reachability->setReachable(false);
    m.reachability->announce();
    for (int i = 0; i < 5000 && m.session->reachabilityChanges.load() < 1; ++i) VRLUtils::msleep(1);
    EXPECT_EQ(m.session->reachabilityChanges.load(), 1);
    EXPECT_EQ(m.socket->virtualSocket(), firstSocket);

    m.reachability->setReachable(true);
    m.reachability->announce();
    for (int i = 0; i < 5000 && m.session->reachabilityChanges.load() < 2; ++i) VRLUtils::msleep(1);
    EXPECT_NE(m.socket->virtualSocket(), firstSocket);
    EXPECT_EQ(waitRegistrations(keyless["id"], 2), 2);
    ASSERT_TRUE(m.waitRegistered({0, 1}));
    const auto regs = service.relayReceived(keyless["id"]);
    int lastSeq = -1;
    for (const auto& r : regs)
        if (r.value("type", -1) == 1) {
            lastSeq = r["body"].value("seq", -1);
        }
    EXPECT_EQ(lastSeq, firstSeq + 1) << "every start moves the turn sequence on";
    EXPECT_GE(countOfType(regs, 3), VRLUdpSocket::kUnregisterRepeats) << "the restart unregisters first";
}

TEST_F(RelaySocketRegisterTest, APublicKeyChangeOnlyRestartsWhenSomethingChanged) {
    const auto keyed = service.relayAdd(1, true)[0];
    RelaySocketMember m(903, kSession, {{addr(keyed["port"]), keyed["pub"]}});
    ASSERT_TRUE(m.waitRegistered({0}));
    for (int i = 0; i < 5000 && m.socket->registerCheckCountNowForTesting() != VRLUdpSocket::kNoCycle; ++i) VRLUtils::msleep(1);
    m.socket->notifyRelayPubChange(addr(keyed["port"]), keyed["pub"]);
    EXPECT_EQ(m.socket->registerCheckCountNowForTesting(), VRLUdpSocket::kNoCycle) << "same key, not waiting: no cycle";
    m.record(0)->authState = AuthWait;
    m.socket->notifyRelayPubChange(addr(keyed["port"]), keyed["pub"]);
    EXPECT_EQ(m.record(0)->authState, AuthRetry);
    EXPECT_NE(m.socket->registerCheckCountNowForTesting(), VRLUdpSocket::kNoCycle);
}

// Registration answers come unenciphered with the relay's address. One that
// answers no registration of the member changes nothing; one that follows a
// registration and takes it back (or names no usable key) starts the
// registration cycle, which registers the member again. Requests about lost
// media, stream requests and messages to the relays reach the relay all
// along, even while no relay has the member registered: its media still goes
// there.
TEST_F(RelaySocketRegisterTest, AnAnswerCountsOnlyAfterARegistrationAndALostRegistrationIsSoughtAgain) {
    vrl::ScopedManualClock clock;
    const auto keyed = service.relayAdd(1, true)[0];
    const int relay = keyed["id"];
    RelaySocketMember m(906, kSession, {{addr(keyed["port"]), keyed["pub"]}});
    ASSERT_TRUE(m.waitChannelsActive());
    // Runs the registration checks until the member is registered and no cycle runs.
    auto settle = [&] {
        for (int i = 0; i < 5000 && !(m.record(0)->registered &&
                                      m.socket->registerCheckCountNowForTesting() == VRLUdpSocket::kNoCycle);
             ++i) {
            vrl::KitClock::advanceMsForTesting(10);
            VRLUtils::msleep(1);
        }
        return m.record(0)->registered.load();
    };
    ASSERT_TRUE(settle());
    // Has the relay send audio and waits for it: what the relay sent before
    // has been handled then.
    int markers = 0;
    auto barrier = [&] {
        const std::string marker = "marker " + std::to_string(++markers);
        inject(relay, m.uid, VRLUdpMessageTypeAudio, marker, true);
        return m.session->waitUntil([&](const std::vector<VRLUdpMessage>& got) {
            for (const auto& g : got)
                if (g.payload.toString() == marker) return true;
            return false;
        });
    };
    struct Case {
        const char* name;
        const char* answer;
    };
    const Case cases[] = {
        {"retry", R"({"ret":-1001})"},
        {"renew the member's key", R"({"ret":-2000})"},
        {"authenticate afresh", R"({"ret":-2005})"},
        {"full authentication", R"({"ret":-2999})"},
        {"an unknown refusal", R"({"ret":-77})"},
        {"accepted without a key id", R"({"ret":2})"},
        {"an unknown success", R"({"ret":7777})"},
        {"accepted with a negative key id", R"({"ret":2,"ckeyId":-1})"},
        {"accepted with a key id beyond any count", R"({"ret":2,"ckeyId":1e300})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Nobody asked: the last registration is older than any answer to it.
        vrl::KitClock::advanceMsForTesting(VRLRelayDetail::kRegistrationAnswerWindowMs + 1);
        inject(relay, m.uid, VRLUdpMessageTypeTurnRegReceived, c.answer);
        ASSERT_TRUE(barrier());
        ASSERT_TRUE(m.record(0)->registered);
        EXPECT_EQ(m.socket->registerCheckCountNowForTesting(), VRLUdpSocket::kNoCycle);
        EXPECT_TRUE(requestReachesRelay(m, relay, VRLUdpMessageTypeVideoIFrameRequest));

        // Asked: the member registers, the relay keeps its own answer back,
        // and the one above comes instead.
        const int registrations = countOfType(service.relayReceived(relay), 1);
        service.relayCommand(relay, {{"cmd", "script"}, {"actions", {{{"silent", true}}}}});
        m.socket->turnRegister(m.record(0), false);
        ASSERT_EQ(waitRegistrations(relay, registrations + 1), registrations + 1);
        inject(relay, m.uid, VRLUdpMessageTypeTurnRegReceived, c.answer);
        ASSERT_TRUE(barrier());
        // The cycle asks the relay again, and the relay's answer registers the member.
        EXPECT_TRUE(settle());
        EXPECT_GE(countOfType(service.relayReceived(relay), 1), registrations + 2);
        EXPECT_TRUE(requestReachesRelay(m, relay, VRLUdpMessageTypeVideoIFrameRequest));
    }

    // While no relay has the member registered (a notice anyone can send
    // marks the relay so until the next check), what the member asks of the
    // relays still takes the media's way.
    service.relayCommand(relay, {{"cmd", "config"}, {"silent", true}});
    m.record(0)->registered = false;
    for (const int type : {VRLUdpMessageTypeVideoNack, VRLUdpMessageTypeVideoIFrameRequest,
                           VRLUdpMessageTypeStreamRequest, VRLUdpMessageTypeToServerRelays}) {
        SCOPED_TRACE(type);
        EXPECT_TRUE(requestReachesRelay(m, relay, type));
    }
}

// Anyone can send registration-change notices with the relay's address: a
// flood of them makes one registration per interval.
TEST_F(RelaySocketRegisterTest, RegistrationChangeNoticesMakeOneRegistrationPerInterval) {
    constexpr int kNotices = 2000;
    constexpr int kIntervals = 2;
    vrl::ScopedManualClock clock;
    const auto keyed = service.relayAdd(1, true)[0];
    const int relay = keyed["id"];
    RelaySocketMember m(907, kSession, {{addr(keyed["port"]), keyed["pub"]}});
    ASSERT_TRUE(m.waitChannelsActive());
    vrl::KitClock::advanceMsForTesting(10);
    ASSERT_TRUE(m.waitRegistered({0}));
    // The check after the answer ends the cycle: notices count only then.
    for (int i = 0; i < 2000 && m.socket->registerCheckCountNowForTesting() != VRLUdpSocket::kNoCycle; ++i) {
        vrl::KitClock::advanceMsForTesting(10);
        VRLUtils::msleep(1);
    }
    ASSERT_EQ(m.socket->registerCheckCountNowForTesting(), VRLUdpSocket::kNoCycle);
    const auto channel = m.record(0)->channel;
    for (int interval = 0; interval < kIntervals; ++interval) {
        SCOPED_TRACE(interval);
        const int before = countOfType(service.relayReceived(relay), 1);
        for (int i = 0; i < kNotices; ++i)
            m.socket->receivedUmsg(channel, std::make_shared<VRLUdpMessage>(VRLUdpMessageTypeTurnRegChange, 0, kSession,
                                                                            0, shared_const_buffer(),
                                                                            shared_const_buffer()));
        // A request sent after the notices reaches the relay after whatever they sent.
        ASSERT_TRUE(requestReachesRelay(m, relay, VRLUdpMessageTypeVideoNack));
        EXPECT_EQ(countOfType(service.relayReceived(relay), 1), before + 1);
        vrl::KitClock::advanceMsForTesting(VRLRelayDetail::kRegistrationRestartIntervalMs);
    }
}

// Anyone who sends with a relay's address reaches the relay socket's
// dispatch as fast as it likes: each kind of datagram it refuses there writes
// a few lines per interval, and the next interval's line counts the rest.
TEST_F(RelaySocketRegisterTest, RefusedDatagramsWithARelaysAddressWriteAFewLinesPerInterval) {
    constexpr int kDatagrams = 2000;
    constexpr size_t kFewLines = 2;
    constexpr size_t kAllLines = 8;
    constexpr const char* kTrafficLine = "Last second send";
    constexpr int kP2pRatio = 50;
    constexpr int64_t kOtherMember = 905;
    vrl::ScopedManualClock clock;
    const auto keyed = service.relayAdd(1, true)[0];
    RelaySocketMember m(904, kSession, {{addr(keyed["port"]), keyed["pub"]}}, true, kP2pRatio);
    ASSERT_TRUE(m.waitChannelsActive());
    vrl::KitClock::advanceMsForTesting(10);
    ASSERT_TRUE(m.waitRegistered({0}));
    const auto relay = m.record(0)->channel;
    auto message = [](VRLUdpMessageType type, int64_t from, const std::string& payload, uint16_t flags) {
        auto msg = std::make_shared<VRLUdpMessage>(type, from, kSession, 0, shared_const_buffer(payload),
                                                   shared_const_buffer());
        msg->flags = static_cast<uint16_t>(msg->flags | flags);
        return msg;
    };
    constexpr uint16_t kEnciphered = VRLUdpMessageFlagEncCKeyEven;
    auto answer = [&](const std::string& payload) {
        return message(VRLUdpMessageTypeTurnRegReceived, 0, payload, 0);
    };
    struct Case {
        const char* name;
        std::shared_ptr<VRLUdpMessage> msg;
        const char* line;
        // The datagrams come while a registration awaits the relay's answer:
        // the first is taken (and writes the line), the rest are repeats.
        bool asked = false;
        // Datagrams of the flood that act instead of writing the line.
        int quiet = 0;
    };
    const Case cases[] = {
        {"registration answer nobody asked for", answer(R"({"ret":-1001})"), "no registration awaits one"},
        {"media with a bad tag", message(VRLUdpMessageTypeAudio, kOtherMember, std::string(50, 'x'), kEnciphered),
         "hmac check failed"},
        {"short enciphered media", message(VRLUdpMessageTypeAudio, kOtherMember, std::string(10, 'x'), kEnciphered),
         "Encrypt udp payload length wrong"},
        {"registration answer that is no JSON", answer("\n{"), "failed to parse user reg return", true, 1},
        {"registration answer with a result that is no number", answer(R"({"ret":"2"})"),
         "ret field should be number", true, 1},
        {"registration answer renewing the member's key", answer(R"({"ret":-2000})"), "relay auth returned res",
         true, 1},
        {"registration answer accepting without a key id", answer(R"({"ret":2})"), "cannot find Ckeyid", true, 1},
        {"registration answer with an unknown result", answer(R"({"ret":7777})"), "unknown relay auth result code",
         true, 1},
        // The first unregisters and starts the registration cycle.
        {"notice that the relay does not know the member", message(VRLUdpMessageTypeTurnRegNoExist, 0, "", 0),
         "received RegNoExist", false, 1},
        {"registration-change notice", message(VRLUdpMessageTypeTurnRegChange, 0, "", 0), "receive turnRegChange"},
        {"turn sync", message(VRLUdpMessageTypeTurnSync, 0, "", 0), "receive turn sync"},
        {"media claiming this member", message(VRLUdpMessageTypeVideoPFrame, m.uid, "x", 0), "from self"},
    };
    // The registration of the start no longer awaits an answer.
    vrl::KitClock::advanceMsForTesting(VRLRelayDetail::kRegistrationAnswerWindowMs);
    vrltest::LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vrl::KitClock::advanceMsForTesting(VRLSampledLog::kIntervalMs);
        log.clear();
        if (c.asked) {
            // The relay keeps its own answer back: the flood answers instead.
            service.relayCommand(keyed["id"], {{"cmd", "script"}, {"actions", {{{"silent", true}}}}});
            m.socket->turnRegister(m.record(0), false);
        }
        for (int i = 0; i < kDatagrams; ++i) m.socket->receivedUmsg(relay, std::make_shared<VRLUdpMessage>(*c.msg));
        EXPECT_GE(log.count(c.line), 1u);
        EXPECT_LE(log.count(c.line), kFewLines);
        // Repeats of an answer say so once per interval.
        if (c.asked) {
            EXPECT_LE(log.count("no registration awaits one"), kFewLines);
        }
        // Nor does anything else on the way write a line for each. The
        // socket's once-a-second traffic line runs on the real clock, so a
        // slow machine may add one per second the flood takes: it is not
        // counted.
        EXPECT_LE(log.records().size() - log.count(kTrafficLine), kAllLines);
        // The next interval's line says how many the first one stood for.
        vrl::KitClock::advanceMsForTesting(VRLSampledLog::kIntervalMs);
        m.socket->receivedUmsg(relay, std::make_shared<VRLUdpMessage>(*c.msg));
        EXPECT_LE(log.count(c.line), 2 * kFewLines);
        EXPECT_TRUE(log.contains("[" + std::to_string(kDatagrams - 1 - c.quiet) + " like it before]"));
        // What the flood unregistered is registered again before the next class.
        for (int i = 0; i < 5000 && !(m.record(0)->registered &&
                                      m.socket->registerCheckCountNowForTesting() == VRLUdpSocket::kNoCycle);
             ++i) {
            vrl::KitClock::advanceMsForTesting(10);
            VRLUtils::msleep(1);
        }
        ASSERT_TRUE(m.record(0)->registered);
    }
}

// What a relay's answers and notices start (a restart of the registration
// checks, a registration, a fetch of the relay's key, a login check, a full
// key agreement) runs at most once per interval for that relay, however many
// arrive: a hundred in one interval, and a hundred more late in it, start it
// once; after the interval it runs again. Each answer here follows a
// registration of its own, so it is not refused as a repeat. A NoExist
// notice late in the interval does not restart the checks at once: the relay
// is registered again when the interval ends.
TEST_F(RelaySocketRegisterTest, WhatARelaysAnswersAndNoticesStartRunsOncePerInterval) {
    constexpr int kBurst = 100;
    constexpr int64_t kRestartInterval = VRLRelayDetail::kRegistrationRestartIntervalMs;
    constexpr int64_t kLateInInterval = kRestartInterval - 100;
    vrl::ScopedManualClock clock;
    enum Work { kRegistrations, kKeyFetches, kLoginChecks, kKeyAgreements };
    struct Row {
        const char* name;
        VRLUdpMessageType type;
        const char* answer;
        Work work;
        int64_t intervalMs;
    };
    const Row rows[] = {
        {"NoExist notice", VRLUdpMessageTypeTurnRegNoExist, "", kRegistrations, kRestartInterval},
        {"registration-change notice", VRLUdpMessageTypeTurnRegChange, "", kRegistrations, kRestartInterval},
        {"fetch the relay's key", VRLUdpMessageTypeTurnRegReceived, R"({"ret":-2001})", kKeyFetches,
         VRLRelayDetail::kRelayKeyFetchIntervalMs},
        {"check the login", VRLUdpMessageTypeTurnRegReceived, R"({"ret":-1002})", kLoginChecks,
         Corbalith::RelayAuthHandler::kCheckLoginIntervalMs},
        {"renew the member's key", VRLUdpMessageTypeTurnRegReceived, R"({"ret":-2000})", kKeyAgreements,
         VRLRelayDetail::kKeyAgreementIntervalMs},
        {"full authentication", VRLUdpMessageTypeTurnRegReceived, R"({"ret":-2999})", kKeyAgreements,
         VRLRelayDetail::kKeyAgreementIntervalMs},
    };
    int64_t uid = 930;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto keyed = service.relayAdd(1, true)[0];
        const int relay = keyed["id"];
        const std::string address = addr(keyed["port"]);
        RelaySocketMember m(++uid, kSession, {{address, keyed["pub"]}});
        ASSERT_TRUE(m.waitChannelsActive());
        const bool answers = row.type == VRLUdpMessageTypeTurnRegReceived;
        // Runs the registration checks until the member is registered and no
        // cycle runs. The clock moves on only once the relay has answered what
        // the last check sent, so a slow answer never draws another
        // registration.
        auto settle = [&] {
            service.relayCommand(relay, {{"cmd", "config"}, {"silent", false}});
            for (int i = 0; i < 2000; ++i) {
                if (m.record(0)->registered && m.socket->registerCheckCountNowForTesting() == VRLUdpSocket::kNoCycle)
                    return true;
                if (!requestReachesRelay(m, relay, VRLUdpMessageTypeVideoNack)) return false;
                vrl::test::waitUntil([&] { return m.record(0)->registered.load(); }, std::chrono::milliseconds(20));
                // On to the next check.
                const int64_t due = m.socket->registerCheckDueMsForTesting();
                vrl::KitClock::advanceMsForTesting(std::max<int64_t>(due - vrl::KitClock::steadyMs(), 1));
                VRLUtils::msleep(1);
            }
            return false;
        };
        ASSERT_TRUE(settle());
        // What the member sent so far has reached the relay once a request
        // sent after it has: the counts start after it.
        ASSERT_TRUE(requestReachesRelay(m, relay, VRLUdpMessageTypeVideoNack));
        const vrl::test::RelayRegistrations registrations(service.relayReceived(relay), VRLUdpMessageTypeTurnReg);
        auto done = [&] {
            const vrl::test::RegistrationTally tally = registrations.since(service.relayReceived(relay));
            switch (row.work) {
                case kRegistrations: return tally.registrations;
                case kKeyFetches: return m.keyFetches->load();
                case kLoginChecks: return m.login->refreshes.load();
                case kKeyAgreements: return tally.keyAgreements;
            }
            return -1;
        };
        const auto channel = m.record(0)->channel;
        auto datagram = [&] {
            auto msg = std::make_shared<VRLUdpMessage>(row.type, 0, kSession, 0, shared_const_buffer(row.answer),
                                                       shared_const_buffer());
            msg->tid = 0;
            return msg;
        };
        // One datagram; an answer goes with a registration that awaits it,
        // and the relay itself keeps quiet. What an answer made the member
        // wait for (the relay's key, the login) arrives at once.
        auto send = [&] {
            if (!answers) {
                m.socket->receivedUmsg(channel, datagram());
                return;
            }
            m.socket->turnRegister(m.record(0), false);
            m.socket->receivedUmsg(channel, datagram());
            if (m.record(0)->authState == AuthWait) m.socket->notifyRelayPubChange(address, keyed["pub"]);
        };
        auto burst = [&](int n) {
            if (answers) service.relayCommand(relay, {{"cmd", "config"}, {"silent", true}});
            for (int i = 0; i < n; ++i) send();
            // The registration the last answer asked for shows what it carries.
            if (answers) m.socket->turnRegister(m.record(0), false);
            // A request sent after the burst reaches the relay after whatever it sent.
            service.relayCommand(relay, {{"cmd", "config"}, {"silent", false}});
            EXPECT_TRUE(requestReachesRelay(m, relay, VRLUdpMessageTypeVideoNack));
        };

        const int64_t start = vrl::KitClock::steadyMs();
        burst(kBurst);
        ASSERT_TRUE(settle());
        EXPECT_EQ(done(), 1) << "a burst at the interval's start";
        clockTo(start, kLateInInterval);
        burst(kBurst);
        EXPECT_EQ(done(), 1) << "a second burst late in the interval";
        if (row.type == VRLUdpMessageTypeTurnRegNoExist) {
            // The late notices restart the checks once the interval ends.
            EXPECT_EQ(m.socket->registerCheckDueMsForTesting(), start + kRestartInterval);
            ASSERT_TRUE(settle());
            EXPECT_EQ(done(), 2) << "registered again at the interval's end";
            continue;
        }
        ASSERT_TRUE(settle());
        clockTo(start, row.intervalMs);
        burst(1);
        ASSERT_TRUE(settle());
        EXPECT_EQ(done(), 2) << "after the interval";
    }
}

// A check cycle ends after its 21 checks. When every registration of it was
// refused (here by one answer sent with the relay's address into the one
// place each registration lets in, before the relay's own), or a refusal
// answers its last registration after it ended, the relay is not left
// unregistered once the refusals stop: the checks start again, spaced as a
// notice's restart is, and the relay registers the member within the restart
// interval and one check. A relay that answers nothing gets the cycle's 21
// registrations and then nothing more.
TEST_F(RelaySocketRegisterTest, ARelayThatRefusedTheWholeCycleIsAskedAgainOnceTheRefusalsStop) {
    constexpr int64_t kRestartInterval = VRLRelayDetail::kRegistrationRestartIntervalMs;
    constexpr int64_t kQuietWatchMs = 30000;
    constexpr int64_t kStepMs = 10;
    constexpr int64_t kWatchStepMs = 100;
    constexpr int kLateDatagramWaitMs = 300;
    constexpr int kStepWaitMs = 20;
    vrl::ScopedManualClock clock;
    struct Row {
        const char* name;
        // A refusal follows each of the cycle's registrations.
        bool refuseEach;
        // A refusal answers the cycle's last registration after the cycle ended.
        bool refuseAfterTheEnd;
    };
    const Row rows[] = {
        {"a refusal before each of the cycle's answers", true, false},
        {"a refusal of the last registration after the cycle ended", false, true},
        {"a relay that never answers", false, false},
    };
    int64_t uid = 960;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const bool answered = row.refuseEach || row.refuseAfterTheEnd;
        const auto keyed = service.relayAdd(1, true)[0];
        const int relay = keyed["id"];
        RelaySocketMember m(++uid, kSession, {{addr(keyed["port"]), keyed["pub"]}});
        ASSERT_TRUE(m.waitChannelsActive());
        for (int i = 0; i < 5000 && !(m.record(0)->registered &&
                                      m.socket->registerCheckCountNowForTesting() == VRLUdpSocket::kNoCycle);
             ++i) {
            vrl::KitClock::advanceMsForTesting(kStepMs);
            VRLUtils::msleep(1);
        }
        ASSERT_TRUE(m.record(0)->registered);
        const auto channel = m.record(0)->channel;
        auto datagram = [&](VRLUdpMessageType type, const char* payload) {
            auto msg = std::make_shared<VRLUdpMessage>(type, 0, kSession, 0, shared_const_buffer(payload),
                                                       shared_const_buffer());
            msg->tid = 0;
            return msg;
        };
        auto refuse = [&] {
            m.socket->receivedUmsg(channel, datagram(VRLUdpMessageTypeTurnRegReceived, R"({"ret":-1001})"));
        };

        // The relay keeps its own answers back; a NoExist starts the cycle.
        service.relayCommand(relay, {{"cmd", "config"}, {"silent", true}});
        ASSERT_TRUE(requestReachesRelay(m, relay, VRLUdpMessageTypeVideoNack));
        const auto received = service.relayReceived(relay);
        const size_t recordsBefore = received.size();
        const int before = countOfType(received, VRLUdpMessageTypeTurnReg);
        m.socket->receivedUmsg(channel, datagram(VRLUdpMessageTypeTurnRegNoExist, ""));
        ASSERT_FALSE(m.record(0)->registered);
        for (int k = 0; k < VRLUdpSocket::kRegisterMaxChecks; ++k) {
            SCOPED_TRACE(k);
            const int64_t due = m.socket->registerCheckDueMsForTesting();
            ASSERT_GT(due, 0);
            vrl::KitClock::advanceMsForTesting(std::max<int64_t>(due - vrl::KitClock::steadyMs(), 0));
            ASSERT_EQ(waitRegistrations(relay, before + k + 1), before + k + 1);
            if (row.refuseEach) refuse();
            ASSERT_TRUE(waitNextCheckArmed(m, due));
        }
        // The expiry after the 21st check ends the cycle.
        const int64_t end = m.socket->registerCheckDueMsForTesting();
        ASSERT_GT(end, 0);
        vrl::KitClock::advanceMsForTesting(std::max<int64_t>(end - vrl::KitClock::steadyMs(), 0));
        ASSERT_TRUE(vrl::test::waitUntil([&] {
            return m.socket->registerCheckCountNowForTesting() == VRLUdpSocket::kNoCycle ||
                   m.socket->registerCheckDueMsForTesting() > end;
        }));
        if (answered) service.relayCommand(relay, {{"cmd", "config"}, {"silent", false}});
        if (row.refuseAfterTheEnd) refuse();
        const int64_t refusalsEnd = vrl::KitClock::steadyMs();

        if (answered) {
            // Asked again within the restart interval and one check, and
            // registered by the relay's answer.
            const int cycle = before + VRLUdpSocket::kRegisterMaxChecks;
            bool asked = false;
            while (!asked &&
                   vrl::KitClock::steadyMs() - refusalsEnd <= kRestartInterval + VRLUdpSocket::kRegisterFastDelayMs) {
                vrl::KitClock::advanceMsForTesting(kStepMs);
                asked = vrl::test::waitUntil(
                    [&] { return countOfType(service.relayReceived(relay), VRLUdpMessageTypeTurnReg) > cycle; },
                    std::chrono::milliseconds(kStepWaitMs));
            }
            EXPECT_TRUE(asked) << "the relay was not asked again after the refusals stopped";
            EXPECT_TRUE(vrl::test::waitUntil([&] { return m.record(0)->registered.load(); }));
            continue;
        }
        // Nothing answered: the cycle ends for good, and the relay hears nothing more.
        while (vrl::KitClock::steadyMs() - refusalsEnd < kQuietWatchMs) {
            vrl::KitClock::advanceMsForTesting(kWatchStepMs);
            VRLUtils::msleep(1);
        }
        EXPECT_EQ(m.socket->registerCheckCountNowForTesting(), VRLUdpSocket::kNoCycle);
        // A while for any datagram beyond the cycle's to arrive. (No request
        // here: one sent after this long without a word from the relays
        // would restart the socket.)
        const auto got =
            service.relayReceived(relay, recordsBefore + VRLUdpSocket::kRegisterMaxChecks + 1, kLateDatagramWaitMs);
        EXPECT_EQ(countOfType(got, VRLUdpMessageTypeTurnReg), before + VRLUdpSocket::kRegisterMaxChecks);
        EXPECT_FALSE(m.record(0)->registered);
    }
}

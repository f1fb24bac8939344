// Two users of the test service's session relays: registration (with relay
// authentication), signals delivered once despite their copies, encryption
// towards keyed relays, repeats under uplink loss, re-registration after a
// relay forgot the user, and what is refused.
#include <gtest/gtest.h>

#include <cstdlib>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include "VRLSdwan/Crypto/RelayPayloadCipher.h"
#include "VRLSdwan/Relay/ClientVirtualChannel.h"
#include "VRLSdwan/Relay/VRLRelayDetail.h"
#include "VRLSdwan/Relay/VRLUdpMessage.h"
#include "VRLSdwan/Relay/VRLUdpMessageType.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLSampledLog.h"
#include "tests/VRLSdwan/Signal/SignalTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestService.h"

using signaltest::SignalUser;
using signaltest::waitFor;

namespace {

constexpr int64_t kUidA = 3101;
constexpr int64_t kUidB = 3102;
// Where the IV sits in an enciphered payload (after the tag), and its size.
constexpr size_t kIvAt = Corbalith::RelayPayloadCipher::kTagSize;
constexpr size_t kAesBlock = Corbalith::kAesIvSize;

class SignalServiceTest : public ::testing::Test {
protected:
    SignalServiceTest()
        : service(vrltest::TestCertificates::shared().serverCert(), vrltest::TestCertificates::shared().serverKey()) {}
    void SetUp() override {
        ASSERT_TRUE(service.ok()) << service.error();
        for (const auto& r : service.relayAdd(3, true)) {
            ids.push_back(r["id"].get<int>());
            relays.emplace_back("127.0.0.1:" + std::to_string(r["port"].get<int>()), r["pub"].get<std::string>());
        }
    }
    int countOf(int relay, int type, int64_t from) {
        int n = 0;
        for (const auto& r : service.relayReceived(relay)) {
            n += r.value("type", -1) == type && r.value("from", int64_t{-1}) == from;
        }
        return n;
    }
    static VRLSignalPacket callSignal(int64_t to, int32_t type) {
        VRLSignalPacket p;
        p.category = VRLSignalCategoryCall;
        p.type = type;
        p.to = to;
        p.ttl = 30;
        p.option = {{"note", "hello"}};
        return p;
    }
    void registerBoth(SignalUser& a, SignalUser& b) {
        a.manager->registerSignalChannel();
        b.manager->registerSignalChannel();
        ASSERT_TRUE(waitFor([&] { return a.channel()->registeredCount() == 3 && b.channel()->registeredCount() == 3; }));
        EXPECT_TRUE(a.manager->isConnected());
    }

    vrltest::TestService service;
    std::vector<int> ids;
    VRLSignalManager::RelayList relays;
};

}  // namespace

TEST_F(SignalServiceTest, SignalsArriveOnceEncryptedTowardsKeyedRelays) {
    SignalUser a(kUidA, relays), b(kUidB, relays);
    registerBoth(a, b);
    for (int id : ids) {
        for (const auto& r : service.relayReceived(id)) {
            if (r.value("type", -1) == VRLUdpMessageTypeUserReg) {
                EXPECT_TRUE(r["errors"].empty()) << r.dump();
            }
        }
    }
    VRLSignalPacket invite = callSignal(kUidB, 1);
    a.manager->sendSignal(invite);
    ASSERT_TRUE(waitFor([&] { return b.handler->count() >= 1; }));
    // Every relay carries a copy; the user gets one.
    ASSERT_TRUE(waitFor([&] {
        int n = 0;
        for (int id : ids) n += countOf(id, VRLUdpMessageTypeSignal, kUidA);
        return n == 3;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(b.handler->count(), 1u);
    const VRLSignalPacket got = b.handler->packets[0];
    EXPECT_EQ(got.uuid, invite.uuid);
    EXPECT_EQ(got.from, kUidA);
    EXPECT_EQ(got.source, 1);
    EXPECT_EQ(got.option, invite.option);
    for (int id : ids) {
        for (const auto& r : service.relayReceived(id)) {
            if (r.value("type", -1) != VRLUdpMessageTypeSignal) continue;
            // A keyed relay never receives plain text.
            EXPECT_NE(r.value("flags", 0) & 0x300, 0) << r.dump();
            EXPECT_FALSE(r.contains("errors")) << r.dump();
        }
    }
}

// A call placed right after login: its first signal leaves before any relay
// has answered the user's registration (no keyed relay may get it yet), and
// goes as soon as one answers instead of waiting for the call's repeat.
TEST_F(SignalServiceTest, ASignalSentBeforeTheRegistrationGoesOnceARelayRegistersUs) {
    SignalUser a(kUidA, relays), b(kUidB, relays);
    b.manager->registerSignalChannel();
    ASSERT_TRUE(waitFor([&] { return b.channel()->registeredCount() == 3; }));
    // A's first two registrations go unanswered.
    nlohmann::json actions = nlohmann::json::array();
    for (int i = 0; i < 2; ++i) actions.push_back({{"silent", true}});
    for (int id : ids) service.relayCommand(id, {{"cmd", "script"}, {"actions", actions}});
    a.manager->registerSignalChannel();
    VRLSignalPacket invite = callSignal(kUidB, 1);
    a.manager->sendSignal(invite);
    ASSERT_TRUE(waitFor([&] { return b.handler->count() >= 1; }));
    std::lock_guard<std::mutex> lk(b.handler->mutex);
    EXPECT_EQ(b.handler->packets[0].uuid, invite.uuid);
}

// The same call placed even earlier, before the relay list arrived and the
// channel was set up at all.
TEST_F(SignalServiceTest, ASignalSentBeforeTheChannelIsSetUpGoesOnceItIs) {
    SignalUser b(kUidB, relays);
    b.manager->registerSignalChannel();
    ASSERT_TRUE(waitFor([&] { return b.channel()->registeredCount() == 3; }));
    auto manager = std::make_shared<VRLSignalManagerImpl>();
    VRLSignalPacket invite = callSignal(kUidB, 1);
    manager->sendSignal(invite);
    VRLAccount account;
    account.uid = kUidA;
    account.rid = kUidA * 10;
    account.atoken = "token-" + std::to_string(kUidA);
    auto login = std::make_shared<signaltest::FixedLogin>(kUidA, account.atoken);
    auto network = std::make_shared<VRLNetworkState>(std::make_shared<vrltest::FakeReachabilitySource>(true));
    auto auth = std::make_unique<Corbalith::RelayAuthHandler>(Corbalith::RelayAuthTypeSession, login);
    manager->init(relays, account, network, auth);
    manager->registerSignalChannel();
    EXPECT_TRUE(waitFor([&] { return b.handler->count() >= 1; }));
    manager->onLogout();
    std::lock_guard<std::mutex> lk(b.handler->mutex);
    ASSERT_FALSE(b.handler->packets.empty());
    EXPECT_EQ(b.handler->packets[0].uuid, invite.uuid);
}

TEST_F(SignalServiceTest, UplinkLossRepeatsSends) {
    SignalUser a(kUidA, relays), b(kUidB, relays);
    registerBoth(a, b);
    struct Case {
        int loss;
        int copies;
    };
    int expected = 0;
    for (const Case c : {Case{-1, 1}, Case{50, 1}, Case{51, 2}, Case{86, 3}}) {
        SCOPED_TRACE(c.loss);
        a.manager->setLossUp(c.loss);
        VRLSignalPacket p = callSignal(kUidB, 2);
        a.manager->sendSignal(p);
        expected += c.copies;
        EXPECT_TRUE(waitFor([&] { return countOf(ids[0], VRLUdpMessageTypeSignal, kUidA) == expected; }));
    }
    // The relay has seen every copy; the last signal may still be on its way
    // to B. Each signal reaches B once, however many copies were sent.
    EXPECT_TRUE(waitFor([&] { return b.handler->count() >= 4u; }));
    EXPECT_EQ(b.handler->count(), 4u);
}

TEST_F(SignalServiceTest, ARelayThatForgotTheUserIsRegisteredAgain) {
    SignalUser a(kUidA, relays), b(kUidB, relays);
    registerBoth(a, b);
    // Past any restart of the check an earlier notice may have made.
    vrl::ScopedManualClock clock;
    vrl::KitClock::advanceMsForTesting(VRLRelayDetail::kRegistrationRestartIntervalMs + 1);
    const int before = countOf(ids[1], VRLUdpMessageTypeUserReg, kUidA);
    const int otherBefore = countOf(ids[0], VRLUdpMessageTypeUserReg, kUidA);
    service.relayCommand(ids[1], {{"cmd", "forget"}, {"session", 0}, {"uid", kUidA}});
    VRLSignalPacket p = callSignal(kUidB, 2);
    a.manager->sendSignal(p);
    // The relay answers the signal with "unknown user"; the channel retries
    // its authentication there and registers again.
    auto tick = [] { vrl::KitClock::advanceMsForTesting(1); };
    EXPECT_TRUE(waitFor([&] {
        tick();
        return countOf(ids[1], VRLUdpMessageTypeUserReg, kUidA) > before;
    }));
    EXPECT_TRUE(waitFor([&] {
        tick();
        for (const auto& r : a.channel()->records()) {
            if (!r->registered) return false;
        }
        return true;
    }));
    // The other relays were left alone.
    EXPECT_EQ(countOf(ids[0], VRLUdpMessageTypeUserReg, kUidA), otherBefore);
}

TEST_F(SignalServiceTest, PlainSignalsFromOutsideAreDroppedAndEncryptedOnesFromARelayTaken) {
    vrltest::LogCapture log;
    SignalUser a(kUidA, relays), b(kUidB, relays);
    registerBoth(a, b);
    VRLSignalPacket p = callSignal(kUidB, 3);
    p.from = kUidA;
    const std::string text = p.toString();
    std::string hex;
    for (unsigned char c : text) {
        static const char* d = "0123456789abcdef";
        hex += d[c >> 4];
        hex += d[c & 15];
    }
    const std::string bAddr = "127.0.0.1:" + std::to_string(b.channel()->localPortForTesting());
    // Plain from a keyed relay: refused.
    service.relayCommand(ids[0], {{"cmd", "inject"}, {"type", VRLUdpMessageTypeSignal}, {"from", kUidA},
                                  {"to", kUidB}, {"payload_hex", hex}, {"addr", bAddr}});
    // The same enciphered for B by the relay: taken.
    service.relayCommand(ids[0], {{"cmd", "inject"}, {"type", VRLUdpMessageTypeSignal}, {"from", kUidA},
                                  {"to", kUidB}, {"payload_hex", hex}, {"session", 0}, {"uid", kUidB},
                                  {"encrypt", true}});
    ASSERT_TRUE(waitFor([&] { return b.handler->count() == 1; }));
    EXPECT_TRUE(log.contains("refuse signal channel type 202"));

    // Plain from a port that is no relay of ours.
    const int other = service.relayAdd(1, false)[0]["id"].get<int>();
    VRLSignalPacket q = callSignal(kUidB, 4);
    q.from = kUidA;
    std::string hex2;
    for (unsigned char c : q.toString()) {
        static const char* d = "0123456789abcdef";
        hex2 += d[c >> 4];
        hex2 += d[c & 15];
    }
    // Anybody can send them: a burst writes one line per interval, which
    // counts the rest. The settable clock marks the intervals.
    vrl::ScopedManualClock clock;
    vrl::KitClock::advanceMsForTesting(VRLUdpSignal::kStrangerLogMs);
    log.clear();
    constexpr int kBurst = 20;
    for (int i = 0; i < kBurst; ++i) {
        service.relayCommand(other, {{"cmd", "inject"}, {"type", VRLUdpMessageTypeSignal}, {"from", kUidA},
                                     {"to", kUidB}, {"payload_hex", hex2}, {"addr", bAddr}});
    }
    EXPECT_TRUE(waitFor([&] { return log.contains("refuse signal channel type 202"); }));
    vrl::KitClock::advanceMsForTesting(VRLUdpSignal::kStrangerLogMs);
    service.relayCommand(other, {{"cmd", "inject"}, {"type", VRLUdpMessageTypeSignal}, {"from", kUidA},
                                 {"to", kUidB}, {"payload_hex", hex2}, {"addr", bAddr}});
    // The next interval's line counts what the first one held back. On a busy
    // machine part of the burst may still be on its way when the clock moves:
    // it is then counted in the second interval, so the two lines and the
    // interval still open account for the burst and the last datagram.
    ASSERT_TRUE(waitFor([&] { return log.count("refuse signal channel type 202") >= 2; }));
    EXPECT_EQ(log.count("refuse signal channel type 202"), 2u);
    int held = -1;
    for (const auto& r : log.records()) {
        const auto at = r.text.find(" more refused)");
        if (r.text.find("refuse signal channel type 202") == std::string::npos || at == std::string::npos) continue;
        const auto open = r.text.rfind('(', at);
        if (open != std::string::npos) held = std::atoi(r.text.c_str() + open + 1);
    }
    EXPECT_GE(held, 0);
    EXPECT_LE(held, kBurst - 1);
    EXPECT_EQ(b.handler->count(), 1u);
}

namespace {
// A UDP socket on loopback that is no relay: it receives what a relay writes
// to it and sends bytes of its choosing to the user.
class StrangerPort {
public:
    StrangerPort() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        timeval wait{kReceiveWaitS, 0};
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0)
            address_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    }
    ~StrangerPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    StrangerPort(const StrangerPort&) = delete;
    StrangerPort& operator=(const StrangerPort&) = delete;
    const std::string& address() const { return address_; }
    std::string receive() {
        std::string b(VRLUdpMessage::kMaxScrambledDatagram, '\0');
        const ssize_t n = ::recv(fd_, &b[0], b.size(), 0);
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return b;
    }
    void sendTo(uint16_t port, const std::string& bytes) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

private:
    static constexpr int kReceiveWaitS = 10;
    int fd_;
    std::string address_;
};

std::string hexText(const std::string& text) {
    std::string hex;
    for (unsigned char c : text) {
        static const char* d = "0123456789abcdef";
        hex += d[c >> 4];
        hex += d[c & 15];
    }
    return hex;
}
}  // namespace

// Enciphered signals count only on a session relay's own channel: a copy
// replayed from another address is dropped, short ciphertext from anybody
// forces no re-authentication however often it comes, and one signal id in
// two byte forms is delivered once.
TEST_F(SignalServiceTest, EncipheredSignalsCountOnlyOnTheRelaysChannelAndOncePerId) {
    constexpr int kShortDatagrams = 300;
    constexpr int kBatch = 20;
    constexpr size_t kShortPayload = 10;
    vrltest::LogCapture log;
    SignalUser a(kUidA, relays), b(kUidB, relays);
    registerBoth(a, b);
    StrangerPort stranger;
    ASSERT_FALSE(stranger.address().empty());
    const uint16_t bPort = b.channel()->localPortForTesting();
    VRLSignalPacket p = callSignal(kUidB, 3);
    p.from = kUidA;
    p.uuid = "stranger-copy";
    const nlohmann::json sealed{{"cmd", "inject"}, {"type", VRLUdpMessageTypeSignal}, {"from", kUidA}, {"to", kUidB},
                      {"payload_hex", hexText(p.toString())}, {"session", 0}, {"uid", kUidB}, {"encrypt", true}};
    // The relay's ciphertext for b, held by a stranger and sent from its port.
    nlohmann::json toStranger = sealed;
    toStranger["addr"] = stranger.address();
    service.relayCommand(ids[0], toStranger);
    const std::string copy = stranger.receive();
    ASSERT_FALSE(copy.empty());
    stranger.sendTo(bPort, copy);
    ASSERT_TRUE(waitFor([&] { return b.channel()->refusedDatagramsForTesting() == 1; }));
    // Short datagrams with an enciphered flag on relay 0's tid, from the stranger.
    VRLUdpMessage shortOne(VRLUdpMessageTypeSignal, 3999, kUidB, 0,
                           shared_const_buffer(std::string(kShortPayload, 'x')), shared_const_buffer());
    shortOne.setFlag(VRLUdpMessageFlagEncCKeyEven);
    const std::string wire = shortOne.toObfucatedData().toString();
    // In small batches, each one handled before the next: a receive buffer
    // overrun would otherwise decide what b sees.
    for (int i = 1; i <= kShortDatagrams; ++i) {
        stranger.sendTo(bPort, wire);
        if (i % kBatch == 0) {
            ASSERT_TRUE(waitFor([&] { return b.channel()->refusedDatagramsForTesting() == 1u + static_cast<uint64_t>(i); }));
        }
    }
    // The same signal from the relay in two byte forms: spacing differs.
    VRLSignalPacket q = callSignal(kUidB, 4);
    q.from = kUidA;
    q.uuid = "two-forms";
    std::string spaced = q.toString();
    spaced.insert(1, " ");
    for (const auto& text : {q.toString(), spaced}) {
        nlohmann::json m = sealed;
        m["payload_hex"] = hexText(text);
        service.relayCommand(ids[0], m);
    }
    ASSERT_TRUE(waitFor([&] { return b.handler->count() >= 1; }));
    // A last signal through the relays marks the end of what b was sent.
    VRLSignalPacket last = callSignal(kUidB, 5);
    a.manager->sendSignal(last);
    ASSERT_TRUE(waitFor([&] { return b.handler->count() >= 2; }));
    EXPECT_EQ(b.handler->count(), 2u);
    EXPECT_TRUE(log.contains("refuse signal channel type 202"));
    EXPECT_FALSE(log.contains("Too many decode fail"));
    EXPECT_EQ(b.channel()->registeredCount(), 3);
}

// The relays' cipher leaves the IV unchecked, so whoever holds one enciphered
// signal can rewrite its first block (where the sender's id sits) and send
// the copy with the relay's address. Ids are random: the copy is the same
// signal and is not delivered again.
TEST_F(SignalServiceTest, ACopyWhoseFirstBlockWasRewrittenIsNotDeliveredAgain) {
    constexpr int64_t kForgedSender = 3999;
    SignalUser a(kUidA, relays), b(kUidB, relays);
    registerBoth(a, b);
    StrangerPort stranger;
    ASSERT_FALSE(stranger.address().empty());
    VRLSignalPacket p = callSignal(kUidB, 3);
    p.from = kUidA;
    p.uuid = "f0e1d2c3-b4a5-4697-8877-665544332211";
    VRLSignalPacket forged = p;
    forged.from = kForgedSender;
    const std::string text = p.toString(), forgedText = forged.toString();
    ASSERT_EQ(text.size(), forgedText.size());
    ASSERT_EQ(text.substr(kAesBlock), forgedText.substr(kAesBlock)) << "the sender's id is not in the first block";
    nlohmann::json sealed{{"cmd", "inject"},
                          {"type", VRLUdpMessageTypeSignal},
                          {"from", kUidA},
                          {"to", kUidB},
                          {"payload_hex", hexText(text)},
                          {"session", 0},
                          {"uid", kUidB},
                          {"encrypt", true}};
    // One enciphered copy for b is caught on its way; the signal itself is delivered.
    nlohmann::json toStranger = sealed;
    toStranger["addr"] = stranger.address();
    service.relayCommand(ids[0], toStranger);
    const std::string copy = stranger.receive();
    ASSERT_FALSE(copy.empty());
    service.relayCommand(ids[0], sealed);
    ASSERT_TRUE(waitFor([&] { return b.handler->count() == 1; }));
    // The caught copy with its IV rewritten, sent by the relay as it stands.
    const auto caught = VRLUdpMessage::umsgWithObfuscatedData(shared_const_buffer(copy));
    ASSERT_TRUE(caught);
    std::string payload = caught->payload.toString();
    ASSERT_GT(payload.size(), kIvAt + kAesBlock);
    for (size_t i = 0; i < kAesBlock; ++i)
        payload[kIvAt + i] = static_cast<char>(payload[kIvAt + i] ^ text[i] ^ forgedText[i]);
    service.relayCommand(ids[0], {{"cmd", "inject"},
                                  {"type", VRLUdpMessageTypeSignal},
                                  {"from", kUidA},
                                  {"to", kUidB},
                                  {"payload_hex", hexText(payload)},
                                  {"flags", caught->flags},
                                  {"session", 0},
                                  {"uid", kUidB}});
    // A last signal through the relays marks the end of what b was sent.
    VRLSignalPacket last = callSignal(kUidB, 5);
    a.manager->sendSignal(last);
    auto delivered = [&](int32_t type) {
        std::lock_guard<std::mutex> lk(b.handler->mutex);
        size_t n = 0;
        for (const auto& got : b.handler->packets) n += got.type == type;
        return n;
    };
    ASSERT_TRUE(waitFor([&] { return delivered(5) == 1; }));
    EXPECT_EQ(delivered(3), 1u);
    std::lock_guard<std::mutex> lk(b.handler->mutex);
    for (const auto& got : b.handler->packets) EXPECT_NE(got.from, kForgedSender);
}

TEST_F(SignalServiceTest, AReplacedChannelIsReleasedOnceTheNewOneIsRegistered) {
    SignalUser a(kUidA, relays), b(kUidB, relays);
    registerBoth(a, b);
    std::weak_ptr<VRLUdpSignal> old = b.channel();
    // A new channel for B (as after a channel reset); the old one is kept
    // while the new one registers.
    auto handler = std::make_unique<Corbalith::RelayAuthHandler>(Corbalith::RelayAuthTypeSession, b.login);
    b.manager->init(relays, b.account, b.network, handler);
    ASSERT_NE(b.channel(), old.lock());
    b.channel()->registerUdpSignalChannel();
    ASSERT_TRUE(waitFor([&] { return b.channel()->registeredCount() == 3; }));
    VRLSignalPacket p = callSignal(kUidB, 2);
    a.manager->sendSignal(p);
    EXPECT_TRUE(waitFor([&] { return b.handler->count() == 1; }));
    // Once the new channel is registered with every relay, the keeper lets
    // the old one go.
    EXPECT_TRUE(waitFor([&] { return old.expired(); }, std::chrono::seconds(5)));
}

// Anybody can send to the signal port, and anyone with a relay's address can
// send what the relays send: each kind of datagram the channel refuses writes
// a few lines per interval, however many come.
TEST_F(SignalServiceTest, RefusedDatagramsOfEveryKindWriteAFewLinesPerInterval) {
    constexpr int kDatagrams = 2000;
    constexpr size_t kFewLines = 2;
    constexpr size_t kAllLines = 8;
    SignalUser b(kUidB, relays);
    b.manager->registerSignalChannel();
    ASSERT_TRUE(waitFor([&] { return b.channel()->registeredCount() == 3; }));
    // The settable clock marks the intervals.
    vrl::ScopedManualClock clock;
    const auto stranger = std::make_shared<ClientVirtualChannel>(
        std::make_shared<const std::string>("127.0.0.1:9"),
        ClientVirtualChannel::Endpoint(boost::asio::ip::make_address("127.0.0.1"), 9),
        std::weak_ptr<ClientVirtualUdpSocket>());
    const auto relay = b.channel()->records().at(0)->channel;
    auto message = [](VRLUdpMessageType type, uint8_t tid, const std::string& payload, uint16_t flags) {
        VRLUdpMessage m(type, kUidB, 0, 0, shared_const_buffer(payload), shared_const_buffer());
        m.tid = tid;
        m.flags = static_cast<uint16_t>(m.flags | flags);
        return m;
    };
    constexpr uint16_t kEnciphered = VRLUdpMessageFlagEncCKeyEven;
    struct Case {
        const char* name;
        std::shared_ptr<VirtualChannel> from;
        VRLUdpMessage msg;
        const char* line;
        // The datagrams come while a registration awaits the relay's answer.
        bool asked = false;
    };
    const Case cases[] = {
        {"registration answer from a stranger", stranger,
         message(VRLUdpMessageTypeUserRegReceived, 0, R"({"ret":1})", 0), "refuse signal channel type 201"},
        {"unknown-user notice from a stranger", stranger, message(VRLUdpMessageTypeUserRegNoExist, 0, "", 0),
         "refuse signal channel type 204"},
        {"another type from a stranger", stranger, message(VRLUdpMessageTypeUserUnReg, 0, "xx", 0),
         "refuse signal channel type 203"},
        {"enciphered signal from a stranger", stranger,
         message(VRLUdpMessageTypeSignal, 0, std::string(48, 'x'), kEnciphered), "refuse signal channel type 202"},
        {"answer naming another relay", relay, message(VRLUdpMessageTypeUserRegReceived, 1, "", 0),
         "refuse signal channel type 201"},
        {"answer nobody asked for", relay, message(VRLUdpMessageTypeUserRegReceived, 0, R"({"ret":-1001})", 0),
         "no registration awaits one"},
        {"enciphered signal with a bad tag", relay,
         message(VRLUdpMessageTypeSignal, 0, std::string(50, 'x'), kEnciphered), "hmac check failed"},
        {"short enciphered signal", relay, message(VRLUdpMessageTypeSignal, 0, std::string(10, 'x'), kEnciphered),
         "Encrypt udp payload length wrong"},
        {"answer accepting without a key id", relay, message(VRLUdpMessageTypeUserRegReceived, 0, R"({"ret":2})", 0),
         "cannot find ckeyId field", true},
    };
    // The relays keep quiet from here: the one answer a registration lets in
    // is the test's, and the channel's socket thread takes in nothing while
    // the test hands it datagrams.
    for (int id : ids) service.relayCommand(id, {{"cmd", "config"}, {"silent", true}});
    // The registration of the start no longer awaits an answer.
    vrl::KitClock::advanceMsForTesting(VRLRelayDetail::kRegistrationAnswerWindowMs);
    vrltest::LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vrl::KitClock::advanceMsForTesting(VRLSampledLog::kIntervalMs);
        log.clear();
        if (c.asked) b.channel()->keepConnect(true);
        for (int i = 0; i < kDatagrams; ++i)
            b.channel()->receivedUmsg(c.from, std::make_shared<VRLUdpMessage>(c.msg));
        EXPECT_GE(log.count(c.line), 1u);
        EXPECT_LE(log.count(c.line), kFewLines);
        // Nor does anything else on the way write a line for each.
        EXPECT_LE(log.records().size(), kAllLines);
    }
    EXPECT_EQ(b.handler->count(), 0u);
}

// Who may send what to the signal channel: only a session relay, from its own
// channel; an answer only for its own path index; a plain signal only from a
// relay without a key. Every type, flag, claimed sender and path index from
// each relay and a stranger; a refused burst changes nothing and delivers
// nothing, and no datagram writes more than a line.
TEST_F(SignalServiceTest, EveryDatagramIsTakenOnlyFromWhoMaySendIt) {
    constexpr int kBurst = 20;
    constexpr int kPathIndexes = 5;  // the four relays and one beyond
    constexpr size_t kLogBytesPerDatagram = 8;
    constexpr uint16_t kEnciphered = VRLUdpMessageFlagEncCKeyEven;
    const auto keyless = service.relayAdd(1, false)[0];
    auto list = relays;
    list.emplace_back("127.0.0.1:" + std::to_string(keyless["port"].get<int>()), "");
    const int kKeyless = 3;
    SignalUser b(kUidB, list);
    b.manager->registerSignalChannel();
    ASSERT_TRUE(waitFor([&] { return b.channel()->registeredCount() == 4; }));
    // The relays answer nothing more: what the walk makes the channel send
    // (a registration after a notice) writes no lines on other threads.
    for (const int id : {ids[0], ids[1], ids[2], keyless["id"].get<int>()})
        service.relayCommand(id, {{"cmd", "config"}, {"silent", true}});
    // Time stands still past the registrations' answer window: the walk stays
    // within one sampling interval, and no timer sends meanwhile.
    vrl::ScopedManualClock clock;
    vrl::KitClock::advanceMsForTesting(VRLRelayDetail::kRegistrationAnswerWindowMs);
    const auto records = b.channel()->records();
    ASSERT_EQ(records.size(), 4u);
    std::vector<std::shared_ptr<VirtualChannel>> sources;
    for (const auto& r : records) sources.push_back(r->channel);
    sources.push_back(std::make_shared<ClientVirtualChannel>(
        std::make_shared<const std::string>("127.0.0.2:4000"),
        ClientVirtualChannel::Endpoint(boost::asio::ip::make_address("127.0.0.2"), 4000),
        std::weak_ptr<ClientVirtualUdpSocket>()));
    const int kStranger = 4;
    // Written from the rules, not from the production table.
    auto expectAdmitted = [&](int type, uint16_t flags, int src, int tid) {
        if ((flags & VRLUdpMessageFlagViaP2pRelay) || src == kStranger) return false;
        switch (type) {
            case VRLUdpMessageTypeUserRegReceived: return tid == src;
            case VRLUdpMessageTypeUserRegNoExist: return true;
            case VRLUdpMessageTypeSignal: return (flags & kEnciphered) || src == kKeyless;
            default: return false;
        }
    };
    auto state = [&] {
        std::string s;
        for (const auto& r : b.channel()->records())
            s += std::to_string(r->registered.load()) + "/" + std::to_string(r->keyId) + " ";
        return s;
    };
    vrltest::LogCapture log;
    size_t datagrams = 0, worstLines = 0, bytes = 0;
    for (int type : {int{VRLUdpMessageTypeUserRegReceived}, int{VRLUdpMessageTypeUserRegNoExist},
                     int{VRLUdpMessageTypeSignal}, int{VRLUdpMessageTypeUserUnReg}, 99})
        for (uint16_t flags : {uint16_t{0}, uint16_t{VRLUdpMessageFlagViaP2pRelay}, kEnciphered})
            for (int64_t sender : {kUidB, kUidA, int64_t{0}})
                for (int src = 0; src <= kStranger; ++src)
                    for (int tid = 0; tid < kPathIndexes; ++tid) {
                        const bool admitted = expectAdmitted(type, flags, src, tid);
                        const std::string before = state();
                        const uint64_t refused = b.channel()->refusedDatagramsForTesting();
                        for (const auto& r : log.records()) bytes += r.text.size();
                        log.clear();
                        for (int i = 0; i < kBurst; ++i) {
                            auto m = std::make_shared<VRLUdpMessage>(static_cast<VRLUdpMessageType>(type), sender,
                                                                     kUidB, 0, shared_const_buffer(std::string(48, 'x')),
                                                                     shared_const_buffer());
                            m->tid = static_cast<uint8_t>(tid);
                            m->flags = flags;
                            // The channels' sockets log on their own threads meanwhile.
                            const size_t lines = log.recordsOfThisThread().size();
                            b.channel()->receivedUmsg(sources[static_cast<size_t>(src)], m);
                            worstLines = std::max(worstLines, log.recordsOfThisThread().size() - lines);
                            ++datagrams;
                        }
                        const std::string what = "type " + std::to_string(type) + " flags " + std::to_string(flags) +
                                                 " from:" + std::to_string(sender) + " tid " + std::to_string(tid) +
                                                 " source " + std::to_string(src);
                        EXPECT_EQ(b.channel()->refusedDatagramsForTesting() - refused,
                                  admitted ? 0u : uint64_t{kBurst})
                            << what;
                        if (!admitted) {
                            EXPECT_EQ(state(), before) << what;
                        }
                    }
    for (const auto& r : log.records()) bytes += r.text.size();
    EXPECT_EQ(b.handler->count(), 0u);
    EXPECT_LE(worstLines, 1u);
    EXPECT_LE(bytes, kLogBytesPerDatagram * datagrams) << bytes << " log bytes for " << datagrams << " datagrams";
}

// Two members of one session exchange paired media through three relays of
// the test service, one of them behind the impairment proxy; what arrives
// was stamped as a pair, enciphered by keyed relays and deciphered here.
// Spoofed notices and media from an address that is not the relay's are
// dropped, and so is a payload that does not decipher.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <map>
#include <set>

#include "tests/VRLSdwan/Relay/RelaySocketTestSupport.h"
#include "VRLSdwan/Relay/ClientVirtualUdpSocket.h"
#include "VRLSdwan/Session/VRLTransportSession.h"
#include "VRLSdwan/Session/VRLUdpSocketSessionSocket.h"
#include "VRLSdwan/Utils/VRLCommonUtil.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestImpairProxy.h"
#include "tests/support/TestService.h"

using relaytest::RelaySocketMember;
using udp = boost::asio::ip::udp;

namespace {

constexpr int64_t kSession = 8080;
constexpr int64_t kUidA = 1001;
constexpr int64_t kUidB = 1002;

std::string addr(int port) { return "127.0.0.1:" + std::to_string(port); }

class RelaySocketExchangeTest : public ::testing::Test {
protected:
    RelaySocketExchangeTest()
        : service(vrltest::TestCertificates::shared().serverCert(), vrltest::TestCertificates::shared().serverKey()) {}

    void SetUp() override {
        ASSERT_TRUE(service.ok()) << service.error();
        relays.push_back(service.relayAdd(1, true)[0]);
        relays.push_back(service.relayAdd(1, true)[0]);
        relays.push_back(service.relayAdd(1, false)[0]);
        vrltest::Impairment light;
        light.delayMs = 1;
        light.seed = 11;
        proxy = std::make_unique<vrltest::TestImpairProxy>(service, relays[0]["port"].get<int>(), light);
        ASSERT_TRUE(proxy->ok());
        list = {{addr(proxy->port()), relays[0]["pub"]},
                {addr(relays[1]["port"]), relays[1]["pub"]},
                {addr(relays[2]["port"]), ""}};
        a = std::make_unique<RelaySocketMember>(kUidA, kSession, list);
        b = std::make_unique<RelaySocketMember>(kUidB, kSession, list);
        ASSERT_TRUE(a->waitRegistered({0, 1, 2}));
        ASSERT_TRUE(b->waitRegistered({0, 1, 2}));
    }
    void TearDown() override {
        b.reset();
        a.reset();
    }

    static VRLUdpMessage media(int type, const std::string& payload, int64_t from) {
        return VRLUdpMessage(static_cast<VRLUdpMessageType>(type), from, kSession, 0, shared_const_buffer(payload),
                             shared_const_buffer::EMPTY());
    }

    // Sends a datagram to B's socket from a port that is no relay's.
    void spoofToB(VRLUdpMessage msg) {
        const auto vs = std::dynamic_pointer_cast<ClientVirtualUdpSocket>(b->socket->virtualSocket());
        ASSERT_TRUE(vs);
        boost::asio::io_context io;
        udp::socket raw(io, udp::endpoint(udp::v4(), 0));
        const auto bytes = msg.toObfucatedData();
        raw.send_to(boost::asio::buffer(bytes.bytes(), bytes.size()),
                    udp::endpoint(boost::asio::ip::address_v4::loopback(), vs->localEndPoint().port()));
    }

    // Has relay `r` send B a message of `type`, and waits until B delivered it.
    bool injectAndWait(int r, int type, const std::string& payload, bool encrypt, int tid) {
        const size_t before = b->session->countOf(type);
        service.relayCommand(relays[static_cast<size_t>(r)]["id"],
                             {{"cmd", "inject"},
                              {"type", type},
                              {"from", kUidA},
                              {"to", kSession},
                              {"tid", tid},
                              {"payload_hex", VRLCommonUtil::bin_to_hex_shared(
                                                  reinterpret_cast<const unsigned char*>(payload.data()),
                                                  static_cast<int>(payload.size()))},
                              {"encrypt", encrypt},
                              {"session", kSession},
                              {"uid", kUidB}});
        return b->session->waitUntil(
            [&](const std::vector<VRLUdpMessage>& got) {
                size_t n = 0;
                for (const auto& m : got) n += static_cast<int>(m.type) == type;
                return n > before;
            },
            std::chrono::seconds(5));
    }

    vrltest::TestService service;
    std::vector<nlohmann::json> relays;
    std::unique_ptr<vrltest::TestImpairProxy> proxy;
    UdpRelayInfo::RelayList list;
    std::unique_ptr<RelaySocketMember> a;
    std::unique_ptr<RelaySocketMember> b;
};

}  // namespace

TEST_F(RelaySocketExchangeTest, PairedMediaCrossesTheRelaysStampedAsPairsAndDeciphered) {
    constexpr int kPairs = 40;
    std::vector<std::string> sent;
    for (int i = 0; i < 2 * kPairs; ++i) {
        const int type = i % 2 == 0 ? VRLUdpMessageTypeAudio : VRLUdpMessageTypeVideoPFrame;
        sent.push_back("media-" + std::to_string(i));
        auto m = media(type, sent.back(), kUidA);
        a->socket->sendUmsg(m);
    }
    auto allArrived = [&](const std::vector<VRLUdpMessage>& got) {
        std::set<std::string> seen;
        for (const auto& m : got) seen.insert(m.payload.toString());
        for (const auto& s : sent)
            if (!seen.count(s)) return false;
        return true;
    };
    ASSERT_TRUE(b->session->waitUntil(allArrived));
    const auto got = b->session->received();
    // (tid, tseq) -> the payloads and send times that travelled with it.
    std::map<std::pair<int, int>, std::vector<const VRLUdpMessage*>> byPath;
    std::set<int> tids;
    for (const auto& m : got) {
        EXPECT_EQ(m.payload.toString().rfind("media-", 0), 0u) << "only plain payloads reach the session";
        byPath[{m.tid, m.tseq}].push_back(&m);
        tids.insert(m.tid);
    }
    for (int p = 0; p < kPairs; ++p) {
        SCOPED_TRACE(p);
        const std::string first = sent[static_cast<size_t>(2 * p)], second = sent[static_cast<size_t>(2 * p + 1)];
        bool paired = false;
        for (const auto& [key, msgs] : byPath) {
            const VRLUdpMessage *x = nullptr, *y = nullptr;
            for (const auto* m : msgs) {
                if (m->payload.toString() == first) x = m;
                if (m->payload.toString() == second) y = m;
            }
            if (x && y && x->sentTime == y->sentTime) paired = true;
        }
        EXPECT_TRUE(paired) << "a pair travels with one tid, one tseq and one send time";
    }
    // The relays saw A's pairs the same way on the wire.
    for (size_t r = 0; r < relays.size(); ++r) {
        std::map<int, std::vector<nlohmann::json>> bySeq;
        for (const auto& rec : service.relayReceived(relays[r]["id"]))
            if (rec.value("from", 0) == kUidA && (rec["type"] == 20 || rec["type"] == 30)) bySeq[rec["tseq"]].push_back(rec);
        for (const auto& [seq, recs] : bySeq) {
            EXPECT_EQ(recs.size() % 2, 0u) << "relay " << r << " tseq " << seq;
            for (const auto& rec : recs) {
                EXPECT_EQ(rec["tid"], static_cast<int>(r));
                EXPECT_EQ(rec["sentTime"], recs[0]["sentTime"]);
            }
        }
    }
    EXPECT_GE(tids.size(), 2u) << "the weighted draw spreads pairs over the relays";
}

TEST_F(RelaySocketExchangeTest, RetransmissionRequestsGoToEveryRelayAndAreDeliveredOnce) {
    auto nack = media(VRLUdpMessageTypeVideoNack, "nack-7", kUidA);
    a->socket->sendUmsg(nack);
    // The same request reaches B through each of the three relays.
    for (size_t r = 0; r < relays.size(); ++r) {
        bool seen = false;
        for (int tries = 0; tries < 200 && !seen; ++tries) {
            for (const auto& rec : service.relayReceived(relays[r]["id"], 0, 10))
                seen = seen || (rec["type"] == 32 && rec.value("tseq", -1) == 0 && rec["tid"] == static_cast<int>(r));
        }
        EXPECT_TRUE(seen) << r;
    }
    // A marker behind the copies on each relay path: once all three markers
    // are in, every copy of the request has been dispatched.
    for (int r = 0; r < 3; ++r) ASSERT_TRUE(injectAndWait(r, VRLUdpMessageTypeThumbIFrameRequest, "mark", false, r));
    EXPECT_EQ(b->session->countOf(VRLUdpMessageTypeVideoNack), 1u);
}

TEST_F(RelaySocketExchangeTest, OnlyTheRelaysOwnAddressSpeaksForItsPath) {
    // Registration answer, no-exist, turn info and media, each claiming a relay path.
    const int silentTid = 2;
    // The relay itself goes silent first: B's next registration round would
    // otherwise find it unregistered, ask it again, and take its real answer.
    service.relayCommand(relays[silentTid]["id"], {{"cmd", "config"}, {"silent", true}});
    b->record(silentTid)->registered = false;
    auto answer = media(VRLUdpMessageTypeTurnRegReceived, "{}", 0);
    answer.tid = silentTid;
    spoofToB(answer);
    auto noExist = media(VRLUdpMessageTypeTurnRegNoExist, "", 0);
    noExist.tid = 0;
    spoofToB(noExist);
    auto audio = media(VRLUdpMessageTypeAudio, "spoofed audio", kUidA);
    audio.tid = 1;
    spoofToB(audio);
    auto sync = media(VRLUdpMessageTypeTurnSync, "{}", 0);
    sync.tid = 0;
    spoofToB(sync);
    // What the relays send afterwards arrives after the spoofed datagrams.
    ASSERT_TRUE(injectAndWait(1, VRLUdpMessageTypeAudio, "relay audio", true, 1));
    EXPECT_FALSE(b->record(silentTid)->registered);
    EXPECT_TRUE(b->record(0)->registered);
    for (const auto& m : b->session->received()) EXPECT_NE(m.payload.toString(), "spoofed audio");

    // An enciphered payload that does not decipher is dropped, never delivered as plain.
    service.relayCommand(relays[1]["id"], {{"cmd", "inject"},
                                           {"type", VRLUdpMessageTypeAudio},
                                           {"from", kUidA},
                                           {"to", kSession},
                                           {"tid", 1},
                                           {"flags", VRLUdpMessageFlagEncCKeyEven},
                                           {"payload_hex", std::string(64, 'a')},
                                           {"session", kSession},
                                           {"uid", kUidB}});
    ASSERT_TRUE(injectAndWait(1, VRLUdpMessageTypeAudio, "after garbage", true, 1));
    for (const auto& m : b->session->received()) {
        const auto text = m.payload.toString();
        EXPECT_TRUE(text == "relay audio" || text == "after garbage") << text;
    }
    // Plain media from a keyed relay after asking for encryption is not the relay's either.
    const size_t before = b->session->countOf(VRLUdpMessageTypeAudio);
    service.relayCommand(relays[1]["id"], {{"cmd", "inject"},
                                           {"type", VRLUdpMessageTypeAudio},
                                           {"from", kUidA},
                                           {"to", kSession},
                                           {"tid", 1},
                                           {"payload_hex", "6869"},
                                           {"session", kSession},
                                           {"uid", kUidB}});
    ASSERT_TRUE(injectAndWait(1, VRLUdpMessageTypeAudio, "last", true, 1));
    EXPECT_EQ(b->session->countOf(VRLUdpMessageTypeAudio), before + 1);
    EXPECT_EQ(b->socket->plainMediaDropped(), 1u);
}

// Relays forward with the sender's index, and two members' lists need not
// name a relay by the same index (the callee drops relays it cannot use):
// a relay's media counts, and deciphers with its own key, on the index this
// member gives it, whatever index it carries, and no other relay is charged
// with it.
TEST_F(RelaySocketExchangeTest, ARelaysMediaCountsOnItsOwnIndexWhateverIndexItCarries) {
    constexpr int64_t kUidC = 1003;
    // C lists the relays without the first: the others sit one index lower there.
    RelaySocketMember c(kUidC, kSession, {list[1], list[2]});
    ASSERT_TRUE(c.waitRegistered({0, 1}));
    struct Row {
        const char* what;
        RelaySocketMember* to;
        int64_t uid;
        int relay;
        bool encrypt;
        int sentTid;
        int expectTid;
    };
    const Row rows[] = {
        {"enciphered media from relay 1 on relay 0's index", b.get(), kUidB, 1, true, 0, 1},
        {"plain media from relay 2 on relay 1's index", b.get(), kUidB, 2, false, 1, 2},
        {"enciphered media on the sender's index of a relay listed one lower", &c, kUidC, 1, true, 1, 0},
        {"plain media on the index of a relay listed before it", &c, kUidC, 2, false, 0, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<int> failures;
        for (const auto& r : row.to->info->details()) failures.push_back(r->decodeFailCount);
        const std::string payload = std::string("media: ") + row.what;
        service.relayCommand(relays[static_cast<size_t>(row.relay)]["id"],
                             {{"cmd", "inject"},
                              {"type", VRLUdpMessageTypeAudio},
                              {"from", kUidA},
                              {"to", kSession},
                              {"tid", row.sentTid},
                              {"payload_hex", VRLCommonUtil::bin_to_hex_shared(
                                                  reinterpret_cast<const unsigned char*>(payload.data()),
                                                  static_cast<int>(payload.size()))},
                              {"encrypt", row.encrypt},
                              {"session", kSession},
                              {"uid", row.uid}});
        int tid = -1;
        ASSERT_TRUE(row.to->session->waitUntil(
            [&](const std::vector<VRLUdpMessage>& got) {
                for (const auto& m : got)
                    if (m.payload.toString() == payload) tid = m.tid;
                return tid >= 0;
            },
            std::chrono::seconds(5)));
        EXPECT_EQ(tid, row.expectTid);
        std::vector<int> after;
        for (const auto& r : row.to->info->details()) after.push_back(r->decodeFailCount);
        EXPECT_EQ(after, failures);
    }
}

// The process-wide switch decides for sockets made after it changes; a
// running call keeps what it started with.
TEST_F(RelaySocketExchangeTest, PlainMediaSwitchReachesNewSocketsOnly) {
    struct DefaultRestore {
        ~DefaultRestore() { VRLUdpSocket::setRequireEncryptedMediaByDefault(true); }
    } restore;
    ASSERT_TRUE(VRLUdpSocket::requireEncryptedMediaByDefault());
    VRLUdpSocket::setRequireEncryptedMediaByDefault(false);
    constexpr int64_t kUidC = kUidB + 200;
    RelaySocketMember c(kUidC, kSession, list);
    ASSERT_TRUE(c.waitRegistered({0, 1, 2}));
    EXPECT_FALSE(c.socket->requireEncryptedMedia);
    EXPECT_TRUE(b->socket->requireEncryptedMedia);

    // Plain, then enciphered: once the second has arrived, the first was decided.
    auto plainThenMarker = [&](RelaySocketMember& to, int64_t toUid, const std::string& plain) {
        for (const bool encrypt : {false, true}) {
            const std::string payload = encrypt ? plain + " marker" : plain;
            const std::string hex = VRLCommonUtil::bin_to_hex_shared(
                reinterpret_cast<const unsigned char*>(payload.data()), static_cast<int>(payload.size()));
            service.relayCommand(relays[1]["id"], {{"cmd", "inject"},
                                                   {"type", VRLUdpMessageTypeAudio},
                                                   {"from", kUidA},
                                                   {"to", kSession},
                                                   {"tid", 1},
                                                   {"payload_hex", hex},
                                                   {"encrypt", encrypt},
                                                   {"session", kSession},
                                                   {"uid", toUid}});
        }
        return to.session->waitUntil(
            [&](const std::vector<VRLUdpMessage>& got) {
                for (const auto& m : got) {
                    if (m.payload.toString() == plain + " marker") return true;
                }
                return false;
            },
            std::chrono::seconds(5));
    };
    auto delivered = [](const RelaySocketMember& m, const std::string& payload) {
        size_t n = 0;
        for (const auto& got : m.session->received()) n += got.payload.toString() == payload;
        return n;
    };
    ASSERT_TRUE(plainThenMarker(c, kUidC, "plain to c"));
    EXPECT_EQ(delivered(c, "plain to c"), 1u);
    EXPECT_EQ(c.socket->plainMediaDropped(), 0u);
    ASSERT_TRUE(plainThenMarker(*b, kUidB, "plain to b"));
    EXPECT_EQ(delivered(*b, "plain to b"), 0u);
    EXPECT_EQ(b->socket->plainMediaDropped(), 1u);
}

// A member that switches transport encryption on mid-call re-checks its
// registrations but does not contact relays registered before: they keep
// forwarding plain media, which still arrives.
TEST_F(RelaySocketExchangeTest, MediaStillArrivesAfterEncryptionIsSwitchedOnMidCall) {
    constexpr int64_t kUidC = kUidB + 100;
    RelaySocketMember c(kUidC, kSession, list, false);
    ASSERT_TRUE(c.waitRegistered({0, 1, 2}));
    auto plainTo = [&](const std::string& payload) {
        const size_t before = c.session->countOf(VRLUdpMessageTypeAudio);
        service.relayCommand(relays[1]["id"], {{"cmd", "inject"},
                                               {"type", VRLUdpMessageTypeAudio},
                                               {"from", kUidA},
                                               {"to", kSession},
                                               {"tid", 1},
                                               {"payload_hex", VRLCommonUtil::bin_to_hex_shared(
                                                                   reinterpret_cast<const unsigned char*>(payload.data()),
                                                                   static_cast<int>(payload.size()))},
                                               {"session", kSession},
                                               {"uid", kUidC}});
        return c.session->waitUntil(
            [&](const std::vector<VRLUdpMessage>& got) {
                size_t n = 0;
                for (const auto& m : got) n += m.type == VRLUdpMessageTypeAudio;
                return n > before;
            },
            std::chrono::seconds(5));
    };
    ASSERT_TRUE(plainTo("before"));
    // Switched on through the call's media session, as the application
    // does; the session is only a handle here (not started), so the
    // recording delegate keeps the socket's traffic.
    auto session = std::make_shared<VRLTransportSession>(
        VRLTransportSessionTypeDefault, kSession, kUidC, c.metrix,
        std::make_shared<VRLUdpSocketSessionSocket>(c.socket, c.network), std::make_shared<boost::asio::io_context>(),
        nullptr);
    session->enableTransportEncryption(true);
    EXPECT_TRUE(c.socket->encryptPayload.load());
    EXPECT_TRUE(c.record(1)->registered);
    EXPECT_TRUE(plainTo("after"));
}


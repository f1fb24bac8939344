// The kit against the test service's relays, two independent readings of
// the relay protocol: the datagram both ways, authentication, result codes,
// key ids and their parity, and the repeat/heartbeat/renewal timing.
#include <gtest/gtest.h>

#include <random>

#include "tests/VRLSdwan/Relay/RelayServiceHarness.h"
#include "VRLSdwan/Crypto/RelayPayloadCipher.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLCommonUtil.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestCertificates.h"

using relaytest::RelayServiceHarness;
using vrltest::TestService;

namespace {

constexpr int64_t kSession = 5150;

// Each test gets a service of its own, so relays, scripts and key counters do not carry over. The
// assertion in SetUp keeps a test body from running against a service that did not start.
class RelayServiceTest : public ::testing::Test {
protected:
    RelayServiceTest()
        : service(vrltest::TestCertificates::shared().serverCert(), vrltest::TestCertificates::shared().serverKey()) {}

    void SetUp() override { ASSERT_TRUE(service.ok()) << service.error(); }

    // A failed add is reported by EXPECT, since ASSERT cannot be used in a function that returns a
    // value. The empty object then gives the harness relay id -1 and port 0.
    nlohmann::json addRelay(bool keyed) {
        const auto relays = service.relayAdd(1, keyed);
        EXPECT_EQ(relays.size(), 1u);
        return relays.empty() ? nlohmann::json::object() : relays[0];
    }

    // The relay's record of the last registration it received.
    nlohmann::json lastRegistration(int relay) {
        // Searches from the newest entry backwards, because media and keep-alives are recorded
        // too. Heartbeats and repeats are also of type 1, so after several registrations this is
        // the latest of any kind.
        const auto got = service.relayReceived(relay);
        for (auto it = got.rbegin(); it != got.rend(); ++it)
            if ((*it).value("type", -1) == 1) return *it;
        return nlohmann::json::object();
    }

    TestService service;
};

std::string hexOf(const shared_const_buffer& b) {
    return VRLCommonUtil::bin_to_hex_shared(b.bytes(), static_cast<int>(b.size()));
}

}  // namespace

TEST_F(RelayServiceTest, AMemberAuthenticatesAndReceivesEncipheredPayloads) {
    RelayServiceHarness m(service, addRelay(true), 4242, kSession);
    // The relay's success code is 2, as the reply below shows; the handler maps it to action 0,
    // which is what registerOnce returns.
    EXPECT_EQ(m.registerOnce(), 0);
    EXPECT_TRUE(m.record->registered);
    EXPECT_EQ(m.record->authState, AuthDone);
    const auto reg = lastRegistration(m.relayId);
    EXPECT_EQ(reg.value("auth_result", ""), "ok");
    EXPECT_TRUE(reg["errors"].empty()) << reg.dump();
    // Compares the whole object, so an additional field in the reply would fail as well.
    EXPECT_EQ(reg["reply"], nlohmann::json({{"ckeyId", 0}, {"ret", 2}}));

    const auto media = m.injectAndReceive(VRLUdpMessageTypeAudio, "audio symbols", true);
    ASSERT_TRUE(media);
    // The first key id is 0, an even number, so the payload is marked for the even key.
    EXPECT_TRUE(media->hasFlag(VRLUdpMessageFlagEncCKeyEven));
    // Deciphers in place: the payload of the same message is plain text afterwards.
    ASSERT_TRUE(m.handler.tryDecryptIfNeed(m.record, media));
    EXPECT_EQ(media->payload.toString(), "audio symbols");
}

TEST_F(RelayServiceTest, AKeylessRelayRegistersWithoutAuthentication) {
    RelayServiceHarness m(service, addRelay(false), 4243, kSession);
    // The result is not checked, because a keyless reply may carry no "ret"; applyReply then marks
    // the record registered and still returns kNoReply.
    m.registerOnce();
    EXPECT_TRUE(m.record->registered);
    const auto reg = lastRegistration(m.relayId);
    EXPECT_TRUE(reg["errors"].empty()) << reg.dump();
    EXPECT_FALSE(reg["body"].contains("auth"));
}

TEST_F(RelayServiceTest, TamperedAuthenticationIsRefusedWithItsCode) {
    // `ret` is the relay's code, `action` the handler's reading of it and `state` what the record
    // is left in. A refused "pubhash" is the one case that waits; the others may try again at
    // once.
    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> tamper;
        int ret;
        int action;
        RelayAuthState state;
    };
    // Replaces one hex digit by a different one, '0' by '1' and anything else by '0'. Length and
    // alphabet stay valid, so the relay refuses the value and not the form. The cases refer to
    // this lambda, so it must outlive them.
    auto flip = [](nlohmann::json& body, const char* key) {
        std::string v = body["auth"][key].get<std::string>();
        v[3] = v[3] == '0' ? '1' : '0';
        body["auth"][key] = v;
    };
    const Case cases[] = {
        {"hmac", [&](nlohmann::json& b) { flip(b, "hmac"); }, -2005, 5, AuthRetry},
        {"enc", [&](nlohmann::json& b) { flip(b, "enc"); }, -2005, 5, AuthRetry},
        {"pubhash", [&](nlohmann::json& b) { flip(b, "pubhash"); }, -2001, 4, AuthWait},
        {"cpub", [&](nlohmann::json& b) { b["auth"]["cpub"] = "02" + std::string(64, '0'); }, -2000, 6, AuthRetry},
        {"uid", [&](nlohmann::json&) {}, -2008, 5, AuthRetry},
    };
    const auto relay = addRelay(true);
    int64_t uid = 5000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new uid per case, so the shared relay holds no earlier registration of this member
        // that could influence the answer.
        RelayServiceHarness m(service, relay, ++uid, kSession);
        if (std::string(c.name) == "uid") {
            // Someone else's authentication under this member's id.
            RelayServiceHarness other(service, relay, uid + 1000, kSession);
            other.sendRegistration();
            const auto stolen = other.lastBody;
            // The whole body is replaced, but the datagram still carries this member's own uid:
            // 5005 sends what was made for 6005, and the two do not match.
            m.sendRegistration(true, [&](nlohmann::json& b) { b = stolen; });
            // Waiting for this member's answer also makes sure that its registration, not the
            // other one's, is the latest the relay recorded.
            m.applyReply(m.next(VRLUdpMessageTypeTurnRegReceived));
        } else {
            m.registerOnce(true, c.tamper);
        }
        const auto reg = lastRegistration(m.relayId);
        EXPECT_EQ(reg["reply"].value("ret", 0), c.ret) << reg.dump();
        // Checks the code table by itself, as the action returned by the registration above is not
        // kept.
        EXPECT_EQ(Corbalith::RelayAuthHandler::getHandlerFromResultCode(c.ret), c.action);
        EXPECT_FALSE(m.record->registered);
        EXPECT_EQ(m.record->authState, c.state);
    }
}

TEST_F(RelayServiceTest, AWrongAccessTokenWaitsForANewOne) {
    const auto relay = addRelay(true);
    // The relay expects another token for this uid than the "atoken-4300" the harness logs in
    // with.
    service.relayCommand(relay["id"], {{"cmd", "config"}, {"tokens", {{"4300", "the-right-token"}}}});
    RelayServiceHarness m(service, relay, 4300, kSession);
    EXPECT_EQ(m.registerOnce(), 3);
    EXPECT_EQ(m.record->authState, AuthWait);
    // One refusal asks the login for exactly one refresh; the handler then stays in AuthWait,
    // where sendRegistration returns false.
    EXPECT_EQ(m.login->refreshes.load(), 1);
    EXPECT_FALSE(m.sendRegistration()) << "nothing is sent while the token is unchanged";
    m.login->setToken("the-right-token");
    EXPECT_EQ(m.registerOnce(), 0);
    EXPECT_EQ(m.record->authState, AuthDone);
}

TEST_F(RelayServiceTest, KeyIdsAndTheirParityFollowTheRelayAcrossTheWrap) {
    vrl::ScopedManualClock clock;
    const auto relay = addRelay(true);
    service.relayCommand(relay["id"], {{"cmd", "config"}, {"ckey_start", 254}});
    RelayServiceHarness m(service, relay, 4400, kSession);
    // The id is one byte, so 255 is followed by 0. As 256 is even, the parity still alternates
    // across the wrap: 254 even, 255 odd, 0 even, 1 odd. Each renewed key therefore goes to the
    // slot the previous one does not use.
    const int expected[] = {254, 255, 0, 1};
    for (int id : expected) {
        SCOPED_TRACE(id);
        // A new key pair each time, so that a key in the wrong slot shows.
        m.handler.generateMyNewEccKey();
        EXPECT_EQ(m.registerOnce(), 0);
        EXPECT_EQ(m.record->keyId, id);
        const auto media = m.injectAndReceive(VRLUdpMessageTypeVideoPFrame, "frame " + std::to_string(id), true);
        ASSERT_TRUE(media);
        // Exactly one of the two flags must be set, and it must match the lowest bit of the id:
        // 255 & 1 is 1, so odd; 0 & 1 is 0, so even.
        EXPECT_EQ(media->hasFlag(VRLUdpMessageFlagEncCKeyOdd), (id & 1) == 1);
        EXPECT_EQ(media->hasFlag(VRLUdpMessageFlagEncCKeyEven), (id & 1) == 0);
        ASSERT_TRUE(m.handler.tryDecryptIfNeed(m.record, media));
        EXPECT_EQ(media->payload.toString(), "frame " + std::to_string(id));
        // Past the heartbeat period the next registration renews the session key.
        vrl::KitClock::advanceMsForTesting(Corbalith::RelayAuthHandler::kHeartbeatAuthMs + 1);
    }
}

// A relay that lost the member (it restarted, or the member unregistered)
// numbers its keys from its first id again; the renewed key comes back under
// that id, which may be the one in use or one of either parity.
TEST_F(RelayServiceTest, ARenewedKeyIsTakenUnderWhateverIdARelayThatLostTheMemberGivesIt) {
    struct Case {
        int firstId;
        int registrationsBefore;
    };
    // After the relay forgets the member, {0, 1} gives id 0 again while 0 is in use. {0, 2} has
    // used 0 and 1 and goes back to 0, the other parity. {7, 3} has used 7, 8 and 9 and goes back
    // to 7, the parity in use but not the same id.
    const Case cases[] = {{0, 1}, {1, 1}, {255, 1}, {0, 2}, {254, 2}, {7, 3}};
    int64_t uid = 4700;
    for (const auto& c : cases) {
        SCOPED_TRACE("first id " + std::to_string(c.firstId) + ", " + std::to_string(c.registrationsBefore) +
                     " registrations before");
        vrl::ScopedManualClock clock;
        // A relay and a uid of its own for each case, since `ckey_start` and the key counter
        // belong to the relay.
        const auto relay = addRelay(true);
        service.relayCommand(relay["id"], {{"cmd", "config"}, {"ckey_start", c.firstId}});
        RelayServiceHarness m(service, relay, ++uid, kSession);
        for (int i = 0; i < c.registrationsBefore; ++i) {
            // A new key pair each time, so that every session key differs.
            m.handler.generateMyNewEccKey();
            ASSERT_EQ(m.registerOnce(), 0);
            vrl::KitClock::advanceMsForTesting(Corbalith::RelayAuthHandler::kHeartbeatAuthMs + 1);
        }
        // Makes the relay drop its state without telling the member, whose record still says
        // AuthDone with the old key id.
        service.relayCommand(relay["id"], {{"cmd", "forget"}, {"session", kSession}, {"uid", uid}});
        m.handler.generateMyNewEccKey();
        ASSERT_EQ(m.registerOnce(), 0);
        EXPECT_EQ(m.record->keyId, c.firstId);
        // Two payloads, so that a key which works once and is then replaced by the old one would
        // show.
        for (const char* text : {"after the relay forgot", "and once more"}) {
            const auto media = m.injectAndReceive(VRLUdpMessageTypeAudio, text, true);
            ASSERT_TRUE(media);
            ASSERT_TRUE(m.handler.tryDecryptIfNeed(m.record, media));
            EXPECT_EQ(media->payload.toString(), text);
        }
    }
}

TEST_F(RelayServiceTest, ARelayThatAnswersEveryRepeatKeepsTheNewKeyInUse) {
    // The registration cycle repeats a registration at 10, 110 and 210 ms and
    // this relay answers each one twice; after a renewal the repeated answers
    // name the new key id again and must not bring the old key back.
    vrl::ScopedManualClock clock;
    const auto relay = addRelay(true);
    RelayServiceHarness m(service, relay, 4500, kSession);
    // The script entry covers one registration, so it is given anew before each. Both answers are
    // applied, the second of which names a key id the handler already knows. Three rounds advance
    // the clock by 300 ms, well within the 5 s in which a body is repeated unchanged.
    auto cycle = [&] {
        for (int repeat = 0; repeat < 3; ++repeat) {
            service.relayCommand(relay["id"], {{"cmd", "script"}, {"actions", {{{"repeat", 2}}}}});
            m.registerOnce(true, {}, 2);
            vrl::KitClock::advanceMsForTesting(100);
        }
    };
    cycle();
    ASSERT_EQ(m.record->keyId, 0);
    vrl::KitClock::advanceMsForTesting(Corbalith::RelayAuthHandler::kHeartbeatAuthMs + 1);
    // Capturing starts after the first cycle, so the check below concerns the renewal alone.
    vrltest::LogCapture log;
    cycle();
    EXPECT_EQ(m.record->keyId, 1);
    EXPECT_FALSE(log.contains("We may missed a key update"));
    // A run of payloads, as a single success would not show that the old key stays out. The
    // failure count must remain 0 at the end: a payload that deciphers after a failed attempt is
    // not enough.
    for (int i = 0; i < 25; ++i) {
        const auto media = m.injectAndReceive(VRLUdpMessageTypeAudio, "after renewal", true);
        ASSERT_TRUE(media);
        ASSERT_TRUE(m.handler.tryDecryptIfNeed(m.record, media)) << i;
    }
    EXPECT_EQ(m.record->decodeFailCount, 0);
}

// The member registers at 0 ms, repeats the same body at 3000 ms and sends a heartbeat at 6000 ms,
// being past 5 s. After a further kHeartbeatAuthMs it authenticates anew under key id 1. The
// manual clock makes these steps exact and takes no real time.
TEST_F(RelayServiceTest, RepeatHeartbeatAndRenewalFollowTheClock) {
    vrl::ScopedManualClock clock;
    const auto relay = addRelay(true);
    RelayServiceHarness m(service, relay, 4600, kSession);
    EXPECT_EQ(m.registerOnce(), 0);
    const auto first = lastRegistration(m.relayId)["body"];
    vrl::KitClock::advanceMsForTesting(3000);
    m.registerOnce();
    EXPECT_EQ(lastRegistration(m.relayId)["body"], first) << "repeated verbatim within 5 s";
    // A repeat must not count as a renewal, or the relay and the member would number their keys
    // differently.
    EXPECT_EQ(lastRegistration(m.relayId)["reply"]["ckeyId"], 0);
    vrl::KitClock::advanceMsForTesting(3000);
    EXPECT_EQ(m.registerOnce(), 0);
    auto reg = lastRegistration(m.relayId);
    EXPECT_EQ(reg["body"].value("Heartbeat", false), true);
    EXPECT_EQ(reg.value("auth_result", ""), "heartbeat");
    vrl::KitClock::advanceMsForTesting(Corbalith::RelayAuthHandler::kHeartbeatAuthMs);
    EXPECT_EQ(m.registerOnce(), 0);
    reg = lastRegistration(m.relayId);
    // A new iv shows that the authentication was made afresh and not sent again from the first
    // body.
    EXPECT_NE(reg["body"]["auth"]["iv"], first["auth"]["iv"]);
    EXPECT_EQ(reg["reply"]["ckeyId"], 1);

    // A relay that lost the member refuses its heartbeat; the next
    // registration then carries a full authentication.
    service.relayCommand(relay["id"], {{"cmd", "forget"}, {"session", kSession}, {"uid", m.uid}});
    vrl::KitClock::advanceMsForTesting(6000);
    // Past 5 s the member sends a heartbeat, which the relay can no longer match. Action 2
    // discards the authentication, so 10 ms later a full one goes out instead of a repeat of the
    // refused body.
    EXPECT_EQ(m.registerOnce(), 2);
    EXPECT_EQ(lastRegistration(m.relayId)["reply"]["ret"], -2999);
    vrl::KitClock::advanceMsForTesting(10);
    EXPECT_EQ(m.registerOnce(), 0);
    EXPECT_EQ(lastRegistration(m.relayId).value("auth_result", ""), "ok");
}

TEST_F(RelayServiceTest, BothReadingsOfTheDatagramAgreeOnRandomMessages) {
    const auto relay = addRelay(false);
    RelayServiceHarness m(service, relay, 4700, kSession);
    // A fixed seed, so a failing message can be produced again with the same build.
    std::mt19937_64 rng(99);
    // Types the relay only records, so nothing answers back.
    const int types[] = {13, 40};
    constexpr int kCount = 200;
    std::vector<VRLUdpMessage> sent;
    for (int i = 0; i < kCount; ++i) {
        // Lengths run from 0 to 1199 bytes, so empty payloads occur; about half of the messages
        // have no extra part, the others up to 39 bytes.
        std::string payload(rng() % 1200, '\0');
        for (auto& c : payload) c = static_cast<char>(rng());
        std::string extra(rng() % 2 ? rng() % 40 : 0, '\0');
        for (auto& c : extra) c = static_cast<char>(rng());
        // The order in which constructor arguments draw from `rng` is unspecified. The checks
        // therefore compare with the stored message and do not draw the values again.
        VRLUdpMessage msg(static_cast<VRLUdpMessageType>(types[i % 2]), static_cast<int64_t>(rng()),
                          static_cast<int64_t>(rng()), rng() % 2 ? static_cast<int64_t>(rng()) : 0,
                          shared_const_buffer(payload), shared_const_buffer(extra));
        msg.tseq = static_cast<uint16_t>(rng());
        msg.tid = static_cast<uint8_t>(rng());
        msg.sentTime = static_cast<uint16_t>(rng());
        // Four bits, 0 to 15; a larger value would not fit the range used in both directions here.
        msg.reservedBits = static_cast<uint16_t>(rng() % 16);
        // Adds random bits 3 to 11 and keeps the flags the constructor has set, including the
        // lowest three.
        msg.flags = static_cast<uint16_t>(msg.flags | (rng() & 0x0FF8));
        // Kept in step with bits 0x300 of the flags, which are random here while the payload
        // itself is not enciphered.
        msg.payloadIsEncrypted = (msg.flags & 0x300) != 0;
        m.record->channel->writeAndFlush(msg);
        sent.push_back(msg);
    }
    const auto got = service.relayReceived(m.relayId, kCount, 10000);
    // Messages are compared by position, so a lost datagram would shift all later ones; the count
    // is checked first to report that plainly.
    ASSERT_EQ(got.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i) {
        const auto& r = got[i];
        const auto& s = sent[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(r.value("type", -1), s.type);
        // The default is an int64_t because `value` returns the type of its default; with a plain
        // 0 the random 64-bit ids would be cut to an int.
        EXPECT_EQ(r.value("from", int64_t{0}), s.from);
        EXPECT_EQ(r.value("to", int64_t{0}), s.to);
        EXPECT_EQ(r.value("dest", int64_t{0}), s.dest);
        EXPECT_EQ(r.value("tseq", -1), s.tseq);
        EXPECT_EQ(r.value("tid", -1), s.tid);
        EXPECT_EQ(r.value("sentTime", -1), s.sentTime);
        EXPECT_EQ(r.value("flags", -1), s.flags);
        EXPECT_EQ(r.value("reserved", -1), s.reservedBits);
        EXPECT_EQ(r.value("payload_hex", ""), hexOf(s.payload));
        EXPECT_EQ(r.value("extra_hex", ""), hexOf(s.extra));
    }
    // And the reverse: the relay encodes, the kit decodes.
    const std::string addr = "127.0.0.1:" + std::to_string(m.socket->localEndPoint().port());
    for (int i = 0; i < kCount; ++i) {
        std::string payload(rng() % 1200, '\0');
        for (auto& c : payload) c = static_cast<char>(rng());
        // The expected values are read back from this command. Types lie between 100 and 199, the
        // two lowest flag bits are left clear, and every third message, starting with the first,
        // has three bytes of extra.
        const nlohmann::json cmd = {
            {"cmd", "inject"},  {"addr", addr},
            {"type", 100 + static_cast<int>(rng() % 100)},
            {"from", static_cast<int64_t>(rng())},
            {"to", static_cast<int64_t>(rng())},
            {"dest", rng() % 2 ? static_cast<int64_t>(rng()) : 0},
            {"tseq", static_cast<int>(rng() % 65536)},
            {"tid", static_cast<int>(rng() % 256)},
            {"sentTime", static_cast<int>(rng() % 65536)},
            {"flags", static_cast<int>(rng() & 0x0FFC)},
            {"reserved", static_cast<int>(rng() % 16)},
            {"payload_hex", VRLCommonUtil::bin_to_hex_shared(reinterpret_cast<const unsigned char*>(payload.data()),
                                                             static_cast<int>(payload.size()))},
            {"extra_hex", i % 3 ? "" : "a1b2c3"}};
        ASSERT_TRUE(service.relayCommand(m.relayId, cmd).value("ok", false));
        // One message is under way at a time, so its type is enough to find it even when a type is
        // drawn twice.
        const auto msg = m.next(cmd["type"].get<int>());
        ASSERT_TRUE(msg) << i;
        EXPECT_EQ(msg->from, cmd["from"].get<int64_t>());
        EXPECT_EQ(msg->to, cmd["to"].get<int64_t>());
        EXPECT_EQ(msg->dest, cmd["dest"].get<int64_t>());
        EXPECT_EQ(msg->tseq, cmd["tseq"].get<int>());
        EXPECT_EQ(msg->tid, cmd["tid"].get<int>());
        EXPECT_EQ(msg->sentTime, cmd["sentTime"].get<int>());
        EXPECT_EQ(msg->reservedBits, cmd["reserved"].get<int>());
        // The two lowest bits are not part of the command and are masked out, as the encoding may
        // set them.
        EXPECT_EQ(msg->flags & ~3, cmd["flags"].get<int>());
        EXPECT_EQ(hexOf(msg->payload), cmd["payload_hex"].get<std::string>());
        EXPECT_EQ(hexOf(msg->extra), cmd["extra_hex"].get<std::string>());
    }
}

TEST_F(RelayServiceTest, NoSecretReachesTheLog) {
    vrl::ScopedManualClock clock;
    vrltest::LogCapture log;
    const auto relay = addRelay(true);
    RelayServiceHarness m(service, relay, 4800, kSession);
    // Set before the first registration, so every authentication in this test is made with the
    // token searched for below.
    m.login->setToken("top-secret-access-token");
    m.registerOnce();
    vrl::KitClock::advanceMsForTesting(Corbalith::RelayAuthHandler::kHeartbeatAuthMs + 1);
    // A refused renewal followed by a good one, so the handler's error path writes its lines as
    // well.
    m.registerOnce(true, [](nlohmann::json& b) { b["auth"]["hmac"] = "0000000000000000"; });
    m.registerOnce();
    auto media = m.injectAndReceive(VRLUdpMessageTypeAudio, "payload", true);
    ASSERT_TRUE(media);
    // A forged payload: its correct tag must not be logged.
    std::string forged = media->payload.toString();
    // Changes one byte among the first 18, which the HMAC below does not cover. The code computed
    // over the rest is therefore the correct one, the value a mismatch message might be tempted to
    // print.
    forged[0] = static_cast<char>(forged[0] ^ 0x55);
    media->payload = shared_const_buffer(forged);
    EXPECT_FALSE(m.handler.tryDecryptIfNeed(m.record, media));
    const auto& key = media->hasFlag(VRLUdpMessageFlagEncCKeyOdd) ? m.record->oddKey : m.record->evenKey;
    const auto mac = Corbalith::doHmac(key.data(), forged.data() + 18, forged.size() - 18);
    auto lowerHex = [](const uint8_t* p, size_t n) { return VRLCommonUtil::bin_to_hex_shared(p, static_cast<int>(n)); };
    auto upper = [](std::string s) {
        for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    };
    // Twelve hex digits are six bytes, enough to be unmistakable and short enough to find a key
    // that was logged only in part.
    std::vector<std::string> secrets = {"top-secret-access-token",
                                        lowerHex(m.record->oddKey.data(), 32).substr(0, 12),
                                        lowerHex(m.record->evenKey.data(), 32).substr(0, 12),
                                        lowerHex(mac.data(), mac.size()).substr(4, 12)};
    // The size is taken before the loop, since push_back makes the vector grow. The token at index
    // 0 is skipped because it is not hex: four entries become seven.
    for (size_t i = 1, n = secrets.size(); i < n; ++i) secrets.push_back(upper(secrets[i]));
    // Guards against an empty capture, with which the search below would pass without having
    // looked at anything.
    ASSERT_GT(log.records().size(), 3u);
    for (const auto& r : log.records())
        for (const auto& s : secrets) EXPECT_EQ(r.text.find(s), std::string::npos) << s << " in: " << r.text;
}

TEST_F(RelayServiceTest, MembersOfOneSessionReachEachOtherThroughTheRelay) {
    const auto relay = addRelay(true);
    RelayServiceHarness a(service, relay, 4901, kSession);
    RelayServiceHarness b(service, relay, 4902, kSession);
    RelayServiceHarness stranger(service, relay, 4903, kSession + 1);
    // A and the stranger decline enciphered payloads, B asks for them; the relay has to apply each
    // receiver's own choice when it forwards.
    ASSERT_EQ(a.registerOnce(false), 0);
    ASSERT_EQ(b.registerOnce(true), 0);
    ASSERT_EQ(stranger.registerOnce(false), 0);

    // A destination of 0 addresses the whole session, a uid as in the answer below one member of
    // it.
    VRLUdpMessage audio(VRLUdpMessageTypeAudio, a.uid, kSession, 0, shared_const_buffer(std::string("from a")),
                        shared_const_buffer());
    a.record->channel->writeAndFlush(audio);
    // B asked for enciphered payloads and gets them under its own key.
    const auto atB = b.next(VRLUdpMessageTypeAudio);
    ASSERT_TRUE(atB);
    EXPECT_EQ(atB->from, a.uid);
    ASSERT_TRUE(b.handler.tryDecryptIfNeed(b.record, atB));
    EXPECT_EQ(atB->payload.toString(), "from a");
    // B's answer for A alone travels in clear: A did not ask for "msgenc".
    VRLUdpMessage reply(VRLUdpMessageTypeUniData, b.uid, kSession, a.uid, shared_const_buffer(std::string("to a")),
                        shared_const_buffer());
    b.record->channel->writeAndFlush(reply);
    const auto atA = a.next(VRLUdpMessageTypeUniData);
    ASSERT_TRUE(atA);
    EXPECT_FALSE(atA->payloadIsEncrypted);
    EXPECT_EQ(atA->payload.toString(), "to a");
    // Checked after A and B have exchanged their messages, so the audio has long been forwarded. A
    // short timeout, as this wait is expected to run out.
    EXPECT_FALSE(stranger.next(VRLUdpMessageTypeAudio, std::chrono::milliseconds(200)))
        << "another session hears nothing";

    // Keep-alives come back unchanged; an unknown member is told so.
    VRLUdpMessage ka(VRLUdpMessageTypeKeepAlive, a.uid, kSession, 0, shared_const_buffer(), shared_const_buffer());
    // An arbitrary number that lets the echo be told from any other keep-alive.
    ka.tseq = 4711;
    a.record->channel->writeAndFlush(ka);
    const auto echo = a.next(VRLUdpMessageTypeKeepAlive);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->tseq, 4711);
    // Sender id 1 never registered. The refusal goes to the address the datagram came from, so it
    // arrives at A's socket.
    VRLUdpMessage unknown(VRLUdpMessageTypeAudio, 1, kSession, 0, shared_const_buffer(std::string("?")),
                          shared_const_buffer());
    a.record->channel->writeAndFlush(unknown);
    EXPECT_TRUE(a.next(VRLUdpMessageTypeTurnRegNoExist));
}

TEST_F(RelayServiceTest, ScriptedSilenceAndKeyIdChanges) {
    const auto relay = addRelay(true);
    RelayServiceHarness m(service, relay, 5001, kSession);
    service.relayCommand(relay["id"], {{"cmd", "script"}, {"actions", {{{"silent", true}}}}});
    // Sent without registerOnce, which would wait the full default time for an answer that is not
    // coming.
    ASSERT_TRUE(m.sendRegistration());
    EXPECT_FALSE(m.next(VRLUdpMessageTypeTurnRegReceived, std::chrono::milliseconds(300)));
    EXPECT_EQ(m.registerOnce(), 0) << "the next registration is answered";

    // The relay moves the member to key id 5 (odd): its payloads say so and still decipher.
    service.relayCommand(relay["id"], {{"cmd", "set_key_id"}, {"session", kSession}, {"uid", m.uid}, {"ckeyId", 5}});
    // No registration runs in between, so the odd flag arrives before any reply has named id 5,
    // and the handler has to cope with it from the payload alone.
    const auto media = m.injectAndReceive(VRLUdpMessageTypeAudio, "odd now", true);
    ASSERT_TRUE(media);
    EXPECT_TRUE(media->hasFlag(VRLUdpMessageFlagEncCKeyOdd));
    ASSERT_TRUE(m.handler.tryDecryptIfNeed(m.record, media));
    EXPECT_EQ(media->payload.toString(), "odd now");

    // A scripted refusal goes through the handler's table.
    service.relayCommand(relay["id"], {{"cmd", "script"}, {"actions", {{{"ret", -2999}}}}});
    // The scripted code replaces the regular answer for a member the relay does know. The handler
    // judges by the code alone: action 2, and back to AuthInit for a full authentication.
    EXPECT_EQ(m.registerOnce(), 2);
    EXPECT_EQ(m.record->authState, AuthInit);
}

// Relay authentication handler: when a registration carries a full
// authentication, a repeat or a heartbeat; result codes; key ids; payloads.
#include <gtest/gtest.h>

#include <set>

#include "VRLSdwan/Utils/VRLMutex.h"

#include "tests/VRLSdwan/Crypto/RelayAuthTestSupport.h"
#include "VRLSdwan/Crypto/RelayAuthHandler.h"
#include "VRLSdwan/Crypto/RelayPayloadCipher.h"
#include "VRLSdwan/Relay/VRLUdpMessage.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLCommonUtil.h"
#include "VRLSdwan/Utils/VRLRandom.h"
#include "VRLSdwan/Utils/VRLSampledLog.h"
#include "tests/support/LogCapture.h"

using namespace Corbalith;
using relaytest::FakeLogin;
using relaytest::RelayKey;

namespace {

// Plays the member's side of a registration against a relay record whose private key the test
// holds. The tests pass result codes, key ids and payloads to the handler by hand, where a running
// client would take them from the relay's replies, and then read the record and the next
// registration.
class RelayAuthHandlerTest : public ::testing::Test {
protected:
    RelayAuthHandlerTest()
        : login(std::make_shared<FakeLogin>(4242, "token-A")), handler(RelayAuthTypeUdp, login), relay(key.record()) {
        // Registrations carry this pair's public half as "cpub", so it is made before a test
        // registers.
        handler.generateMyNewEccKey();
    }

    // Builds one registration. The body starts as an empty object, so an empty body afterwards
    // means that the handler added nothing; its return value is kept in lastAdded.
    nlohmann::json reg() {
        nlohmann::json body = nlohmann::json::object();
        lastAdded = handler.addRelayAuthFields(body, relay);
        return body;
    }

    // Session key as the relay derives it from the member's "cpub".
    VRLRelayDetail::SessionKey relaySideKey(const nlohmann::json& body) const {
        // The relay's private key with the member's public key gives the same ECDH secret as the
        // member gets from the opposite halves, and its SHA-256 is the 32-byte session key. The IV
        // takes no part: two registrations with the same "cpub" give the same key here.
        const auto x = ECC::ECDH(key.key->pri, ECC::pubFromHex(body["auth"]["cpub"].get<std::string>()));
        const auto k = doSha256(x.data(), x.size());
        VRLRelayDetail::SessionKey out{};
        std::copy(k.data(), k.data() + k.size(), out.begin());
        return out;
    }

    // Members are built in this order: the clock first, so the handler starts on manual time, then
    // the key and the login, which the relay record and the handler are made from.
    vrl::ScopedManualClock clock;
    RelayKey key;
    std::shared_ptr<FakeLogin> login;
    RelayAuthHandler handler;
    std::shared_ptr<VRLRelayDetail> relay;
    vrl::RecursiveMutex ownerMutex;
    bool lastAdded = false;
};

}  // namespace

// Follows one record through its life on the manual clock: authentication at 0 s, repeat at 3 s,
// heartbeat at 6 s, renewal at 606 s.
TEST_F(RelayAuthHandlerTest, FullAuthenticationThenRepeatThenHeartbeatThenRenewal) {
    const nlohmann::json first = reg();
    ASSERT_TRUE(lastAdded);
    const auto& auth = first["auth"];
    EXPECT_EQ(auth["cpub"].get<std::string>(), ECC::pubToHex(handler.myPub(), true));
    EXPECT_EQ(auth["hmac"].get<std::string>().size(), 16u);
    EXPECT_EQ(auth["iv"].get<std::string>().size(), 32u);
    EXPECT_EQ(auth["pubhash"].get<std::string>().size(), 32u);
    EXPECT_EQ(relay->authState, AuthInit);
    EXPECT_EQ(relay->keyId, 0);
    // Before the relay has named a key id both slots hold the first key, so either parity works.
    EXPECT_EQ(relay->oddKey, relay->evenKey);
    EXPECT_EQ(relay->oddKey, relaySideKey(first));
    EXPECT_NE(handler.myKeyFirstUseTime(), 0);
    // Compact serialisation with keys in ascending order.
    EXPECT_EQ(first.dump().substr(0, 16), "{\"auth\":{\"cpub\":");

    vrl::KitClock::advanceMsForTesting(3000);
    EXPECT_EQ(reg(), first) << "within 5 s the same authentication, ts included";

    // Code 2 completes the authentication; from then on a registration is a heartbeat until the
    // authentication grows old.
    EXPECT_EQ(handler.handleResultCode(2, relay, 4242, ownerMutex), 0);
    vrl::KitClock::advanceMsForTesting(3000);
    EXPECT_EQ(reg(), nlohmann::json({{"Heartbeat", true}}));

    vrl::KitClock::advanceMsForTesting(600000);
    const nlohmann::json renewed = reg();
    ASSERT_TRUE(renewed.contains("auth"));
    // A new IV and a later ts tell a renewal from a repeat, which would return the first body
    // unchanged.
    EXPECT_NE(renewed["auth"]["iv"], first["auth"]["iv"]);
    EXPECT_GT(renewed["auth"]["ts"].get<int64_t>(), first["auth"]["ts"].get<int64_t>());
    // The new key waits in the slot of the next key id; the slot in use stays.
    EXPECT_EQ(relay->evenKey, relaySideKey(first));
    // The key id is still 0, so the next one is 1 and its slot is the odd one. Payloads under id 0
    // keep using the even slot until the relay moves on.
    EXPECT_EQ(relay->oddKey, relaySideKey(renewed));
}

TEST_F(RelayAuthHandlerTest, WaitingForATokenProducesNothingUntilItChanges) {
    reg();
    // Action 3 asks the login for a fresh token and parks the record in AuthWait. Time alone does
    // not end the wait here: a second later the registration is still empty.
    EXPECT_EQ(handler.handleResultCode(-1002, relay, 4242, ownerMutex), 3);
    EXPECT_EQ(relay->authState, AuthWait);
    EXPECT_EQ(login->refreshes.load(), 1);
    vrl::KitClock::advanceMsForTesting(1000);
    nlohmann::json body = reg();
    EXPECT_FALSE(lastAdded);
    EXPECT_TRUE(body.empty());

    vrltest::LogCapture log;
    // A token different from the one that was refused ends the wait, and the same call already
    // carries the authentication.
    login->setToken("token-B");
    body = reg();
    EXPECT_TRUE(lastAdded);
    EXPECT_TRUE(body.contains("auth"));
    EXPECT_TRUE(log.contains("to AuthRetry because atoken changed"));
    // The log may say that the token changed, but neither its old nor its new value.
    for (const auto& r : log.records()) {
        EXPECT_EQ(r.text.find("token-A"), std::string::npos) << r.text;
        EXPECT_EQ(r.text.find("token-B"), std::string::npos) << r.text;
    }
}

TEST_F(RelayAuthHandlerTest, ResultCodesMapToTheirActions) {
    // As the other tests show, 0 accepts, 2 forces a full authentication, 3 checks the login, 4
    // fetches the relay's key, 5 authenticates afresh, 6 renews the member's key pair and 7
    // changes nothing. The rows after -2999 try codes around the named ones: 5 accepts like 2,
    // -1000, -1500 and -1999 check the login, and 0, -999, -2013 and -5000 end at 6.
    const std::pair<int, int> table[] = {
        {1, 7},     {2, 0},     {-1001, 1}, {-1002, 3}, {-1003, 3}, {-2000, 6}, {-2001, 4}, {-2002, 6},
        {-2003, 6}, {-2004, 6}, {-2005, 5}, {-2006, 5}, {-2007, 1}, {-2008, 5}, {-2009, 5}, {-2010, 5},
        {-2011, 3}, {-2012, 3}, {-2999, 2}, {5, 0},     {0, 6},     {-999, 6},  {-1500, 3}, {-1000, 3},
        {-1999, 3}, {-2013, 6}, {-5000, 6},
    };
    for (const auto& [code, action] : table) EXPECT_EQ(RelayAuthHandler::getHandlerFromResultCode(code), action) << code;
}

TEST_F(RelayAuthHandlerTest, ResultActionsChangeTheRecord) {
    reg();
    // Set above 0 so that the reset by code 2 can be seen.
    relay->decodeFailCount = 5;
    EXPECT_EQ(handler.handleResultCode(1, relay, 1, ownerMutex), 7);
    EXPECT_EQ(relay->authState, AuthInit) << "code 1 changes nothing";
    EXPECT_EQ(handler.handleResultCode(2, relay, 1, ownerMutex), 0);
    EXPECT_TRUE(relay->registered);
    EXPECT_EQ(relay->authState, AuthDone);
    EXPECT_EQ(relay->decodeFailCount, 0);

    EXPECT_EQ(handler.handleResultCode(-2999, relay, 1, ownerMutex), 2);
    EXPECT_FALSE(relay->registered);
    EXPECT_EQ(relay->authState, AuthInit);
    // The mark in place of a time makes the next registration a full one, though only 10 ms pass
    // and a repeat would otherwise do.
    EXPECT_EQ(relay->lastAuthTime, RelayAuthHandler::kForceFullAuth);
    vrl::KitClock::advanceMsForTesting(10);
    const nlohmann::json body = reg();
    EXPECT_TRUE(body.contains("auth")) << "the next registration carries a full authentication";

    // A key agreement started a moment ago: the next one waits its interval.
    vrl::KitClock::advanceMsForTesting(VRLRelayDetail::kKeyAgreementIntervalMs);
    EXPECT_EQ(handler.handleResultCode(-2000, relay, 1, ownerMutex), 6);
    EXPECT_EQ(relay->authState, AuthRetry);
    EXPECT_TRUE(relay->authHmac.empty());
    EXPECT_EQ(relay->lastAuthTime, 0);
    // The pair is marked for renewal through its first-use time; the new public key shows in a
    // later registration.
    EXPECT_EQ(handler.myKeyFirstUseTime(), RelayAuthHandler::kKeyRenewalMark);
}

TEST_F(RelayAuthHandlerTest, KeyIdsFollowTheRelay) {
    reg();
    {
        SCOPED_TRACE("the first reply after a first authentication takes any id");
        // The id jumps from 0 to 9 without being taken for missed updates, because the relay may
        // be at any count when the member first authenticates.
        handler.updateKeyId(relay, 9);
        EXPECT_EQ(relay->keyId, 9);
    }
    struct Case {
        uint8_t keyId;
        int64_t reported;
        uint8_t keyIdAfter;
        bool oddTakesEven;
        bool evenTakesOdd;
        bool logged;
    };
    // With id 3 in use, a waiting key sits in the even slot, that of id 4. A relay reporting 4
    // moves the id on. One reporting 5 reads the odd slot, so the even key is copied there; one
    // reporting 6 reads the even slot already and nothing is copied. Both jumps are logged and
    // leave the id at 3. The report is compared by its low byte: 256 counts as 0, and 0x1FF as
    // 255.
    const Case cases[] = {
        {3, 4, 4, false, false, false},
        {3, 5, 3, true, false, true},
        {3, 6, 3, false, false, true},
        {255, 256, 0, false, false, false},  // 0 follows 255
        {255, 0x1FF, 255, false, false, false},  // the id in use, counted past 255
        {4, 4, 4, false, false, false},
    };
    // Different fill bytes make a copy from one slot to the other visible.
    VRLRelayDetail::SessionKey oddK{}, evenK{};
    oddK.fill(0x11);
    evenK.fill(0x22);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.keyId) + " <- " + std::to_string(c.reported));
        relay->keyId = c.keyId;
        relay->oddKey = oddK;
        relay->evenKey = evenK;
        // A relay's answers name key ids: the line is one per interval.
        vrl::KitClock::advanceMsForTesting(VRLSampledLog::kIntervalMs);
        vrltest::LogCapture log;
        handler.updateKeyId(relay, c.reported);
        EXPECT_EQ(relay->keyId, c.keyIdAfter);
        EXPECT_EQ(relay->oddKey, c.oddTakesEven ? evenK : oddK);
        EXPECT_EQ(relay->evenKey, c.evenTakesOdd ? oddK : evenK);
        EXPECT_EQ(log.contains("We may missed a key update"), c.logged);
    }
}

TEST_F(RelayAuthHandlerTest, RepeatedRepliesAfterARenewalKeepTheNewKey) {
    // A relay that answers every registration repeat: after the renewal it
    // moves to key id 1 and every further reply names 1 again.
    reg();
    handler.handleResultCode(2, relay, 1, ownerMutex);
    // This first reply settles the id at 0, so that the 1 reported later counts as the next id and
    // not as a free first choice.
    handler.updateKeyId(relay, 0);
    // One millisecond past the limit for heartbeats, so the next registration renews the
    // authentication.
    vrl::KitClock::advanceMsForTesting(RelayAuthHandler::kHeartbeatAuthMs + 1);
    const nlohmann::json renewed = reg();
    const auto newKey = relaySideKey(renewed);
    // The first reply moves the id from 0 to 1; the other three name the id in use and must leave
    // both slots alone. Taking them for a jump could put the old even key over the new one.
    for (int reply = 0; reply < 4; ++reply) {
        handler.handleResultCode(2, relay, 1, ownerMutex);
        handler.updateKeyId(relay, 1);
    }
    EXPECT_EQ(relay->keyId, 1);
    EXPECT_EQ(relay->oddKey, newKey);
    // What the relay enciphers with the new key still deciphers.
    AES256Holder ctx;
    auto msg = std::make_shared<VRLUdpMessage>(VRLUdpMessageTypeAudio, 7, 8, 0, shared_const_buffer(), shared_const_buffer());
    msg->payload = RelayPayloadCipher::encipher(ctx, newKey.data(), shared_const_buffer(std::string("media")));
    // The flag, not the record's key id, tells the receiving side which slot to decipher with.
    msg->setFlag(VRLUdpMessageFlagEncCKeyOdd);
    EXPECT_TRUE(handler.tryDecryptIfNeed(relay, msg));
    EXPECT_EQ(msg->payload.toString(), "media");
}

TEST_F(RelayAuthHandlerTest, PayloadsUseTheSlotOfTheKeyIdsParity) {
    reg();
    handler.handleResultCode(2, relay, 1, ownerMutex);
    // Key id 7 is odd. Changing the odd slot alone makes the two keys differ, so a payload
    // enciphered with the wrong slot would fail the tag check below.
    relay->keyId = 7;
    relay->oddKey.fill(0x0D);
    VRLUdpMessage plain(VRLUdpMessageTypeSignal, 1, -1, 0, shared_const_buffer(std::string("hello relay")),
                        shared_const_buffer());
    const auto enc = handler.encryptMsg(relay, plain);
    ASSERT_TRUE(enc);
    EXPECT_TRUE(enc->hasFlag(VRLUdpMessageFlagEncCKeyOdd));
    EXPECT_FALSE(enc->hasFlag(VRLUdpMessageFlagEncCKeyEven));
    EXPECT_TRUE(enc->payloadIsEncrypted);
    // The 11 bytes of text are padded to one AES block of 16, behind a head of 18 bytes.
    EXPECT_EQ(enc->payload.size(), 18u + 16u);
    EXPECT_TRUE(RelayPayloadCipher::tagMatches(relay->oddKey.data(), enc->payload));
    // Through the wire and back.
    auto back = VRLUdpMessage::umsgWithObfuscatedData(enc->toObfucatedData());
    ASSERT_TRUE(back);
    EXPECT_TRUE(handler.tryDecryptIfNeed(relay, back));
    EXPECT_EQ(back->payload.toString(), "hello relay");
    EXPECT_FALSE(back->payloadIsEncrypted);
    // The flag survives deciphering, so payloadIsEncrypted is what tells whether the payload is
    // still enciphered.
    EXPECT_TRUE(back->hasFlag(VRLUdpMessageFlagEncCKeyOdd));
    // Already enciphered: an unchanged clone.
    const auto again = handler.encryptMsg(relay, *enc);
    // bytes() is an address, so equality means that the clone shares the buffer and nothing was
    // enciphered twice.
    EXPECT_EQ(again->payload.bytes(), enc->payload.bytes());
    // Empty payloads are not enciphered.
    EXPECT_FALSE(handler.encryptMsg(relay, VRLUdpMessage()));
}

TEST_F(RelayAuthHandlerTest, FailedPayloadsCountAndNeverDeliver) {
    reg();
    handler.handleResultCode(2, relay, 1, ownerMutex);
    AES256Holder ctx;
    // Messages are flagged even because the key id is 0 after the first authentication; the
    // payload is taken as given, so the damaged ones go through the same path.
    auto make = [&](const std::string& payload) {
        auto m = std::make_shared<VRLUdpMessage>(VRLUdpMessageTypeAudio, 7, 8, 0, shared_const_buffer(payload),
                                                 shared_const_buffer());
        m->setFlag(VRLUdpMessageFlagEncCKeyEven);
        return m;
    };
    const std::string good =
        RelayPayloadCipher::encipher(ctx, relay->evenKey.data(), shared_const_buffer(std::string(20, 'g'))).toString();
    std::string tampered = good;
    // One flipped bit in the last enciphered byte is enough for the tag not to match.
    tampered.back() = static_cast<char>(tampered.back() ^ 0x40);
    EXPECT_FALSE(handler.tryDecryptIfNeed(relay, make(tampered)));
    // 20 bytes of text become 32 enciphered ones and 50 with the head; cutting 3 leaves 29, no
    // whole number of blocks. It counts as a failure like the flipped bit.
    EXPECT_FALSE(handler.tryDecryptIfNeed(relay, make(good.substr(0, good.size() - 3))));
    EXPECT_EQ(relay->decodeFailCount, 2);
    // 18 bytes are the head alone, with nothing enciphered behind it.
    EXPECT_FALSE(handler.tryDecryptIfNeed(relay, make(good.substr(0, 18))));
    EXPECT_EQ(relay->decodeFailCount, 2) << "too short is refused before any MAC";
    // Four good payloads against a count of 2, so a counter running below 0 would show.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(handler.tryDecryptIfNeed(relay, make(good)));
    EXPECT_EQ(relay->decodeFailCount, 0) << "good payloads count down only to 0";
    // Without an EncCKey flag nothing is done.
    auto clear = make(good);
    clear->clearFlag(VRLUdpMessageFlagEncCKeyEven);
    // False here means that there was nothing to decipher; the payload stays as it came and no
    // failure is implied.
    EXPECT_FALSE(handler.tryDecryptIfNeed(relay, clear));
    EXPECT_EQ(clear->payload.toString(), good);
}

// Forged bad-tag datagrams with a relay's source address must not keep the
// relay re-authenticating: failures force a new authentication only when the
// relay's own datagrams stopped deciphering, and at most once per interval.
TEST_F(RelayAuthHandlerTest, DecipherFailuresForceReauthenticationRarely) {
    reg();
    handler.handleResultCode(2, relay, 1, ownerMutex);
    AES256Holder ctx;
    auto good = std::make_shared<VRLUdpMessage>(
        VRLUdpMessageTypeAudio, 7, 8, 0,
        RelayPayloadCipher::encipher(ctx, relay->evenKey.data(), shared_const_buffer(std::string(20, 'g'))),
        shared_const_buffer());
    good->setFlag(VRLUdpMessageFlagEncCKeyEven);
    // With the agreement interval passed, a refusal in the first steps can come only from the
    // payload deciphered just now.
    vrl::KitClock::advanceMsForTesting(VRLRelayDetail::kKeyAgreementIntervalMs);
    ASSERT_TRUE(handler.tryDecryptIfNeed(relay, good));
    struct Step {
        int64_t advanceMs;
        bool forced;
        const char* why;
    };
    // The advances add up. Deciphering counts as fresh for kDecipherFreshMs, and at exactly that
    // age a retry is allowed. The interval then runs from that retry: one millisecond less is
    // refused, the full interval is allowed.
    const Step steps[] = {
        {0, false, "the relay's datagrams decipher right now"},
        {RelayAuthHandler::kDecipherFreshMs - 1, false, "still fresh"},
        {1, true, "nothing deciphered for a while"},
        {0, false, "forced a moment ago"},
        {VRLRelayDetail::kKeyAgreementIntervalMs - 1, false, "within the interval"},
        {1, true, "the interval passed"},
    };
    for (const auto& st : steps) {
        vrl::KitClock::advanceMsForTesting(st.advanceMs);
        // A true answer is also recorded as a retry, which is why asking again at the same moment
        // gives false. Calling it twice in one step would change the result.
        EXPECT_EQ(RelayAuthHandler::mayForceRetry(*relay), st.forced) << st.why;
    }
}

// Anyone sending with a relay's address can repeat a result code at will:
// what each code starts runs at most once per interval, whatever the number
// of answers, and once more after the interval. An answer whose work is not
// due counts as a plain refusal: the next registration repeats the last
// authentication.
TEST_F(RelayAuthHandlerTest, WhatAResultCodeStartsRunsOncePerInterval) {
    constexpr int kAnswers = 100;
    constexpr int64_t kAnswerSpacingMs = 10;
    enum Work { kLoginCheck, kKeyFetch, kKeyPair, kKeyAgreement };
    struct Row {
        const char* name;
        int code;
        Work work;
        int64_t intervalMs;
    };
    // Code -2000 has two rows because it starts two kinds of work, a new key pair and a new key
    // agreement, each limited by an interval of its own.
    const Row rows[] = {
        {"check the login", -1002, kLoginCheck, RelayAuthHandler::kCheckLoginIntervalMs},
        {"fetch the relay's key", -2001, kKeyFetch, VRLRelayDetail::kRelayKeyFetchIntervalMs},
        {"renew the member's key pair", -2000, kKeyPair, RelayAuthHandler::kKeyPairRenewalIntervalMs},
        {"full authentication", -2999, kKeyAgreement, VRLRelayDetail::kKeyAgreementIntervalMs},
        {"authenticate afresh", -2005, kKeyAgreement, VRLRelayDetail::kKeyAgreementIntervalMs},
        {"renew the member's key: the agreement", -2000, kKeyAgreement, VRLRelayDetail::kKeyAgreementIntervalMs},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A login, handler and record of its own for each row, so that no interval used up by one
        // row holds back the next.
        auto login = std::make_shared<FakeLogin>(4242, "token-A");
        RelayAuthHandler h(RelayAuthTypeUdp, login);
        h.generateMyNewEccKey();
        int fetches = 0;
        h.setRefreshRelayPubCallback([&](const std::string&) { ++fetches; });
        const auto r = key.record();
        // Each answer answers a registration, which carries what the member
        // has then: a new key agreement shows as an IV of its own, a new key
        // pair as a public key of its own.
        std::set<std::string> ivs;
        std::set<std::string> cpubs;
        auto registration = [&] {
            nlohmann::json body = nlohmann::json::object();
            // Heartbeats and registrations held back while waiting for a token bring no IV or
            // public key. Repeats bring the same ones again, which the sets absorb.
            if (!h.addRelayAuthFields(body, r) || !body.contains("auth")) return;
            ivs.insert(body["auth"]["iv"].get<std::string>());
            cpubs.insert(body["auth"]["cpub"].get<std::string>());
        };
        // One turn of the exchange: the code comes in, the next registration shows what it
        // started, then 10 ms pass.
        auto answer = [&] {
            h.handleResultCode(row.code, r, 1, ownerMutex);
            registration();
            vrl::KitClock::advanceMsForTesting(kAnswerSpacingMs);
        };
        auto done = [&] {
            switch (row.work) {
                case kLoginCheck: return login->refreshes.load();
                case kKeyFetch: return fetches;
                // Beyond those of the first authentication.
                case kKeyPair: return static_cast<int>(cpubs.size()) - 1;
                case kKeyAgreement: return static_cast<int>(ivs.size()) - 1;
            }
            return -1;
        };
        registration();
        // 100 answers 10 ms apart take 1000 ms. An interval no longer than that would rightly
        // allow a second run and make the count of 1 wrong.
        ASSERT_LT(kAnswers * kAnswerSpacingMs, row.intervalMs);
        for (int i = 0; i < kAnswers; ++i) answer();
        // The agreement of the first registration does not use up the interval: one is still
        // started by the answers, and the rest of the hundred start none.
        EXPECT_EQ(done(), 1) << "in one interval";
        vrl::KitClock::advanceMsForTesting(row.intervalMs);
        answer();
        EXPECT_EQ(done(), 2) << "after the interval";
    }
}

TEST_F(RelayAuthHandlerTest, NoKeyFromAnAuthenticationMeansNoPayloadCrypto) {
    // The zero slots of a record that never authenticated are no key.
    vrl::Random::seed(7);
    // AuthDone is left out, being the state an accepted authentication leads to.
    for (RelayAuthState state : {NoAuth, AuthInit, AuthRetry, AuthWait}) {
        auto fresh = key.record();
        fresh->authState = state;
        VRLUdpMessage m(VRLUdpMessageTypeSignal, 1, -1, 0, shared_const_buffer(std::string("x")), shared_const_buffer());
        // The payload is not empty, so the empty result comes from the record. The caller gets no
        // message at all rather than one in clear text.
        EXPECT_FALSE(handler.encryptMsg(fresh, m)) << state;
        AES256Holder ctx;
        const VRLRelayDetail::SessionKey zero{};
        auto forged = std::make_shared<VRLUdpMessage>(m);
        forged->payload = RelayPayloadCipher::encipher(ctx, zero.data(), shared_const_buffer(std::string("forged")));
        // Enciphered in full and flagged, so the refusal cannot be put down to a cut payload or a
        // lacking flag.
        forged->setFlag(VRLUdpMessageFlagEncCKeyEven);
        EXPECT_FALSE(handler.tryDecryptIfNeed(fresh, forged)) << state;
    }
}

TEST_F(RelayAuthHandlerTest, OneTokenRefreshPer90Seconds) {
    handler.needToCheckLogin(1);
    vrl::KitClock::advanceMsForTesting(89000);
    handler.needToCheckLogin(1);
    EXPECT_EQ(login->refreshes.load(), 1);
    // 89000 + 1001 puts the third call 90001 ms after the first. The refused call in between does
    // not restart the wait, or this one would be refused too.
    vrl::KitClock::advanceMsForTesting(1001);
    handler.needToCheckLogin(1);
    EXPECT_EQ(login->refreshes.load(), 2);
}

TEST_F(RelayAuthHandlerTest, UnreadableRelayKeyAsksForAFreshOne) {
    std::string asked;
    handler.setRefreshRelayPubCallback([&](const std::string& a) { asked = a; });
    relay->pubkey = "not a key";
    nlohmann::json none;
    // The broken key is found while building the registration: nothing is sent, the callback gets
    // the relay's address and the record waits.
    EXPECT_FALSE(handler.addRelayAuthFields(none, relay));
    EXPECT_EQ(asked, "127.0.0.1:7000");
    EXPECT_EQ(relay->authState, AuthWait);
    // A cached key from the facade replaces it and forces a new authentication.
    handler.setCheckRelayPubFunc([&](const std::string&, const std::string&) { return key.pubHex; });
    vrl::KitClock::advanceMsForTesting(RelayAuthHandler::kHeartbeatAuthMs + 1);
    nlohmann::json body;
    // Still false: this call only takes over the cached key and sets AuthRetry. The authentication
    // itself goes out with the next registration.
    EXPECT_FALSE(handler.addRelayAuthFields(body, relay));
    EXPECT_EQ(relay->pubkey, key.pubHex);
    EXPECT_EQ(relay->authState, AuthRetry);
    EXPECT_TRUE(reg().contains("auth"));
}

TEST_F(RelayAuthHandlerTest, NoSecretReachesTheLog) {
    // Capturing starts before the token is set and the keys are made, so their log lines are
    // searched too.
    vrltest::LogCapture log;
    login->setToken("secret-access-token");
    const nlohmann::json body = reg();
    handler.handleResultCode(2, relay, 1, ownerMutex);
    handler.updateKeyId(relay, 3);  // a logged key-id jump
    AES256Holder ctx;
    auto bad = std::make_shared<VRLUdpMessage>(VRLUdpMessageTypeAudio, 7, 8, 0, shared_const_buffer(),
                                               shared_const_buffer());
    bad->payload = RelayPayloadCipher::encipher(ctx, relay->evenKey.data(), shared_const_buffer(std::string(40, 'z')));
    std::string t = bad->payload.toString();
    // The flipped bit lies in the 18-byte head, so the tag check fails while the enciphered part
    // stays whole. This brings out the log line of a failed payload.
    t[0] = static_cast<char>(t[0] ^ 1);
    bad->payload = shared_const_buffer(t);
    bad->setFlag(VRLUdpMessageFlagEncCKeyEven);
    EXPECT_FALSE(handler.tryDecryptIfNeed(relay, bad));
    ECC::pubFromHex("zz");  // a failure log of the key code
    // Computed over the unchanged bytes behind the head, this is the tag a good payload would have
    // carried; a failure line must not reveal it.
    const std::string correctTag = VRLCommonUtil::bin_to_hex_shared(
        doHmac(relay->evenKey.data(), bad->payload.bytes() + 18, bad->payload.size() - 18).data(), 32);
    // Session keys are searched by their first 16 hex digits, which also catches a shortened dump.
    // The tag is searched from its fifth digit, so its first two bytes alone do not fail the test.
    const std::string secrets[] = {
        "secret-access-token",
        VRLCommonUtil::bin_to_hex_shared(relay->oddKey.data(), 32).substr(0, 16),
        VRLCommonUtil::bin_to_hex_shared(relay->evenKey.data(), 32).substr(0, 16),
        correctTag.substr(4, 12),
    };
    // Without a single record the loops below would pass having checked nothing.
    ASSERT_FALSE(log.records().empty());
    for (const auto& r : log.records())
        for (const auto& s : secrets) EXPECT_EQ(r.text.find(s), std::string::npos) << r.text;
}

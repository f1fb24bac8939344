// A relay listed with a public key is keyed for the whole session: no signal
// leaves towards it in plain text while its registration is pending, no
// answer turns it into a plain relay, and a registration answer counts only
// on the channel of the relay it names, and only after a registration.
#include <gtest/gtest.h>

#include "VRLSdwan/Relay/RelayAuthState.h"
#include "VRLSdwan/Relay/VRLRelayDetail.h"
#include "VRLSdwan/Relay/VRLUdpMessageType.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "tests/VRLSdwan/Signal/SignalTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestService.h"

using signaltest::SignalUser;
using signaltest::waitFor;

namespace {

constexpr int64_t kUidA = 3201;
constexpr int64_t kUidB = 3202;
constexpr uint16_t kEncryptedFlags = 0x300;

std::string hexOf(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

class KeyedRelayTest : public ::testing::Test {
protected:
    KeyedRelayTest()
        : service(vrltest::TestCertificates::shared().serverCert(), vrltest::TestCertificates::shared().serverKey()) {}
    void SetUp() override { ASSERT_TRUE(service.ok()) << service.error(); }

    VRLSignalManager::RelayList addRelays(int count, bool keyed) {
        VRLSignalManager::RelayList out;
        for (const auto& r : service.relayAdd(count, keyed)) {
            ids.push_back(r["id"].get<int>());
            out.emplace_back("127.0.0.1:" + std::to_string(r["port"].get<int>()), r["pub"].get<std::string>());
        }
        return out;
    }
    // Signals the relay received from `from`: {plain, enciphered}.
    std::pair<int, int> signalsAt(int relay, int64_t from) {
        std::pair<int, int> n{0, 0};
        for (const auto& r : service.relayReceived(relay)) {
            if (r.value("type", -1) != VRLUdpMessageTypeSignal || r.value("from", int64_t{-1}) != from) continue;
            ((r.value("flags", 0) & kEncryptedFlags) != 0 ? n.second : n.first) += 1;
        }
        return n;
    }
    static VRLSignalPacket custom(int64_t to, int i) {
        VRLSignalPacket p;
        p.category = 100;
        p.type = 7;
        p.to = to;
        p.option = {{"i", i}};
        return p;
    }
    void injectPlainSignal(int relay, int64_t from, const SignalUser& to) {
        VRLSignalPacket p;
        p.category = VRLSignalCategoryCall;
        p.type = 3;
        p.from = from;
        p.to = to.account.uid;
        service.relayCommand(relay, {{"cmd", "inject"}, {"type", VRLUdpMessageTypeSignal}, {"from", from},
                                     {"to", to.account.uid}, {"payload_hex", hexOf(p.toString())},
                                     {"addr", "127.0.0.1:" + std::to_string(to.manager->channel()->localPortForTesting())}});
    }

    // A signal to `to` that the relay enciphers with its key for that user.
    void injectSealedSignal(int relay, int64_t from, const SignalUser& to, const std::string& uuid) {
        VRLSignalPacket p;
        p.category = VRLSignalCategoryCall;
        p.type = 3;
        p.from = from;
        p.to = to.account.uid;
        p.uuid = uuid;
        service.relayCommand(relay, {{"cmd", "inject"},
                                     {"type", VRLUdpMessageTypeSignal},
                                     {"from", from},
                                     {"to", to.account.uid},
                                     {"payload_hex", hexOf(p.toString())},
                                     {"session", 0},
                                     {"uid", to.account.uid},
                                     {"encrypt", true}});
    }
    // Signals from `from` the relay could not decipher.
    int unreadableAt(int relay, int64_t from) {
        int n = 0;
        for (const auto& r : service.relayReceived(relay))
            n += r.value("type", -1) == VRLUdpMessageTypeSignal && r.value("from", int64_t{-1}) == from &&
                 r.value("dropped", "") == "undecipherable";
        return n;
    }

    vrltest::TestService service;
    std::vector<int> ids;
};

}  // namespace

TEST_F(KeyedRelayTest, NoSignalGoesPlainToAKeyedRelayWhileItsRegistrationIsPending) {
    const auto relays = addRelays(1, true);
    service.relayCommand(ids[0], {{"cmd", "config"}, {"silent", true}});
    SignalUser a(kUidA, relays);
    a.manager->registerSignalChannel();
    ASSERT_TRUE(waitFor([&] {
        for (const auto& r : service.relayReceived(ids[0])) {
            if (r.value("type", -1) == VRLUdpMessageTypeUserReg) return true;
        }
        return false;
    }));
    constexpr int kSignals = 64;
    for (int i = 0; i < kSignals; ++i) {
        VRLSignalPacket p = custom(kUidB, i);
        a.manager->sendCustomSignal(p, kUidB);
    }
    // A barrier: a later registration reaches the relay after every signal.
    const size_t seen = service.relayReceived(ids[0]).size();
    a.channel()->keepConnect(true);
    ASSERT_TRUE(waitFor([&] { return service.relayReceived(ids[0]).size() > seen; }));
    EXPECT_EQ(signalsAt(ids[0], kUidA).first, 0);
}

// Answers that carry no result code; each once on a keyed relay's channel.
TEST_F(KeyedRelayTest, AnAnswerWithoutResultLeavesAKeyedRelayKeyed) {
    for (const std::string& raw : {std::string(), std::string("{}"), std::string(R"({"rid":32010})")}) {
        SCOPED_TRACE("answer '" + raw + "'");
        ids.clear();
        const auto relays = addRelays(1, true);
        // Every registration of the first check runs gets the bare answer,
        // so it is the one the channel sees first.
        nlohmann::json actions = nlohmann::json::array();
        for (int i = 0; i < 3; ++i) actions.push_back({{"raw", raw}});
        service.relayCommand(ids[0], {{"cmd", "script"}, {"actions", actions}});
        SignalUser a(kUidA, relays);
        a.manager->registerSignalChannel();
        ASSERT_TRUE(waitFor([&] { return a.channel()->registeredCount() == 1; }));
        const auto record = a.channel()->records().at(0);
        EXPECT_EQ(record->authState, AuthDone);

        VRLSignalPacket p = custom(kUidB, 1);
        a.manager->sendCustomSignal(p, kUidB);
        ASSERT_TRUE(waitFor([&] { return signalsAt(ids[0], kUidA).second == 1; }));
        EXPECT_EQ(signalsAt(ids[0], kUidA).first, 0);

        // Nor is a plain signal taken from it.
        injectPlainSignal(ids[0], kUidB, a);
        VRLSignalPacket q = custom(kUidB, 2);
        a.manager->sendCustomSignal(q, kUidB);
        ASSERT_TRUE(waitFor([&] { return signalsAt(ids[0], kUidA).second == 2; }));
        EXPECT_EQ(a.handler->count(), 0u);
    }
}

TEST_F(KeyedRelayTest, ARegistrationAnswerCountsOnlyOnTheChannelOfTheRelayItNames) {
    const auto relays = addRelays(2, false);
    service.relayCommand(ids[1], {{"cmd", "config"}, {"silent", true}});
    SignalUser a(kUidA, relays);
    a.manager->registerSignalChannel();
    ASSERT_TRUE(waitFor([&] { return a.channel()->records().at(0)->registered.load(); }));
    // Relay 0 answers for relay 1's record.
    const std::string aAddr = "127.0.0.1:" + std::to_string(a.channel()->localPortForTesting());
    for (int i = 0; i < 3; ++i) {
        service.relayCommand(ids[0], {{"cmd", "inject"}, {"type", VRLUdpMessageTypeUserRegReceived}, {"from", kUidA},
                                      {"tid", 1}, {"payload_hex", ""}, {"addr", aAddr}});
    }
    // A barrier: a signal relay 0 delivers after the forged answers.
    VRLSignalPacket p;
    p.category = VRLSignalCategoryCall;
    p.type = 3;
    p.from = kUidB;
    p.to = kUidA;
    service.relayCommand(ids[0], {{"cmd", "inject"}, {"type", VRLUdpMessageTypeSignal}, {"from", kUidB},
                                  {"to", kUidA}, {"payload_hex", hexOf(p.toString())}, {"addr", aAddr}});
    ASSERT_TRUE(waitFor([&] { return a.handler->count() == 1; }));
    EXPECT_FALSE(a.channel()->records().at(1)->registered.load());
}

// Answers from a registered keyed relay without a usable result code (none,
// a real, one beyond an int that a cast would wrap to "success") change
// nothing: the relay stays registered with its keys, and the next signal goes
// to it enciphered at once instead of waiting for a new registration.
TEST_F(KeyedRelayTest, AnAnswerWithoutAUsableResultLeavesARegisteredKeyedRelayAsItWas) {
    vrltest::LogCapture log;
    const auto relays = addRelays(1, true);
    SignalUser a(kUidA, relays);
    a.manager->registerSignalChannel();
    ASSERT_TRUE(waitFor([&] { return a.channel()->registeredCount() == 1; }));
    const auto record = a.channel()->records().at(0);
    const std::string aAddr = "127.0.0.1:" + std::to_string(a.channel()->localPortForTesting());
    const std::string answers[] = {"",
                                   "{}",
                                   R"({"rid":32010})",
                                   R"({"ret":"2","ckeyId":7})",
                                   R"({"ret":1e300})",
                                   R"({"ret":2.5,"ckeyId":7})",
                                   R"({"ret":4294967298,"ckeyId":7})"};
    int delivered = 0;
    for (const auto& answer : answers) {
        SCOPED_TRACE("answer '" + answer + "'");
        service.relayCommand(ids[0], {{"cmd", "inject"},
                                      {"type", VRLUdpMessageTypeUserRegReceived},
                                      {"from", kUidA},
                                      {"tid", 0},
                                      {"payload_hex", hexOf(answer)},
                                      {"addr", aAddr}});
        // A barrier: a signal the relay sends after the answer.
        injectSealedSignal(ids[0], kUidB, a, "after-answer-" + std::to_string(delivered));
        ++delivered;
        ASSERT_TRUE(waitFor([&] { return a.handler->count() == static_cast<size_t>(delivered); }));
        EXPECT_TRUE(record->registered.load());
        const int before = signalsAt(ids[0], kUidA).second;
        VRLSignalPacket p = custom(kUidB, delivered);
        a.manager->sendCustomSignal(p, kUidB);
        ASSERT_TRUE(waitFor([&] { return signalsAt(ids[0], kUidA).second > before; }));
    }
    EXPECT_EQ(signalsAt(ids[0], kUidA).first, 0);
    EXPECT_EQ(unreadableAt(ids[0], kUidA), 0);
    EXPECT_FALSE(log.contains("unknown relay auth result code"));
}

// Registration answers come unenciphered with the relay's address. One that
// answers no registration of the user changes nothing. One after a
// registration that takes it back, or names a key id no relay counts to,
// starts the check, which registers the user again. Signals reach the relay
// all along, enciphered with keys it reads.
TEST_F(KeyedRelayTest, AnAnswerCountsOnlyAfterARegistrationAndALostRegistrationIsSoughtAgain) {
    const auto relays = addRelays(1, true);
    SignalUser a(kUidA, relays);
    a.manager->registerSignalChannel();
    ASSERT_TRUE(waitFor([&] { return a.channel()->registeredCount() == 1; }));
    vrl::ScopedManualClock clock;
    const auto record = a.channel()->records().at(0);
    const std::string aAddr = "127.0.0.1:" + std::to_string(a.channel()->localPortForTesting());
    // Runs the registration checks until the user is registered and none is due.
    auto settle = [&] {
        for (int i = 0; i < 5000 && !(record->registered && a.channel()->nextCheckMsForTesting() == 0); ++i) {
            vrl::KitClock::advanceMsForTesting(10);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return record->registered.load();
    };
    // A signal the relay sends: once it is delivered, what the relay sent
    // before has been handled.
    size_t delivered = 0;
    auto barrier = [&] {
        injectSealedSignal(ids[0], kUidB, a, "barrier-" + std::to_string(delivered));
        ++delivered;
        return waitFor([&] { return a.handler->count() == delivered; });
    };
    int sent = 0;
    auto signalReachesRelay = [&] {
        const int before = signalsAt(ids[0], kUidA).second;
        VRLSignalPacket p = custom(kUidB, ++sent);
        a.manager->sendCustomSignal(p, kUidB);
        return waitFor([&] { return signalsAt(ids[0], kUidA).second > before; });
    };
    auto answer = [&](const std::string& text) {
        service.relayCommand(ids[0], {{"cmd", "inject"},
                                      {"type", VRLUdpMessageTypeUserRegReceived},
                                      {"from", kUidA},
                                      {"tid", 0},
                                      {"payload_hex", hexOf(text)},
                                      {"addr", aAddr}});
    };
    auto registrations = [&] {
        int n = 0;
        for (const auto& r : service.relayReceived(ids[0])) n += r.value("type", -1) == VRLUdpMessageTypeUserReg;
        return n;
    };
    const std::string answers[] = {R"({"ret":-1001})",
                                   R"({"ret":-2000})",
                                   R"({"ret":-2999})",
                                   R"({"ret":2})",
                                   R"({"ret":7777})",
                                   R"({"ret":2,"ckeyId":1e300})",
                                   R"({"ret":2,"ckeyId":-1})",
                                   R"({"ret":2,"ckeyId":4294967297})"};
    for (const auto& text : answers) {
        SCOPED_TRACE("answer " + text);
        ASSERT_TRUE(settle());
        // Nobody asked: the last registration is older than any answer to it.
        vrl::KitClock::advanceMsForTesting(VRLRelayDetail::kRegistrationAnswerWindowMs + 1);
        answer(text);
        ASSERT_TRUE(barrier());
        ASSERT_TRUE(record->registered.load());
        EXPECT_TRUE(signalReachesRelay());

        // Asked: the user registers, the relay keeps its own answer back, and
        // the one above comes instead.
        const int before = registrations();
        service.relayCommand(ids[0], {{"cmd", "script"}, {"actions", {{{"silent", true}}}}});
        a.channel()->keepConnect(true);
        ASSERT_TRUE(waitFor([&] { return registrations() == before + 1; }));
        answer(text);
        ASSERT_TRUE(barrier());
        EXPECT_TRUE(settle());
        EXPECT_GE(registrations(), before + 2);
        EXPECT_TRUE(signalReachesRelay());
    }
    EXPECT_EQ(signalsAt(ids[0], kUidA).first, 0);
    EXPECT_EQ(unreadableAt(ids[0], kUidA), 0);
}

// The signal channel's timelines on the settable clock: the registration
// check against silent relays, the spread copies of a signal, the manager's
// 5000 ms registration window, its 58 s keep-connect cycle and the 30 s a
// replaced channel is kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "tests/VRLSdwan/Relay/ChannelReady.h"
#include "tests/VRLSdwan/Signal/SignalTestSupport.h"
#include "VRLSdwan/Relay/VRLRelayDetail.h"
#include "VRLSdwan/Relay/VRLUdpMessage.h"
#include "VRLSdwan/Relay/VRLUdpMessageType.h"
#include "VRLSdwan/Relay/VirtualChannel.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RelayRegistrations.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestService.h"

using signaltest::SignalUser;
using signaltest::waitFor;

namespace {

constexpr int64_t kUid = 4101;
// The channel's registration checks: the first, then the early spacing.
constexpr int64_t kFirstCheckMs = VRLUdpSignal::kFirstCheckMs;
constexpr int64_t kEarlyCheckMs = VRLUdpSignal::kEarlyCheckMs;
// Kit time per step while a replaced channel is kept.
constexpr int64_t kKeeperStepMs = 50;

class SignalTimelineTest : public ::testing::Test {
protected:
    SignalTimelineTest()
        : service(vrltest::TestCertificates::shared().serverCert(), vrltest::TestCertificates::shared().serverKey()) {}
    void SetUp() override { ASSERT_TRUE(service.ok()) << service.error(); }

    VRLSignalManager::RelayList addRelays(int n, bool keyed, bool silent) {
        VRLSignalManager::RelayList list;
        for (const auto& r : service.relayAdd(n, keyed)) {
            ids.push_back(r["id"].get<int>());
            if (silent) service.relayCommand(r["id"], {{"cmd", "config"}, {"silent", true}});
            list.emplace_back("127.0.0.1:" + std::to_string(r["port"].get<int>()), r.value("pub", ""));
        }
        return list;
    }
    // The channels resolve their relay addresses on the socket's thread: the
    // first check must not run before they can send (see ChannelReady.h).
    static bool channelsActive(SignalUser& user) {
        return waitFor([&] {
            for (const auto& r : user.channel()->records()) {
                if (!relaytest::channelCanSend(r->channel)) return false;
            }
            return true;
        });
    }
    int countOf(int relay, int type) {
        int n = 0;
        for (const auto& r : service.relayReceived(relay)) n += r.value("type", -1) == type;
        return n;
    }
    static bool allRegistered(SignalUser& user) {
        return waitFor([&] {
            for (const auto& r : user.channel()->records()) {
                if (!r->registered) return false;
            }
            return true;
        });
    }
    // Moves the clock to steady ms `due`.
    static void steadyTo(int64_t due) {
        const int64_t now = vrl::KitClock::steadyMs();
        if (due > now) vrl::KitClock::advanceMsForTesting(due - now);
    }
    // Moves the clock to `t` ms after `start`.
    static void clockTo(int64_t start, int64_t t) {
        const int64_t now = vrl::KitClock::steadyMs() - start;
        if (t > now) vrl::KitClock::advanceMsForTesting(t - now);
    }

    vrltest::TestService service;
    std::vector<int> ids;
};

}  // namespace

TEST_F(SignalTimelineTest, SilentRelaysAreAskedSixTimesThenTheSocketIsReset) {
    vrl::ScopedManualClock clock;
    vrltest::LogCapture log;
    const auto relays = addRelays(2, true, true);
    SignalUser user(kUid, relays);
    const int64_t start = vrl::KitClock::steadyMs();
    const int64_t steadyStart = vrl::KitClock::steadyMs();
    user.manager->registerUdpSignalChannel();
    ASSERT_TRUE(channelsActive(user));
    const int64_t due[] = {10, 110, 210, 510, 810, 1110};
    for (size_t k = 0; k < 6; ++k) {
        SCOPED_TRACE(k);
        // A check re-arms after its sends: the clock moves only once the
        // next check is armed, or it would be armed from the moved clock.
        ASSERT_TRUE(waitFor([&] { return user.channel()->nextCheckMsForTesting() == steadyStart + due[k]; }));
        clockTo(start, due[k] - 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(countOf(ids[0], VRLUdpMessageTypeUserReg), static_cast<int>(k));
        clockTo(start, due[k]);
        EXPECT_TRUE(waitFor([&] { return countOf(ids[0], VRLUdpMessageTypeUserReg) == static_cast<int>(k) + 1; }));
        EXPECT_TRUE(waitFor([&] { return countOf(ids[1], VRLUdpMessageTypeUserReg) == static_cast<int>(k) + 1; }));
    }
    // The final evaluation at 1410 ms finds no answer: the network is up, so
    // a new socket registers again at once.
    ASSERT_TRUE(waitFor([&] { return user.channel()->nextCheckMsForTesting() == steadyStart + 1410; }));
    clockTo(start, 1409);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(log.contains("Cannot register in any session relay"));
    clockTo(start, 1410);
    EXPECT_TRUE(waitFor([&] { return log.contains("Cannot register in any session relay for user:4101"); }));
    EXPECT_TRUE(waitFor([&] { return log.contains("reset signal socket for user:4101"); }));
    // The log line comes before the new socket exists: its first check is
    // armed, and its relays resolved, on threads the test does not wait on.
    // A jump of the clock could land before the check is armed and leave it
    // pending for good, so the clock steps on until the registration is out.
    EXPECT_TRUE(waitFor([&] {
        vrl::KitClock::advanceMsForTesting(1);
        return countOf(ids[0], VRLUdpMessageTypeUserReg) == 7;
    }));
    EXPECT_EQ(user.channel()->registeredCount(), 0);
    EXPECT_FALSE(user.manager->isConnected());
}

TEST_F(SignalTimelineTest, SignalCopiesGoAt0And10And30Ms) {
    vrl::ScopedManualClock clock;
    const auto relays = addRelays(3, false, false);
    SignalUser user(kUid, relays);
    user.manager->registerUdpSignalChannel();
    // The count is taken by the check's next run.
    ASSERT_TRUE(waitFor([&] {
        vrl::KitClock::advanceMsForTesting(1);
        return user.channel()->registeredCount() == 3;
    }));

    VRLSignalPacket p;
    p.category = VRLSignalCategoryCall;
    p.type = 2;
    p.to = 4102;
    const int64_t sent = vrl::KitClock::steadyMs();
    user.manager->sendSignal(p);
    EXPECT_TRUE(waitFor([&] { return countOf(ids[0], VRLUdpMessageTypeSignal) == 1; }));
    for (const auto& due : {std::pair<int, int64_t>{1, 10}, {2, 30}}) {
        const int relay = due.first;
        const int64_t at = due.second;
        SCOPED_TRACE(relay);
        clockTo(sent, at - 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(countOf(ids[relay], VRLUdpMessageTypeSignal), 0);
        clockTo(sent, at);
        EXPECT_TRUE(waitFor([&] { return countOf(ids[relay], VRLUdpMessageTypeSignal) == 1; }));
    }
}

TEST_F(SignalTimelineTest, RegistrationWindowAndKeepConnectCycle) {
    vrl::ScopedManualClock clock;
    vrltest::LogCapture log;
    const auto relays = addRelays(1, false, false);
    SignalUser user(kUid, relays);
    const int64_t start = vrl::KitClock::steadyMs();
    user.manager->registerUdpSignalChannel();
    // One registration: the clock passes the next check only once the relay
    // answered, so no check sends it again.
    ASSERT_TRUE(channelsActive(user));
    clockTo(start, kFirstCheckMs);
    ASSERT_TRUE(waitFor([&] { return countOf(ids[0], VRLUdpMessageTypeUserReg) == 1; }));
    ASSERT_TRUE(allRegistered(user));
    clockTo(start, kFirstCheckMs + kEarlyCheckMs);
    ASSERT_TRUE(waitFor([&] { return user.manager->isConnected(); }));
    EXPECT_EQ(log.count("registerUdpSignalChannel"), 1u);
    clockTo(start, 4999);
    user.manager->registerUdpSignalChannel();
    EXPECT_EQ(log.count("registerUdpSignalChannel"), 1u);
    clockTo(start, 5000);
    user.manager->registerUdpSignalChannel();
    EXPECT_EQ(log.count("registerUdpSignalChannel"), 2u);
    // The fresh records' channels must be able to send when the check runs.
    ASSERT_TRUE(channelsActive(user));
    clockTo(start, 5000 + kFirstCheckMs);
    ASSERT_TRUE(waitFor([&] { return countOf(ids[0], VRLUdpMessageTypeUserReg) == 2; }));
    ASSERT_TRUE(allRegistered(user));

    // Two starts, one cycle: one full registration now and one per 58 s.
    const int64_t keepConnectMs = static_cast<int64_t>(VRLSignalManagerImpl::kKeepConnectMs);
    user.manager->startRegisterUdpSignalChannelTimer();
    user.manager->startRegisterUdpSignalChannelTimer();
    EXPECT_TRUE(waitFor([&] { return countOf(ids[0], VRLUdpMessageTypeUserReg) == 3; }));
    ASSERT_TRUE(waitFor([&] { return user.manager->keepConnectDueMsForTesting() >= 0; }));
    const int64_t due = user.manager->keepConnectDueMsForTesting();
    EXPECT_EQ(due, vrl::KitClock::steadyMs() + keepConnectMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(countOf(ids[0], VRLUdpMessageTypeUserReg), 3);
    steadyTo(due - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(countOf(ids[0], VRLUdpMessageTypeUserReg), 3);
    steadyTo(due);
    EXPECT_TRUE(waitFor([&] { return countOf(ids[0], VRLUdpMessageTypeUserReg) == 4; }));
    ASSERT_TRUE(waitFor([&] { return user.manager->keepConnectDueMsForTesting() > due; }));
    const int64_t next = user.manager->keepConnectDueMsForTesting();
    EXPECT_EQ(next, due + keepConnectMs);

    // A cancel lets the armed expiry run out without a registration.
    user.manager->cancelRegisterUdpSignalChannelTimer();
    ASSERT_TRUE(waitFor([&] { return !user.manager->keepConnectRunningForTesting(); }));
    EXPECT_LT(user.manager->keepConnectDueMsForTesting(), 0);
    steadyTo(next + 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(countOf(ids[0], VRLUdpMessageTypeUserReg), 4);
    EXPECT_LT(user.manager->keepConnectDueMsForTesting(), 0);

    // A cancel and a new start before the old expiry: the old cycle ends at
    // its expiry instead of running on beside the new one.
    user.manager->startRegisterUdpSignalChannelTimer();
    EXPECT_TRUE(waitFor([&] { return countOf(ids[0], VRLUdpMessageTypeUserReg) == 5; }));
    ASSERT_TRUE(waitFor([&] { return user.manager->keepConnectDueMsForTesting() >= 0; }));
    const int64_t oldDue = user.manager->keepConnectDueMsForTesting();
    user.manager->cancelRegisterUdpSignalChannelTimer();
    ASSERT_TRUE(waitFor([&] { return !user.manager->keepConnectRunningForTesting(); }));
    constexpr int64_t kRestartAfterMs = 1000;
    steadyTo(oldDue - keepConnectMs + kRestartAfterMs);
    user.manager->startRegisterUdpSignalChannelTimer();
    EXPECT_TRUE(waitFor([&] { return countOf(ids[0], VRLUdpMessageTypeUserReg) == 6; }));
    ASSERT_TRUE(waitFor([&] { return user.manager->keepConnectDueMsForTesting() > oldDue; }));
    const int64_t newDue = user.manager->keepConnectDueMsForTesting();
    steadyTo(oldDue);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(countOf(ids[0], VRLUdpMessageTypeUserReg), 6) << "the cancelled cycle ran on";
    EXPECT_EQ(user.manager->keepConnectDueMsForTesting(), newDue);
    steadyTo(newDue);
    EXPECT_TRUE(waitFor([&] { return countOf(ids[0], VRLUdpMessageTypeUserReg) == 7; }));
    user.manager->cancelRegisterUdpSignalChannelTimer();
}

TEST_F(SignalTimelineTest, AReplacedChannelIsKeptThirtySecondsUnlessTheUserLogsOut) {
    vrl::ScopedManualClock clock;
    // The new channel is never asked to register, so only time or a logout
    // lets the old one go.
    const auto relays = addRelays(1, true, true);
    for (const bool logout : {false, true}) {
        SCOPED_TRACE(logout);
        vrltest::LogCapture log;
        SignalUser user(kUid + (logout ? 1 : 0), relays);
        std::weak_ptr<VRLUdpSignal> old = user.channel();
        auto handler = std::make_unique<Corbalith::RelayAuthHandler>(Corbalith::RelayAuthTypeSession, user.login);
        user.manager->init(relays, user.account, user.network, handler);
        ASSERT_NE(user.channel(), old.lock());
        EXPECT_EQ(user.manager->keptOldChannelsForTesting(), 1u);
        const int64_t start = vrl::KitClock::steadyMs();
        if (logout) {
            user.manager->onLogout();
            EXPECT_EQ(user.manager->keptOldChannelsForTesting(), 0u);
            EXPECT_TRUE(waitFor([&] { return old.expired(); }));
        }
        // Kit time runs on in small steps, whether or not the checks keep up:
        // a late check only keeps the channel longer.
        const int64_t keep = VRLSignalManagerImpl::kOldChannelWaits * VRLSignalManagerImpl::kOldChannelWaitMs;
        const int64_t limit = logout ? keep + keep / 3 : 5 * keep;
        bool keptTooShort = false;
        while (vrl::KitClock::steadyMs() - start < limit && !log.contains("release old udp signal")) {
            if (!logout && user.manager->keptOldChannelsForTesting() != 1 && vrl::KitClock::steadyMs() - start < keep)
                keptTooShort = true;
            vrl::KitClock::advanceMsForTesting(kKeeperStepMs);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_FALSE(keptTooShort);
        if (logout) {
            // The keeper was stopped with the logout: its check never ran again.
            EXPECT_FALSE(log.contains("release old udp signal"));
        } else {
            EXPECT_TRUE(log.contains("After 30s, user " + std::to_string(kUid) + " signal register cnt:0"));
            // The keeper logs the release just before it lets the channel go.
            EXPECT_TRUE(waitFor([&] { return user.manager->keptOldChannelsForTesting() == 0u; }));
            EXPECT_TRUE(waitFor([&] { return old.expired(); }));
        }
    }
}

// Anyone can send an unknown-user notice or a registration answer with a
// relay's address. What they start (a restart of the registration checks, a
// full key agreement, a fetch of the relay's key, a login check) runs at
// most once per interval for the relay, however many arrive: a hundred in one
// interval, and a hundred more late in it, start it once; after the interval
// it runs again. Each answer here follows a registration of its own, so it is
// not refused as a repeat. Notices late in the interval do not restart the
// checks at once: the relay is registered again when the interval ends.
TEST_F(SignalTimelineTest, WhatARelaysAnswersAndNoticesStartRunsOncePerInterval) {
    constexpr int kBurst = 100;
    constexpr int64_t kRestartInterval = VRLRelayDetail::kRegistrationRestartIntervalMs;
    constexpr int64_t kLateInInterval = kRestartInterval - 100;
    vrl::ScopedManualClock clock;
    enum Work { kRegistrations, kKeyFetches, kLoginChecks, kKeyAgreements };
    struct Row {
        const char* name;
        bool keyed;
        VRLUdpMessageType type;
        const char* answer;
        Work work;
        int64_t intervalMs;
    };
    const Row rows[] = {
        {"unknown user, relay without a key", false, VRLUdpMessageTypeUserRegNoExist, "", kRegistrations,
         kRestartInterval},
        {"unknown user, keyed relay", true, VRLUdpMessageTypeUserRegNoExist, "", kRegistrations, kRestartInterval},
        {"unknown user, keyed relay: the key agreement", true, VRLUdpMessageTypeUserRegNoExist, "", kKeyAgreements,
         kRestartInterval},
        {"fetch the relay's key", true, VRLUdpMessageTypeUserRegReceived, R"({"ret":-2001)", kKeyFetches,
         VRLRelayDetail::kRelayKeyFetchIntervalMs},
        {"check the login", true, VRLUdpMessageTypeUserRegReceived, R"({"ret":-1002)", kLoginChecks,
         Corbalith::RelayAuthHandler::kCheckLoginIntervalMs},
        {"full authentication", true, VRLUdpMessageTypeUserRegReceived, R"({"ret":-2999)", kKeyAgreements,
         VRLRelayDetail::kKeyAgreementIntervalMs},
    };
    int64_t uid = kUid;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ids.clear();
        const auto relays = addRelays(1, row.keyed, false);
        const int relay = ids.at(0);
        SignalUser user(++uid, relays);
        user.manager->registerUdpSignalChannel();
        ASSERT_TRUE(channelsActive(user));
        const auto record = user.channel()->records().at(0);
        // What the channel sent has reached the relay once a datagram sent
        // after it has (an unregistration of nobody).
        auto barrier = [&] {
            const int before = countOf(relay, VRLUdpMessageTypeUserUnReg);
            VRLUdpMessage nobody(VRLUdpMessageTypeUserUnReg, 0, -1, 0, shared_const_buffer(std::string("{}")),
                                 shared_const_buffer());
            record->channel->writeAndFlush(nobody);
            return waitFor([&] { return countOf(relay, VRLUdpMessageTypeUserUnReg) > before; });
        };
        // Runs the checks until the relay has the user and no check is armed.
        // The clock moves on only once the relay has answered what the last
        // check sent, so a slow answer never draws another registration.
        auto settle = [&] {
            service.relayCommand(relay, {{"cmd", "config"}, {"silent", false}});
            for (int i = 0; i < 2000; ++i) {
                if (record->registered && user.channel()->nextCheckMsForTesting() == 0) return true;
                if (!barrier()) return false;
                waitFor([&] { return record->registered.load(); }, std::chrono::milliseconds(20));
                // On to the next check.
                const int64_t due = user.channel()->nextCheckMsForTesting();
                vrl::KitClock::advanceMsForTesting(std::max<int64_t>(due - vrl::KitClock::steadyMs(), 1));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return false;
        };
        ASSERT_TRUE(settle());
        ASSERT_TRUE(barrier());
        const vrl::test::RelayRegistrations registrations(service.relayReceived(relay), VRLUdpMessageTypeUserReg);
        auto done = [&] {
            const vrl::test::RegistrationTally tally = registrations.since(service.relayReceived(relay));
            switch (row.work) {
                case kRegistrations: return tally.registrations;
                case kKeyFetches: return user.keyFetches->load();
                case kLoginChecks: return user.login->refreshes.load();
                case kKeyAgreements: return tally.keyAgreements;
            }
            return -1;
        };
        const bool answers = row.type == VRLUdpMessageTypeUserRegReceived;
        int sent = 0;
        // One datagram; an answer goes with a registration that awaits it,
        // and the relay itself keeps quiet. What an answer made the user
        // wait for (the relay's key) arrives at once.
        auto send = [&] {
            const std::string payload = answers ? row.answer + std::string(",\"i\":") + std::to_string(++sent) + "}"
                                                : std::string();
            auto msg = std::make_shared<VRLUdpMessage>(row.type, user.account.uid, 0, 0, shared_const_buffer(payload),
                                                       shared_const_buffer());
            msg->tid = 0;
            if (answers) user.channel()->keepConnect(true);
            user.channel()->receivedUmsg(record->channel, msg);
            if (record->authState == AuthWait) user.channel()->notifyRelayPubChange(*record->address, record->pubkey);
        };
        auto burst = [&](int n) {
            if (answers) service.relayCommand(relay, {{"cmd", "config"}, {"silent", true}});
            for (int i = 0; i < n; ++i) send();
            // The registration the last answer asked for shows what it carries.
            if (answers) user.channel()->keepConnect(true);
            EXPECT_TRUE(barrier());
            service.relayCommand(relay, {{"cmd", "config"}, {"silent", false}});
        };

        const int64_t start = vrl::KitClock::steadyMs();
        burst(kBurst);
        ASSERT_TRUE(settle());
        EXPECT_EQ(done(), 1) << "a burst at the interval's start";
        clockTo(start, kLateInInterval);
        burst(kBurst);
        EXPECT_EQ(done(), 1) << "a second burst late in the interval";
        if (!answers) {
            // The late notices start the checks once the interval ends.
            EXPECT_EQ(user.channel()->nextCheckMsForTesting(), start + kRestartInterval);
            ASSERT_TRUE(settle());
            EXPECT_EQ(done(), row.work == kRegistrations ? 2 : 1) << "registered again at the interval's end";
            continue;
        }
        ASSERT_TRUE(settle());
        clockTo(start, row.intervalMs);
        burst(1);
        ASSERT_TRUE(settle());
        EXPECT_EQ(done(), 2) << "after the interval";
    }
}

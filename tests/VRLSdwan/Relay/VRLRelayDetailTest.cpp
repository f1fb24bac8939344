// Relay path record: address parsing, the registration view of a slot, the
// answers a registration lets in and the spacing of what a relay can start.
#include <gtest/gtest.h>

#include <vector>

#include "VRLSdwan/Relay/VRLParticipantDetail.h"
#include "VRLSdwan/Relay/VRLRelayDetail.h"
#include "tests/support/LogCapture.h"

namespace {
std::shared_ptr<VRLRelayDetail> record(const std::string& address, bool slot = false) {
    return std::make_shared<VRLRelayDetail>(std::make_shared<const std::string>(address), 2, "", slot);
}
}  // namespace

TEST(VRLRelayDetail, AddressesAreSplitIntoHostAndPort) {
    struct Case {
        const char* address;
        const char* host;
        int port;
        bool logged;
    };
    const Case cases[] = {
        {"relay.example:7000", "relay.example", 7000, false},
        {"10.0.0.1:65535", "10.0.0.1", 65535, false},
        {"nocolon", "", 0, true},
        // A broken port names no relay at all: no half address is kept.
        {"host:", "", 0, true},
        {"host:12ab", "", 0, true},
        {"host:70000", "", 0, true},
    };
    for (const auto& c : cases) {
        vrltest::LogCapture log;
        const auto r = record(c.address);
        EXPECT_EQ(r->host, c.host) << c.address;
        EXPECT_EQ(r->port, c.port) << c.address;
        EXPECT_EQ(log.contains(std::string("incorrect relay address:") + c.address), c.logged) << c.address;
        EXPECT_EQ(r->authState, NoAuth);
        EXPECT_EQ(r->keyId, 0);
    }
}

TEST(VRLRelayDetail, AServerRelayNamedP2pIsMarkedAsASlot) {
    vrltest::LogCapture log;
    const auto r = record("p2p:3");
    EXPECT_TRUE(r->isP2pRelay);
    EXPECT_TRUE(log.contains("should not happen: server relay is a p2p relay: 2 p2p:3"));
}

TEST(VRLRelayDetail, SlotsAreRegisteredOnlyThroughAForwardingMember) {
    const auto server = record("1.2.3.4:5");
    server->registered = true;
    EXPECT_TRUE(server->isTurnRegistered());
    const auto slot = record("p2p:0", true);
    slot->registered = true;
    EXPECT_FALSE(slot->isTurnRegistered());
    auto member = std::make_shared<VRLParticipantDetail>();
    slot->setParticipant(member);
    EXPECT_FALSE(slot->isTurnRegistered());
    member->setP2pRelayEnabled(true);
    EXPECT_TRUE(slot->isTurnRegistered());
    slot->setParticipant(nullptr);
    EXPECT_FALSE(slot->isTurnRegistered());
}

// Answers name no registration: each registration lets one answer in for the
// answer window, the oldest first, and the rest are repeats.
TEST(VRLRelayDetail, EachRegistrationLetsOneAnswerIn) {
    constexpr int64_t kWindow = VRLRelayDetail::kRegistrationAnswerWindowMs;
    struct Step {
        char event;  // 's' a registration sent, 'a' an answer arrives
        int64_t atMs;
        bool taken;  // for answers
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"no registration, no answer", {{'a', 0, false}}},
        {"one registration, a hundred answers: the first is taken", {{'s', 0, false}, {'a', 5, true}, {'a', 6, false},
                                                                     {'a', 7, false}}},
        {"the answer window ends", {{'s', 0, false}, {'a', kWindow + 1, false}}},
        {"the last moment of the window", {{'s', 0, false}, {'a', kWindow, true}}},
        // A key renewal and the next registration before the earlier answer
        // came: both answers are taken, in whichever order they arrive.
        {"two registrations, two answers", {{'s', 0, false}, {'s', 100, false}, {'a', 150, true}, {'a', 160, true},
                                            {'a', 170, false}}},
        {"the oldest expires first", {{'s', 0, false}, {'s', 2000, false}, {'a', kWindow + 100, true}, {'a', kWindow + 200, false}}},
        {"an answer between registrations", {{'s', 0, false}, {'a', 10, true}, {'a', 20, false}, {'s', 30, false}, {'a', 40, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = record("1.2.3.4:5");
        constexpr int64_t kBase = 1000000;
        for (const auto& st : c.steps) {
            if (st.event == 's')
                r->noteRegistrationSent(kBase + st.atMs);
            else
                EXPECT_EQ(r->takeRegistrationAnswer(kBase + st.atMs), st.taken) << "answer at " << st.atMs;
        }
    }
}

// What a relay's datagrams start runs at most once per interval: an ask
// inside it is refused (tryNow) or booked for the interval's end (book),
// and asks while a run is booked book the one after it.
TEST(VRLRelayDetail, ActionsARelayCanStartAreSpacedByTheirInterval) {
    const auto r = record("1.2.3.4:5");
    VRLSpacedAction& restarts = r->registrationRestarts;
    const int64_t interval = VRLRelayDetail::kRegistrationRestartIntervalMs;
    EXPECT_EQ(restarts.intervalMs(), interval);
    constexpr int64_t kBase = 1000000;
    struct Step {
        const char* what;
        bool book;
        int64_t atMs;
        int64_t waitMs;  // book: the wait; tryNow: 0 admitted, -1 refused
    };
    const Step steps[] = {
        {"the first ask runs at once", false, 0, 0},
        {"a second ask inside the interval is refused", false, 1, -1},
        {"the last moment of the interval", false, interval - 1, -1},
        {"the interval is over", false, interval, 0},
        {"a booking inside the interval waits for its end", true, interval + 100, interval - 100},
        {"an ask before the booked run is refused", false, 2 * interval + 10, -1},
        {"the next booking comes an interval after the booked one", true, 2 * interval + 10, interval - 10},
        {"after a quiet while a booking runs at once", true, 10 * interval, 0},
    };
    for (const auto& st : steps) {
        SCOPED_TRACE(st.what);
        if (st.book)
            EXPECT_EQ(restarts.book(kBase + st.atMs), st.waitMs);
        else
            EXPECT_EQ(restarts.tryNow(kBase + st.atMs), st.waitMs == 0);
    }
    // Every relay record spaces each kind on its own.
    EXPECT_TRUE(r->relayKeyFetches.tryNow(kBase + 10 * interval));
    EXPECT_TRUE(r->keyAgreements.tryNow(kBase + 10 * interval));
    EXPECT_TRUE(record("1.2.3.4:6")->registrationRestarts.tryNow(kBase + 10 * interval));
}

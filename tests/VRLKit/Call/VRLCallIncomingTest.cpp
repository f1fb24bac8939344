// Signals that arrive while a call is set up or under way and must change
// less than they seem to: a second session id, an invitation repeated, an
// accept from a skewed clock, a group-call end that is out of date or meant
// for another member, and a relay change naming the slots it replaces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VRLKit/Call/VRLCallInfo.h"
#include "VRLKit/Call/VRLCallSignal.h"
#include "VRLSdwan/Core/VRLSdwan.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "tests/VRLKit/Call/CallTimeline.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestWait.h"

namespace {

using calltest::callPacket;
using calltest::kCallSid;
using calltest::kPeer;
using calltest::kSelf;
using calltest::Timeline;
using nlohmann::json;
using vrl::test::waitUntil;

constexpr long long kOtherSid = 770002;

// Relays an invitation carries, restored afterwards.
struct FallbackRelays {
    explicit FallbackRelays(std::vector<std::string> relays) : before(VRLSdwan::fallbackUdpRelays()) {
        VRLSdwan::setFallbackUdpRelays(std::move(relays));
    }
    ~FallbackRelays() { VRLSdwan::setFallbackUdpRelays(before); }
    std::vector<std::string> before;
};

// The first session id the service names is the call's; a second one is
// logged and changes nothing, so one invitation goes out.
TEST(VRLCallIncoming, SecondSessionIdKeepsTheFirst) {
    FallbackRelays relays({"198.51.100.9:4000"});
    Timeline t;
    vrltest::LogCapture log;
    t.f.manager->callOneOne(kPeer, VRLCallMediaTypeAudio, nullptr, nullptr);
    t.drain();
    t.receive(callPacket(VRLCallSignalSidCreated, -1, kSelf, kCallSid));
    t.drain();
    t.receive(callPacket(VRLCallSignalSidCreated, -1, kSelf, kOtherSid));
    t.drain();
    EXPECT_EQ(t.f.manager->getCurrentCallInfo()->sessionId, kCallSid);
    const auto invites = t.sent(VRLCallSignalInvite);
    ASSERT_EQ(invites.size(), 1u);
    EXPECT_EQ(invites[0].sessionId, kCallSid);
    EXPECT_TRUE(log.contains("receive sid 770002 when sid 770001 exsited"));
    t.drain();
    size_t told = 0;
    for (const auto& e : t.delegate->seen()) told += e.rfind("invite ", 0) == 0;
    EXPECT_EQ(told, 1u);
    EXPECT_EQ(t.f.manager->currentCallState(), "Calling");
}

// An invitation for the session being offered is a repeat: no second ring,
// no busy, no second notice. One for another session gets a busy.
TEST(VRLCallIncoming, InvitationWhileInvited) {
    const struct {
        const char* name;
        long long sid;
        size_t busy;
    } cases[] = {{"the same session again", kCallSid, 0}, {"another session", kOtherSid, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Timeline t;
        vrltest::LogCapture log;
        const json body{{"relays", {"198.51.100.9:4000"}}};
        t.receive(callPacket(VRLCallSignalInvite, kPeer, kSelf, kCallSid, body, json{{"media", 1}}));
        ASSERT_EQ(t.f.manager->currentCallState(), "Called");
        t.receive(callPacket(VRLCallSignalInvite, kPeer, kSelf, c.sid, body, json{{"media", 1}}));
        t.drain();
        EXPECT_EQ(t.f.manager->currentCallState(), "Called");
        EXPECT_EQ(t.f.manager->getCurrentCallInfo()->sessionId, kCallSid);
        EXPECT_EQ(t.sent(VRLCallSignalRing).size(), 1u);
        const auto busy = t.sent(VRLCallSignalBusy);
        ASSERT_EQ(busy.size(), c.busy);
        if (c.busy != 0) {
            EXPECT_EQ(busy[0].to, kPeer);
            EXPECT_EQ(busy[0].sessionId, kOtherSid);
        }
        EXPECT_EQ(log.contains("repeated invite signal"), c.busy == 0);
        size_t told = 0;
        for (const auto& e : t.delegate->seen()) told += e.rfind("receiveInvite ", 0) == 0;
        EXPECT_EQ(told, 1u);
    }
}

// An accept stamped more than a second off the service's clock has the
// login refresh its token; the call is answered either way.
TEST(VRLCallIncoming, AcceptFromASkewedClockRefreshesTheToken) {
    const struct {
        const char* name;
        bool stamped;
        int64_t offset;
        int refreshes;
    } cases[] = {{"on time", true, 0, 0},
                 {"a second behind", true, -1000, 0},
                 {"a second ahead", true, 1000, 0},
                 {"1.5 s behind", true, -1500, 1},
                 {"1.5 s ahead", true, 1500, 1},
                 {"no stamp", false, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FallbackRelays relays({"198.51.100.9:4000"});
        Timeline t;
        t.f.manager->callOneOne(kPeer, VRLCallMediaTypeAudio, nullptr, nullptr);
        t.drain();
        t.receive(callPacket(VRLCallSignalSidCreated, -1, kSelf, kCallSid));
        t.drain();
        auto accept = callPacket(VRLCallSignalAccept, kPeer, kSelf, kCallSid);
        accept.timestamp = c.stamped ? vrl::KitClock::serverMs() + c.offset : 0;
        // Without a stamp only a signal without a lifetime is still alive.
        if (!c.stamped) accept.ttl = 0;
        const int before = t.f.factory->login->refreshes.load();
        t.receive(accept);
        EXPECT_EQ(t.f.factory->login->refreshes.load() - before, c.refreshes);
        EXPECT_EQ(t.f.manager->currentCallState(), "InCall");
    }
}

// A group call ends by the service's word unless the end is older than the
// membership this side holds (by more than 60 ms) or names another member's
// slot: then the call goes on and asks the service for its state.
TEST(VRLCallIncoming, GroupCallEndOutOfDateOrForAnotherMember) {
    // Own slot in the group call: 0; the peer's: 1.
    const struct {
        const char* name;
        int64_t stamp;
        json info;
        bool ends;
    } cases[] = {
        {"60 ms older than the membership", Timeline::kGroupChangeTime - 60, json::object(), true},
        {"61 ms older than the membership", Timeline::kGroupChangeTime - 61, json::object(), false},
        {"own slot", Timeline::kGroupChangeTime, json{{"idx", 0}}, true},
        {"no slot", Timeline::kGroupChangeTime, json{{"idx", -1}}, true},
        {"another member's slot", Timeline::kGroupChangeTime, json{{"idx", 1}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Timeline t;
        t.inGroupCall();
        const size_t syncs = t.sent(VRLCallSignalStateSync).size();
        auto end = callPacket(VRLCallSignalEnd, -1, kSelf, kCallSid, c.info);
        end.timestamp = c.stamp;
        // The stamps lie long before now: alive only without a lifetime.
        end.ttl = 0;
        t.receive(end);
        t.drain();
        EXPECT_EQ(t.f.manager->currentCallState(), c.ends ? "Idle" : "InCall");
        EXPECT_EQ(t.sent(VRLCallSignalStateSync).size() - syncs, c.ends ? 0u : 1u);
        EXPECT_EQ(t.delegate->has("end 770001 0"), c.ends);
    }
}

// The service names each new relay by the slot it replaces; slots the
// session does not have are left alone.
TEST(VRLCallIncoming, NewRelaysReplaceTheSlotsTheyName) {
    FallbackRelays relays({"198.51.100.1:4000", "198.51.100.2:4000", "198.51.100.3:4000"});
    Timeline t;
    t.inCall();
    vrltest::LogCapture log;
    t.receive(callPacket(VRLCallSignalNewRelays, -1, kSelf, kCallSid,
                         json{{"lastRelayChangeTime", 10},
                              {"newRelay",
                               {{"2", {{"address", "198.51.100.32:4000"}, {"pubkey", "k32"}}},
                                {"0", {{"address", "198.51.100.30:4000"}, {"pubkey", "k30"}}},
                                {"7", {{"address", "198.51.100.37:4000"}, {"pubkey", "k37"}}}}}}));
    EXPECT_EQ(t.f.manager->getCurrentCallInfo()->lastRelayChangeTime, 10);
    EXPECT_TRUE(log.contains("replaced relay from 198.51.100.1:4000 to 198.51.100.30:4000:k30 at relay detail idx 0"));
    EXPECT_TRUE(log.contains("replaced relay from 198.51.100.3:4000 to 198.51.100.32:4000:k32 at relay detail idx 2"));
    EXPECT_EQ(log.count("replaced relay from"), 2u);
    EXPECT_TRUE(log.contains("Received new relay but tid > current size (3): 7:198.51.100.37:4000:k37"));
}

}  // namespace

// Timelines of one call manager on the settable clock, the service and the
// peer played by signals handed to it directly: the session request and
// its repeats, the unanswered call, the silent one-to-one call, the
// once-a-second status, nothing left running after Idle; the state sync and
// relay-change signals.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>

#include <boost/asio/buffer.hpp>

#include "VRLKit/Call/VRLCallInfo.h"
#include "VRLKit/Call/VRLCallSignal.h"
#include "VRLKit/Call/VRLCallStatus.h"
#include "VRLKit/Call/VRLCustomSignal.h"
#include "VRLSdwan/Core/VRLRelayArchive.h"
#include "VRLSdwan/Core/VRLSdwan.h"
#include "tests/VRLKit/Call/CallSignalHub.h"
#include "tests/VRLKit/Call/CallTimeline.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestWait.h"

namespace {

using calltest::CallFixture;
using calltest::callPacket;
using calltest::kPeer;
using calltest::kSelf;
using calltest::RecordingDelegate;
using nlohmann::json;
using vrl::test::waitUntil;

using calltest::kCallSid;
using calltest::Timeline;

TEST(VRLCallTimeline, SessionRequestRepeatedThenCancelledUnanswered) {
    Timeline t;
    vrltest::LogCapture log;
    t.f.manager->callOneOne(kPeer, VRLCallMediaTypeAudio, nullptr, nullptr);
    t.drain();
    ASSERT_EQ(t.sent(VRLCallSignalSidRequest).size(), 1u);
    const auto first = t.sent(VRLCallSignalSidRequest)[0];
    EXPECT_EQ(first.to, -1);
    EXPECT_EQ(first.sessionId, 0);
    EXPECT_TRUE(first.info.is_null());
    EXPECT_TRUE(first.option.is_null());
    struct Step {
        int64_t advance;
        size_t requests;
    };
    for (const Step s : {Step{2999, 1}, Step{1, 2}, Step{3999, 2}, Step{1, 3}, Step{10000, 3}}) {
        t.advance(s.advance);
        EXPECT_TRUE(waitUntil([&] { return t.sent(VRLCallSignalSidRequest).size() >= s.requests; }));
        const auto requests = t.sent(VRLCallSignalSidRequest);
        ASSERT_EQ(requests.size(), s.requests);
        // The very same packet again.
        EXPECT_EQ(requests.back().uuid, first.uuid);
        EXPECT_EQ(requests.back().timestamp, first.timestamp);
    }
    EXPECT_TRUE(log.contains("resend singal in calling state after 3 seconds"));
    EXPECT_TRUE(log.contains("resend singal in calling state after 7 seconds"));
    EXPECT_EQ(t.f.manager->currentCallState(), "Calling");
    t.advance(30000 - 17000 - 1);
    EXPECT_EQ(t.f.manager->currentCallState(), "Calling");
    t.advance(1);
    ASSERT_TRUE(waitUntil([&] { return t.f.manager->currentCallState() == "Idle"; }));
    // Nobody was invited, but the cancel goes out all the same.
    const auto cancels = t.sent(VRLCallSignalCancel);
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].to, kPeer);
    EXPECT_EQ(cancels[0].sessionId, 0);
    EXPECT_TRUE(waitUntil([&] { return t.delegate->has("callingTimeout 0 42"); }));
    EXPECT_TRUE(t.f.manager->timerNamesForTesting().empty());
}

TEST(VRLCallTimeline, AnsweredSessionRequestIsNotRepeated) {
    VRLSdwan::setFallbackUdpRelays({"198.51.100.9:4000"});
    Timeline t;
    t.f.manager->callOneOne(kPeer, VRLCallMediaTypeAudio, nullptr, nullptr);
    t.drain();
    t.advance(1000);
    t.receive(callPacket(VRLCallSignalSidCreated, -1, kSelf, kCallSid));
    // A second one is ignored.
    t.receive(callPacket(VRLCallSignalSidCreated, -1, kSelf, kCallSid + 1));
    t.drain();
    t.advance(9000);
    EXPECT_EQ(t.sent(VRLCallSignalSidRequest).size(), 1u);
    const auto invites = t.sent(VRLCallSignalInvite);
    ASSERT_EQ(invites.size(), 1u);
    EXPECT_EQ(invites[0].sessionId, kCallSid);
    EXPECT_EQ(invites[0].to, kPeer);
    EXPECT_EQ(invites[0].info, (json{{"relays", {"198.51.100.9:4000"}}}));
    EXPECT_EQ(invites[0].option, (json{{"net", 100}, {"media", 1}}));
    EXPECT_TRUE(t.delegate->has("invite 770001 7301"));
    EXPECT_EQ(t.f.manager->getCurrentCallInfo()->sessionId, kCallSid);
    VRLSdwan::setFallbackUdpRelays({});
}

// Audio stops arriving: after more than 30 s the one-to-one call ends with
// the close-session flag and the watchdog's code; one status a second until
// then, and nothing runs once the call is over.
TEST(VRLCallTimeline, SilentOneToOneCallEnds) {
    Timeline t;
    vrltest::LogCapture log;
    t.inCall();
    const int64_t lastAudio = t.f.audio->lastAudio.load();
    ASSERT_GT(lastAudio, 0);
    for (int second = 1; second <= 30; ++second) {
        t.seconds(1);
        ASSERT_TRUE(waitUntil([&] { return t.delegate->statuses.load() >= second; })) << second;
        ASSERT_EQ(t.f.manager->currentCallState(), "InCall") << second;
        EXPECT_EQ(t.delegate->statuses.load(), second);
    }
    EXPECT_TRUE(waitUntil(
        [&] { return log.count("incall timeout check for too long to read any data in session") == 3u; }));
    t.seconds(1);
    ASSERT_TRUE(waitUntil([&] { return t.f.manager->currentCallState() == "Idle"; }));
    EXPECT_TRUE(log.contains("30秒没有收到声音，超时挂断."));
    const auto ends = t.sent(VRLCallSignalEnd);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].info, (json{{"reason", {{"code", 1101}, {"uid", kSelf}}}}));
    EXPECT_TRUE(waitUntil([&] { return t.delegate->has("result 770001 1105 7301"); }));
    EXPECT_TRUE(t.delegate->has("end 770001 0"));
    EXPECT_TRUE(t.f.manager->timerNamesForTesting().empty());
    EXPECT_TRUE(waitUntil([&] { return !t.f.manager->isCleanupPendingForTesting(); }));

    const size_t keepAlives = log.count("keep alive state.");
    const size_t checks = log.count("incall timeout check");
    const int statuses = t.delegate->statuses.load();
    t.seconds(20);
    EXPECT_EQ(log.count("keep alive state."), keepAlives);
    EXPECT_EQ(log.count("incall timeout check"), checks);
    EXPECT_EQ(t.delegate->statuses.load(), statuses);
    EXPECT_FALSE(log.contains("30秒没有收到声音，超时挂断.\" curr"));
}

TEST(VRLCallTimeline, IncomingCallUnansweredIsRejected) {
    VRLSdwan::setAllowLocalRelays(true);
    Timeline t;
    t.receive(callPacket(VRLCallSignalInvite, kPeer, kSelf, kCallSid, json{{"relays", {"127.0.0.1:4000"}}},
                         json{{"net", 50}, {"media", 2}}));
    ASSERT_EQ(t.f.manager->currentCallState(), "Called");
    EXPECT_EQ(t.f.manager->getCurrentCallInfo()->networkKind, 50);
    const auto rings = t.sent(VRLCallSignalRing);
    ASSERT_EQ(rings.size(), 1u);
    EXPECT_EQ(rings[0].option, (json{{"net", 100}}));
    // The same invitation again is only logged.
    t.receive(callPacket(VRLCallSignalInvite, kPeer, kSelf, kCallSid, json{{"relays", {"127.0.0.1:4000"}}}));
    EXPECT_EQ(t.sent(VRLCallSignalBusy).size(), 0u);
    t.advance(28999);
    EXPECT_EQ(t.f.manager->currentCallState(), "Called");
    t.advance(1);
    ASSERT_TRUE(waitUntil([&] { return t.f.manager->currentCallState() == "Idle"; }));
    const auto rejects = t.sent(VRLCallSignalReject);
    ASSERT_EQ(rejects.size(), 1u);
    EXPECT_EQ(rejects[0].to, kPeer);
    EXPECT_EQ(rejects[0].sessionId, kCallSid);
    EXPECT_TRUE(waitUntil([&] { return t.delegate->has("calledTimeout 770001 42"); }));
    VRLSdwan::setAllowLocalRelays(false);
}

// Invitations whose body has a member of the wrong shape are refused before
// anything of them is kept: the record stays empty, the audio session is not
// prepared, the application hears nothing; a sound one afterwards rings.
TEST(VRLCallTimeline, RefusedInvitationLeavesNothingBehind) {
    VRLSdwan::setAllowLocalRelays(true);
    const json relays = {"127.0.0.1:4000"};
    const struct {
        const char* name;
        json body;
    } cases[] = {
        {"relay change time as text", {{"relays", relays}, {"lastRelayChangeTime", "x"}}},
        {"relay change time as fraction", {{"relays", relays}, {"lastRelayChangeTime", 1e300}}},
        {"keys as a number", {{"relays", relays}, {"pubkeys", 5}}},
        {"callees as text", {{"relays", relays}, {"callees", "x"}}},
        {"callees as text beside members", {{"relays", relays}, {"members", {kPeer}}, {"callees", "x"}}},
        {"relays as numbers", {{"relays", {1, 2}}}},
        {"members as text", {{"relays", relays}, {"members", "x"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Timeline t;
        try {
            t.receive(callPacket(VRLCallSignalInvite, kPeer, kSelf, kCallSid, c.body));
        } catch (const std::exception&) {
            // The signal manager catches and logs what a handler throws.
        }
        t.drain();
        EXPECT_EQ(t.f.manager->currentCallState(), "Idle");
        const auto& record = *t.f.manager->getCurrentCallInfo();
        EXPECT_EQ(record.sessionId, 0);
        EXPECT_EQ(record.peer, 0);
        EXPECT_EQ(record.inviter, 0);
        EXPECT_EQ(record.mode, 0);
        EXPECT_TRUE(record.relays.empty());
        EXPECT_TRUE(record.callees.empty());
        EXPECT_EQ(record.lastRelayChangeTime, 0);
        EXPECT_EQ(t.f.audio->prepares.load(), 0);
        EXPECT_TRUE(t.delegate->seen().empty());
        EXPECT_TRUE(t.sent(VRLCallSignalRing).empty());
        t.receive(callPacket(VRLCallSignalInvite, kPeer, kSelf, kCallSid + 1, json{{"relays", relays}}));
        EXPECT_EQ(t.f.manager->currentCallState(), "Called");
        EXPECT_EQ(t.f.manager->getCurrentCallInfo()->sessionId, kCallSid + 1);
    }
    VRLSdwan::setAllowLocalRelays(false);
}

// Time stamps and lifetimes anywhere in their range: a signal whose end of
// life does not fit in 64 bits is expired, lifetime 0 never expires, and an
// accept's clock skew, a group call's custom-signal lag and the age of its
// end are measured without overflow.
TEST(VRLCallTimeline, RemoteTimeStampsAtTheEndsOfTheirRange) {
    VRLSdwan::setAllowLocalRelays(true);
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr uint32_t kLongest = std::numeric_limits<uint32_t>::max();
    enum Stamp { Min, Late, Now, Max };
    const auto stampOf = [&](Stamp s) {
        const int64_t now = vrl::KitClock::serverMs();
        switch (s) {
            case Min: return kMin;
            case Late: return now - 41000;
            case Now: return now;
            case Max: return kMax;
        }
        return now;
    };
    const struct {
        const char* name;
        Stamp stamp;
        uint32_t lifetime;
        bool expired;
    } rows[] = {
        {"min, 0", Min, 0, false},       {"min, 40", Min, 40, true},      {"min, longest", Min, kLongest, true},
        {"41 s old, 0", Late, 0, false}, {"41 s old, 40", Late, 40, true}, {"41 s old, longest", Late, kLongest, false},
        // The first lifetime whose milliseconds no longer fit in 32 bits.
        {"41 s old, 4294968 s", Late, 4294968, false},
        {"now, 0", Now, 0, false},       {"now, 40", Now, 40, false},     {"now, longest", Now, kLongest, false},
        {"max, 0", Max, 0, false},       {"max, 40", Max, 40, true},      {"max, longest", Max, kLongest, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Timeline t;
        vrltest::LogCapture log;
        auto invite = callPacket(VRLCallSignalInvite, kPeer, kSelf, kCallSid, json{{"relays", {"127.0.0.1:4000"}}});
        invite.timestamp = stampOf(r.stamp);
        invite.ttl = r.lifetime;
        t.receive(invite);
        EXPECT_EQ(t.f.manager->currentCallState(), r.expired ? "Idle" : "Called");
        EXPECT_EQ(log.contains("signal ttl timeout"), r.expired);
    }
    // An accept (lifetime 0, so that it is never dropped) refreshes the
    // token when its stamp lies more than a second off the server clock.
    const struct {
        const char* name;
        Stamp stamp;
        bool skewed;
    } accepts[] = {{"min", Min, true}, {"41 s old", Late, true}, {"now", Now, false}, {"max", Max, true}};
    for (const auto& a : accepts) {
        SCOPED_TRACE(a.name);
        Timeline t;
        t.f.manager->callOneOne(kPeer, VRLCallMediaTypeAudio, nullptr, nullptr);
        t.drain();
        t.receive(callPacket(VRLCallSignalSidCreated, -1, kSelf, kCallSid));
        t.drain();
        vrltest::LogCapture log;
        auto accept = callPacket(VRLCallSignalAccept, kPeer, kSelf, kCallSid);
        accept.timestamp = stampOf(a.stamp);
        accept.ttl = 0;
        t.receive(accept);
        EXPECT_EQ(t.f.manager->currentCallState(), "InCall");
        EXPECT_EQ(log.contains("will refreshToken, time diff large 1 sec"), a.skewed);
    }
    // In a group call the service's state information is compared with the
    // stamp of the last custom signal received (any sender's), and a later
    // end with the membership's change time the service sent: any 64-bit
    // values on either side.
    const struct {
        const char* name;
        Stamp received;
        Stamp serviceLast;
        bool behind;
    } customs[] = {{"received min, service max", Min, Max, true},
                   {"received min, service now", Min, Now, true},
                   {"received max, service min", Max, Min, false},
                   {"received now, service now", Now, Now, false}};
    for (const auto& c : customs) {
        SCOPED_TRACE(c.name);
        Timeline t;
        t.inGroupCall();
        auto custom = calltest::customPacket(kPeer, kSelf);
        custom.timestamp = stampOf(c.received);
        custom.ttl = 0;
        t.receive(custom);
        vrltest::LogCapture log;
        t.receive(callPacket(VRLCallSignalStateInfo, -1, kSelf, kCallSid,
                             json{{"lastChangeTime", Timeline::kGroupChangeTime},
                                  {"lastCustomTs", stampOf(c.serviceLast)}}));
        EXPECT_EQ(log.contains("last custom ts large then local receive custom signal ts"), c.behind);
    }
    const struct {
        const char* name;
        Stamp changed;
        Stamp end;
        bool ends;
    } ends[] = {{"changed at min, end at min", Min, Min, true},
                {"changed at max, end at min", Max, Min, false},
                {"changed at max, end now", Max, Now, false}};
    for (const auto& e : ends) {
        SCOPED_TRACE(e.name);
        Timeline t;
        t.inGroupCall();
        t.receive(callPacket(VRLCallSignalStateInfo, -1, kSelf, kCallSid,
                             json{{"lastChangeTime", stampOf(e.changed)},
                                  {"states", {{"7301", {{"state", 4}, {"i", 0}}}, {"42", {{"state", 4}, {"i", 1}}}}}}));
        ASSERT_EQ(t.f.manager->getCurrentCallInfo()->changeTime, stampOf(e.changed));
        t.drain();
        const size_t syncsBefore = t.sent(VRLCallSignalStateSync).size();
        auto end = callPacket(VRLCallSignalEnd, -1, kSelf, kCallSid);
        end.timestamp = stampOf(e.end);
        end.ttl = 0;
        t.receive(end);
        EXPECT_EQ(t.f.manager->currentCallState(), e.ends ? "Idle" : "InCall");
        EXPECT_EQ(t.sent(VRLCallSignalStateSync).size() - syncsBefore, e.ends ? 0u : 1u);
    }
    VRLSdwan::setAllowLocalRelays(false);
}

// The service lists custom signals it believes this user missed: one that
// did arrive is not waited for; one that did not is waited for 5 s, with a
// state sync every second meanwhile, then reported lost once; a list without
// a last custom-signal time is ignored.
TEST(VRLCallTimeline, CustomSignalsTheServiceListsAsMissed) {
    enum class Listed { Received, NeverReceived, WithoutLastTime };
    const struct {
        const char* name;
        Listed listed;
        bool lost;
    } cases[] = {{"received before", Listed::Received, false},
                 {"never received", Listed::NeverReceived, true},
                 {"no last custom-signal time", Listed::WithoutLastTime, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Timeline t;
        t.inGroupCall();
        const auto custom = calltest::customPacket(kPeer, kSelf);
        t.receive(custom);
        const std::string id = c.listed == Listed::Received ? custom.uuid : "never-arrived";
        const size_t syncsBefore = t.sent(VRLCallSignalStateSync).size();
        t.receive(callPacket(VRLCallSignalStateInfo, -1, kSelf, kCallSid,
                             json{{"lastChangeTime", Timeline::kGroupChangeTime},
                                  {"lastCustomTs", c.listed == Listed::WithoutLastTime ? 0 : custom.timestamp},
                                  {"missed_uuid", {id}}}));
        t.seconds(5);
        EXPECT_FALSE(t.delegate->has("lost " + id));
        // Besides the keep-alive's one every 5 s, one a second while waiting.
        const size_t syncs = t.sent(VRLCallSignalStateSync).size() - syncsBefore;
        if (c.lost) {
            EXPECT_GE(syncs, 5u);
        } else {
            EXPECT_LE(syncs, 1u);
        }
        t.seconds(3);
        t.drain();
        size_t reports = 0;
        for (const auto& e : t.delegate->seen()) reports += e.rfind("lost ", 0) == 0;
        EXPECT_EQ(reports, c.lost ? 1u : 0u);
        EXPECT_EQ(t.delegate->has("lost " + id), c.lost);
    }
}

// Custom-signal sequence ids chosen to make as many gaps as possible: a
// stranger's are not kept at all; a member's make a state sync that stays
// far below a datagram, and a few log lines.
TEST(VRLCallTimeline, CustomSequenceIdsCannotInflateTheStateSync) {
    constexpr long long kStranger = 6666;
    constexpr int kSignals = 513;
    constexpr int32_t kStride = 513;
    constexpr size_t kSyncBound = 8192;
    const struct {
        const char* name;
        long long sender;
        bool kept;
    } cases[] = {{"a stranger", kStranger, false}, {"the other member", kPeer, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Timeline t;
        t.inGroupCall();
        vrltest::LogCapture log;
        for (int k = 0; k < kSignals; ++k) {
            t.receive(calltest::customPacket(c.sender, kSelf, json{{"cseqId", 2 + kStride * k}}));
        }
        EXPECT_EQ(t.f.manager->getLostCustomSeqIds().empty(), !c.kept);
        // A membership time the service has and this side has not: the
        // state sync goes out at once.
        t.receive(callPacket(VRLCallSignalStateInfo, -1, kSelf, kCallSid, json{{"lastChangeTime", 999}}));
        const auto syncs = t.sent(VRLCallSignalStateSync);
        ASSERT_FALSE(syncs.empty());
        EXPECT_EQ(syncs.back().info.at("cseqIds").empty(), !c.kept);
        size_t largest = 0;
        for (const auto& text : t.f.signals->sentTexts()) largest = std::max(largest, text.size());
        EXPECT_LT(largest, kSyncBound);
        t.f.manager->lostCustomSeqIds();
        t.f.manager->lostCustomSeqIds();
        EXPECT_LE(log.count("custom signal ceqId:"), 2u);
    }
}

// The pubkeys of an invitation reach the call record through the merge of
// the remainder of its body.
// A call placed right after the very first login finds no relay list: the
// list the login fetches arrives later, before the session id or while the
// caller waits with it. The invitation goes out once, with that list; a
// list that arrives after the call ended invites nobody.
TEST(VRLCallTimeline, CallPlacedBeforeTheFirstRelayListInvitesWithItOnceItArrives) {
    VRLSdwan::setFallbackUdpRelays({});
    const VRLRelayList arriving{{"198.51.100.21:4000", "02a1"}, {"198.51.100.22:4000", "02b2"}};
    enum class Arrival { BeforeTheSessionId, WhileWaiting, AfterTheCallEnded };
    const struct {
        const char* name;
        Arrival arrival;
    } cases[] = {{"before the session id", Arrival::BeforeTheSessionId},
                 {"while waiting", Arrival::WhileWaiting},
                 {"after the call ended", Arrival::AfterTheCallEnded}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Timeline t;
        const auto arrive = [&] {
            VRLRelayArchive archive;
            archive.setAppDataPathPre(t.f.dir.path());
            archive.archiveUdpRelays(arriving);
            t.f.sdwan->loadUdpRelayFromStore();
            t.drain();
        };
        t.f.manager->callOneOne(kPeer, VRLCallMediaTypeAudio, nullptr, nullptr);
        t.drain();
        EXPECT_TRUE(t.f.manager->getCurrentCallInfo()->relays.empty());
        if (c.arrival == Arrival::BeforeTheSessionId) arrive();
        t.receive(callPacket(VRLCallSignalSidCreated, -1, kSelf, kCallSid));
        t.drain();
        if (c.arrival != Arrival::BeforeTheSessionId) {
            t.seconds(5);
            EXPECT_TRUE(t.sent(VRLCallSignalInvite).empty());
            EXPECT_EQ(t.f.manager->currentCallState(), "Calling");
        }
        if (c.arrival == Arrival::AfterTheCallEnded) {
            t.f.manager->cancel();
            t.drain();
            ASSERT_TRUE(waitUntil([&] { return t.f.manager->currentCallState() == "Idle"; }));
        }
        if (c.arrival != Arrival::BeforeTheSessionId) arrive();
        t.seconds(1);
        const auto invites = t.sent(VRLCallSignalInvite);
        if (c.arrival == Arrival::AfterTheCallEnded) {
            EXPECT_TRUE(invites.empty());
            continue;
        }
        ASSERT_EQ(invites.size(), 1u);
        EXPECT_EQ(invites[0].to, kPeer);
        EXPECT_EQ(invites[0].sessionId, kCallSid);
        EXPECT_EQ(invites[0].info, (json{{"relays", {"198.51.100.21:4000", "198.51.100.22:4000"}}, {"pubkeys", {"02a1", "02b2"}}}));
        EXPECT_EQ(t.f.manager->getCurrentCallInfo()->relays, arriving);
        EXPECT_EQ(t.f.manager->currentCallState(), "Calling");
    }
}

TEST(VRLCallTimeline, InvitationKeysAndRelayLimit) {
    VRLSdwan::setAllowLocalRelays(false);
    Timeline t;
    std::vector<std::string> relays, keys;
    for (int i = 1; i <= 10; ++i) {
        relays.push_back("198.51.100." + std::to_string(i) + ":4000");
        keys.push_back("key" + std::to_string(i));
    }
    relays.insert(relays.begin(), "224.0.0.5:4000");
    keys.insert(keys.begin(), "multicast");
    vrltest::LogCapture log;
    t.receive(callPacket(VRLCallSignalInvite, kPeer, kSelf, kCallSid, json{{"relays", relays}, {"pubkeys", keys}}));
    ASSERT_EQ(t.f.manager->currentCallState(), "Called");
    const auto& record = t.f.manager->getCurrentCallInfo()->relays;
    ASSERT_EQ(record.size(), 8u);
    EXPECT_EQ(record.front(), (std::pair<std::string, std::string>{"198.51.100.1:4000", "key1"}));
    EXPECT_EQ(record.back(), (std::pair<std::string, std::string>{"198.51.100.8:4000", "key8"}));
    EXPECT_TRUE(log.contains("relay \"224.0.0.5:4000\" from invite dropped"));
    EXPECT_TRUE(log.contains("invite named 10 relays, keeping the first 8"));
}

TEST(VRLCallTimeline, NewRelaysFromTheService) {
    Timeline t;
    t.inCall();
    auto& record = *t.f.manager->getCurrentCallInfo();
    vrltest::LogCapture log;
    const auto relayChange = [](int64_t time, json entries) {
        return callPacket(VRLCallSignalNewRelays, -1, kSelf, kCallSid,
                          json{{"lastRelayChangeTime", time}, {"newRelay", std::move(entries)}});
    };
    // From a member: dropped.
    t.receive(callPacket(VRLCallSignalNewRelays, kPeer, kSelf, kCallSid,
                         json{{"lastRelayChangeTime", 10}, {"newRelay", json::object()}}));
    EXPECT_TRUE(log.contains("receive incorrect new relays signal from:42"));
    // More than a session can take: refused whole.
    json nine = json::object();
    for (int i = 0; i < 9; ++i) nine[std::to_string(i)] = {{"address", "198.51.100.1:4000"}, {"pubkey", "k"}};
    t.receive(relayChange(20, nine));
    EXPECT_TRUE(log.contains("new relays of session 770001 refused: 9 entries"));
    EXPECT_EQ(record.lastRelayChangeTime, 0);
    // A malformed one throws (the signal manager logs it) and changes
    // nothing, so the correct re-send with the same time is applied.
    EXPECT_ANY_THROW(t.receive(relayChange(30, json{{"2", {{"address", "198.51.100.2:4000"}}}})));
    EXPECT_EQ(record.lastRelayChangeTime, 0);
    t.receive(relayChange(30, json{{"2", {{"address", "198.51.100.2:4000"}, {"pubkey", "k2"}}}}));
    EXPECT_EQ(record.lastRelayChangeTime, 30);
    EXPECT_FALSE(log.contains("transport is null when we received new_relay signal"));
    // Equal: silently dropped; older: logged.
    t.receive(relayChange(30, json{{"1", {{"address", "198.51.100.3:4000"}, {"pubkey", "k"}}}}));
    t.receive(relayChange(25, json{{"1", {{"address", "198.51.100.3:4000"}, {"pubkey", "k"}}}}));
    EXPECT_EQ(log.count("drop old-dated relay change signal."), 1u);
    EXPECT_EQ(record.lastRelayChangeTime, 30);
}

// Withdrawn before the service named a session: nobody was invited, so no
// cancel goes out, but the application hears of it.
TEST(VRLCallTimeline, CancelBeforeTheSessionSendsNothing) {
    Timeline t;
    t.f.manager->callOneOne(kPeer, VRLCallMediaTypeAudio, nullptr, nullptr);
    t.f.manager->cancel();
    t.drain();
    EXPECT_EQ(t.f.manager->currentCallState(), "Idle");
    EXPECT_TRUE(t.sent(VRLCallSignalCancel).empty());
    t.drain();
    EXPECT_TRUE(t.delegate->has("cancel 0 42"));
    EXPECT_TRUE(t.delegate->has("sound 0"));
}

// Joining a known session: the invitation goes to the service at once; a
// hang-up that closes the session carries the flag to the others.
TEST(VRLCallTimeline, JoinThenHangUpAndCloseSession) {
    VRLSdwan::setFallbackUdpRelays({"198.51.100.9:4000"});
    Timeline t;
    t.f.manager->joinMultiparty(kCallSid, VRLCallMediaTypeVideo, nullptr, nullptr);
    t.drain();
    const auto invites = t.sent(VRLCallSignalInvite);
    ASSERT_EQ(invites.size(), 1u);
    EXPECT_EQ(invites[0].to, -1);
    EXPECT_EQ(invites[0].sessionId, kCallSid);
    EXPECT_EQ(invites[0].info, (json{{"relays", {"198.51.100.9:4000"}}, {"pubkeys", json::array()}}));
    EXPECT_EQ(invites[0].option, (json{{"net", 100}, {"media", 2}, {"subType", 4}}));
    EXPECT_TRUE(t.sent(VRLCallSignalSidRequest).empty());
    t.drain();
    EXPECT_TRUE(t.delegate->has("invite 770001 -1"));
    EXPECT_TRUE(t.delegate->has("sound 5"));
    t.receive(callPacket(VRLCallSignalAccept, -1, kSelf, kCallSid));
    ASSERT_EQ(t.f.manager->currentCallState(), "InCall");
    t.f.manager->hangupAndCloseSession();
    t.drain();
    ASSERT_EQ(t.f.manager->currentCallState(), "Idle");
    const auto ends = t.sent(VRLCallSignalEnd);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].to, -1);
    EXPECT_EQ(ends[0].info, (json{{"closeSession", true}, {"reason", {{"code", 1100}, {"uid", kSelf}}}}));
    t.drain();
    EXPECT_TRUE(t.delegate->has("result 770001 1100 7301"));
    VRLSdwan::setFallbackUdpRelays({});
}

TEST(VRLCallTimeline, StateInfoFromTheService) {
    Timeline t;
    t.inCall();
    vrltest::LogCapture log;
    t.receive(callPacket(VRLCallSignalStateInfo, kPeer, kSelf, kCallSid, json{{"lastChangeTime", 5}}));
    EXPECT_TRUE(log.contains("receive incorrect state info signal from:42"));
    // A newer membership time without the membership: asked again.
    const size_t syncs = t.sent(VRLCallSignalStateSync).size();
    t.receive(callPacket(VRLCallSignalStateInfo, -1, kSelf, kCallSid, json{{"lastChangeTime", 5}}));
    const auto sent = t.sent(VRLCallSignalStateSync);
    ASSERT_EQ(sent.size(), syncs + 1);
    EXPECT_EQ(sent.back().to, -1);
    EXPECT_EQ(sent.back().sessionId, kCallSid);
    for (const char* key : {"lastChangeTime", "lastRelayChangeTime", "relayPrior", "priorLevel", "lastCustomTs",
                            "cseqIds"}) {
        EXPECT_TRUE(sent.back().info.contains(key)) << key;
    }
}


// A delegate that changes the delegate set from inside a callback the manager
// makes directly (a custom signal on the receiving thread, the status on the
// queue): the first one called removes all the others, or adds one more.
class SetChangingDelegate : public VRLCallManagerDelegate {
public:
    enum class Change { RemoveOthers, AddOne };
    struct Round {
        std::weak_ptr<VRLCallManager> manager;
        Change change;
        std::atomic<bool> changed{false};
        void add(std::shared_ptr<SetChangingDelegate> d) {
            std::lock_guard<std::mutex> lk(mutex);
            all.push_back(std::move(d));
        }
        std::vector<std::shared_ptr<SetChangingDelegate>> members() {
            std::lock_guard<std::mutex> lk(mutex);
            return all;
        }

    private:
        std::mutex mutex;
        std::vector<std::shared_ptr<SetChangingDelegate>> all;
    };
    explicit SetChangingDelegate(Round& r) : round(r) {}
    void onReceiveCustomSignal(VRLCustomSignal) override { hit(); }
    void onCallStatus(std::shared_ptr<VRLCallStatus>) override { hit(); }
    std::atomic<int> calls{0};

private:
    void hit() {
        ++calls;
        const auto manager = round.manager.lock();
        if (!manager || round.changed.exchange(true)) return;
        if (round.change == Change::AddOne) {
            auto added = std::make_shared<SetChangingDelegate>(round);
            round.add(added);
            manager->addDelegate(added);
            return;
        }
        for (const auto& other : round.members()) {
            if (other.get() != this) manager->removeDelegate(other);
        }
    }
    Round& round;
};

TEST(VRLCallTimeline, DelegatesChangedFromInsideADirectCallback) {
    using Change = SetChangingDelegate::Change;
    enum class Via { CustomSignal, Status };
    const struct {
        const char* name;
        Via via;
        Change change;
    } cases[] = {{"custom signal, removes the others", Via::CustomSignal, Change::RemoveOthers},
                 {"custom signal, adds one", Via::CustomSignal, Change::AddOne},
                 {"status, removes the others", Via::Status, Change::RemoveOthers},
                 {"status, adds one", Via::Status, Change::AddOne}};
    constexpr size_t kDelegates = 16;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Outlives the manager, whose callbacks reach it.
        SetChangingDelegate::Round round;
        Timeline t;
        t.inCall();
        round.manager = t.f.manager;
        round.change = c.change;
        for (size_t i = 0; i < kDelegates; ++i) {
            round.add(std::make_shared<SetChangingDelegate>(round));
            t.f.manager->addDelegate(round.members().back());
        }
        const auto total = [&] {
            int n = 0;
            for (const auto& d : round.members()) n += d->calls.load();
            return n;
        };
        const auto deliver = [&](int expectedTotal) {
            if (c.via == Via::CustomSignal) {
                t.receive(calltest::customPacket(kPeer, kSelf));
            } else {
                t.seconds(1);
            }
            EXPECT_TRUE(waitUntil([&] { return total() >= expectedTotal; }));
            t.drain();
        };
        if (c.change == Change::RemoveOthers) {
            // Only the first one called is left, and only it hears of this one.
            deliver(1);
            EXPECT_EQ(total(), 1);
            deliver(2);
            EXPECT_EQ(total(), 2);
            continue;
        }
        // Each one registered when the walk began hears of it once; the one
        // added meanwhile at most once, and from the next one on like all.
        deliver(static_cast<int>(kDelegates));
        auto all = round.members();
        ASSERT_EQ(all.size(), kDelegates + 1);
        for (size_t i = 0; i < kDelegates; ++i) EXPECT_EQ(all[i]->calls.load(), 1) << i;
        const int added = all.back()->calls.load();
        EXPECT_LE(added, 1);
        deliver(static_cast<int>(2 * kDelegates) + added + 1);
        for (size_t i = 0; i < kDelegates; ++i) EXPECT_EQ(all[i]->calls.load(), 2) << i;
        EXPECT_EQ(all.back()->calls.load(), added + 1);
    }
}

}  // namespace

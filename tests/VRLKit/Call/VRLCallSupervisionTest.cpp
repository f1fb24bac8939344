// The watchdogs of a group call on the settable clock: a call that hears no
// signal or no datagram for a minute is hung up (the signal channel rebuilt
// when the signals were what stopped), a call without datagrams and without
// an uplink estimate has its signal channel rebuilt, and the state
// keep-alive goes out twice when the signals have been quiet for a while.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VRLKit/Call/VRLCallSignal.h"
#include "VRLSdwan/Metrix/VRLMetrix.h"
#include "VRLSdwan/Metrix/VRLMetrixDataUp.h"
#include "VRLSdwan/Metrix/VRLMetrixMember.h"
#include "VRLSdwan/Session/VRLTransportSession.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "tests/VRLKit/Call/CallTimeline.h"
#include "tests/support/TestWait.h"

namespace {

using calltest::kCallSid;
using calltest::kSelf;
using calltest::Timeline;
using nlohmann::json;
using vrl::test::waitUntil;

// A category no handler is registered for: it only tells the manager that
// the signal channel still carries something.
constexpr uint16_t kOtherCategory = 55;

void signalArrives(Timeline& t) {
    VRLSignalPacket p;
    p.category = kOtherCategory;
    p.uuid = VRLSignalPacket::newUuid();
    t.receive(p);
}

void datagramArrives(Timeline& t) {
    const auto s = VRLCallManagerTestPeer::session(*t.f.manager);
    ASSERT_TRUE(s);
    s->metrix()->moveLastReceiveTimestampForward(vrl::KitClock::serverMs());
}

// The silence check runs every 10 s from the start of the call; a gap of
// exactly 60 s is still a live call, the next check ends it.
TEST(VRLCallSupervision, GroupCallSilentForAMinuteIsHungUp) {
    constexpr int kLastLiveSecond = 69;
    const struct {
        const char* name;
        bool signals;
        bool datagrams;
        bool hungUp;
        int channelResets;
    } cases[] = {{"signals and datagrams arrive", true, true, false, 0},
                 {"signals stop", false, true, true, 1},
                 {"datagrams stop", true, false, true, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Timeline t;
        t.inGroupCall();
        // A logged-in user, so that a rebuild of the signal channel shows.
        t.f.factory->login->setLoggedIn(true);
        const int registrations = t.f.signals->registrations.load();
        const auto step = [&] {
            if (c.signals) signalArrives(t);
            if (c.datagrams) datagramArrives(t);
            t.seconds(1);
        };
        for (int second = 1; second <= kLastLiveSecond; ++second) step();
        ASSERT_EQ(t.f.manager->currentCallState(), "InCall");
        step();
        if (!c.hungUp) {
            t.seconds(1);
            EXPECT_EQ(t.f.manager->currentCallState(), "InCall");
            EXPECT_EQ(t.f.signals->registrations.load(), registrations);
            continue;
        }
        ASSERT_TRUE(waitUntil([&] { return t.f.manager->currentCallState() == "Idle"; }));
        t.drain();
        const auto ends = t.sent(VRLCallSignalEnd);
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].info, (json{{"reason", {{"code", 1105}, {"uid", kSelf}}}}));
        EXPECT_TRUE(waitUntil([&] { return t.delegate->has("result 770001 1105 7301"); }));
        EXPECT_EQ(t.f.signals->registrations.load() - registrations, c.channelResets);
    }
}

// A relay's report of what it received from us, as if it had just arrived:
// the own uplink can be estimated for the next few seconds.
void uplinkReportArrives(Timeline& t) {
    const auto s = VRLCallManagerTestPeer::session(*t.f.manager);
    ASSERT_TRUE(s);
    const auto own = s->metrix()->getMemberMetrixOf(kSelf);
    ASSERT_TRUE(own);
    auto report = VRLMetrixDataUp::init();
    report->timestamp = vrl::KitClock::serverMs();
    report->bandwidth = 500;
    report->expected = 40;
    report->received = 40;
    own->reportDataUp(report);
}

// The silence check runs every 10 s from the start of the call. More than
// 15 s without a datagram while no uplink estimate has come for more than
// 12 s rebuilds the signal channel, at every check while it lasts; the call
// goes on. A report keeps the estimate alive for 4 s after it arrives, so
// one at second 3 makes second 7 the last with an estimate.
TEST(VRLCallSupervision, GroupCallWithoutDatagramsOrUplinkEstimateRebuildsTheSignalChannel) {
    constexpr int kNoReport = -1;
    const struct {
        const char* name;
        int lastDatagramSecond;
        int reportSecond;
        std::vector<int> resetsAfterChecks;  // the checks at 20 s and 30 s
    } cases[] = {
        {"no datagram for 16 s, no estimate for 13 s", 4, 3, {1, 2}},
        {"no datagram for exactly 15 s at the first check", 5, 3, {0, 1}},
        {"no estimate for exactly 12 s at the first check", 4, 4, {0, 1}},
        {"never an uplink estimate", 4, kNoReport, {0, 0}},
        {"datagrams keep arriving", 30, 3, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Timeline t;
        t.inGroupCall();
        t.f.factory->login->setLoggedIn(true);
        const int registrations = t.f.signals->registrations.load();
        std::vector<int> resets;
        for (int second = 1; second <= 30; ++second) {
            // Signals keep coming: only the datagrams and the estimate stop.
            signalArrives(t);
            if (second - 1 <= c.lastDatagramSecond) datagramArrives(t);
            if (second - 1 == c.reportSecond) uplinkReportArrives(t);
            t.seconds(1);
            if (second % 10 == 0 && second >= 20) {
                t.drain();
                resets.push_back(t.f.signals->registrations.load() - registrations);
            }
        }
        EXPECT_EQ(resets, c.resetsAfterChecks);
        EXPECT_EQ(t.f.manager->currentCallState(), "InCall");
    }
}

// The keep-alive runs 1 s into the call and every 5 s after; once the last
// signal is more than 7.5 s old it sends the state sync twice.
TEST(VRLCallSupervision, KeepAliveSentTwiceWhenTheSignalsAreQuiet) {
    const struct {
        const char* name;
        bool signals;
        std::vector<size_t> perRun;
    } cases[] = {{"signals every second", true, {1, 1, 1, 1}}, {"no signal since the call began", false, {1, 1, 2, 2}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Timeline t;
        t.inGroupCall();
        std::vector<size_t> perRun;
        size_t before = t.sent(VRLCallSignalStateSync).size();
        int second = 0;
        for (const int run : {1, 6, 11, 16}) {
            for (; second < run; ++second) {
                if (c.signals) signalArrives(t);
                datagramArrives(t);
                t.seconds(1);
            }
            const size_t now = t.sent(VRLCallSignalStateSync).size();
            perRun.push_back(now - before);
            before = now;
        }
        EXPECT_EQ(perRun, c.perRun);
    }
}

}  // namespace

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "VRLSdwan/Signal/VRLCheckCustomSignalLost.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "tests/support/LogCapture.h"

namespace {
using Ids = std::vector<int32_t>;

constexpr int64_t kSender = 42;

void receive(VRLCheckCustomSignalLost& t, const Ids& ids, int64_t sender = kSender) {
    for (int32_t id : ids) t.addCustomSeqId(sender, id);
}

size_t lossLines(const vrltest::LogCapture& log) { return log.count("custom signal ceqId:"); }
}  // namespace

TEST(VRLCheckCustomSignalLost, MissingIdsAreAskedForTwiceThenGivenUp) {
    struct Case {
        const char* name;
        Ids received;
        std::vector<Ids> checks;  // expected result of successive checks
    };
    const Case cases[] = {
        {"no gap collapses", {1, 2, 3}, {{}, {}}},
        {"gap asked twice then lost", {1, 2, 5}, {{3, 4}, {3, 4}, {}, {}}},
        {"restart clears", {1, 2, 5, 1}, {{}}},
        {"nothing received", {}, {{}}},
        {"two gaps", {1, 3, 6}, {{2, 4, 5}, {2, 4, 5}, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VRLCheckCustomSignalLost t;
        receive(t, c.received);
        for (const Ids& expected : c.checks) {
            // Looking (as an application may, any number of times) tells the
            // next answer and does not bring the give-up closer.
            EXPECT_EQ(t.peekLostCustomSeqIds(), expected);
            EXPECT_EQ(t.peekLostCustomSeqIds(), expected);
            EXPECT_EQ(t.getLostCustomSeqIds(), expected);
        }
    }
}

TEST(VRLCheckCustomSignalLost, LateArrivalLeavesOnlyTheRestMissingAndLossIsLogged) {
    vrltest::LogCapture log;
    VRLCheckCustomSignalLost t;
    receive(t, {1, 2, 5});
    EXPECT_EQ(t.getLostCustomSeqIds(), (Ids{3, 4}));
    t.addCustomSeqId(kSender, 3);
    EXPECT_EQ(t.getLostCustomSeqIds(), (Ids{4}));
    EXPECT_EQ(t.getLostCustomSeqIds(), Ids{});
    EXPECT_TRUE(log.contains("custom signal ceqId:4 lost (from 42)"));
    EXPECT_FALSE(log.contains("ceqId:3 lost"));
    // 4 now counts as received: the set has no gap and the next id follows.
    t.addCustomSeqId(kSender, 6);
    EXPECT_EQ(t.getLostCustomSeqIds(), Ids{});
}

TEST(VRLCheckCustomSignalLost, KeepsAtMost512GappedIdsAndBoundsAWideJump) {
    VRLCheckCustomSignalLost t;
    for (int32_t id = 2; id <= 2 * 600; id += 2) t.addCustomSeqId(kSender, id);
    // Each new id first drops the smallest ones until 512 remain, so the
    // gaps asked for start near the top.
    const Ids first = t.getLostCustomSeqIds();
    EXPECT_EQ(first.size(), 512u);
    EXPECT_EQ(first.front(), 2 * 600 - 2 * 512 + 1);

    // A peer jumping by two billion is not asked for id by id.
    VRLCheckCustomSignalLost jump;
    receive(jump, {1, 2, 2000000000, 2000000002});
    EXPECT_EQ(jump.peekLostCustomSeqIds(), (Ids{2000000001}));
    EXPECT_EQ(jump.getLostCustomSeqIds(), (Ids{2000000001}));
}

// Each sender numbers its own signals: one sender's ids neither fill nor
// restart another's gaps, and the senders that left are forgotten.
TEST(VRLCheckCustomSignalLost, IdsAreKeptPerSender) {
    constexpr int64_t kOther = 43;
    VRLCheckCustomSignalLost t;
    receive(t, {1, 2, 5});
    receive(t, {1, 3}, kOther);
    EXPECT_EQ(t.peekLostCustomSeqIds(), (Ids{2, 3, 4}));
    // kOther restarts its numbering; kSender's gap stays.
    receive(t, {1}, kOther);
    EXPECT_EQ(t.peekLostCustomSeqIds(), (Ids{3, 4}));
    receive(t, {1, 4}, kOther);
    EXPECT_EQ(t.peekLostCustomSeqIds(), (Ids{2, 3, 4}));
    t.keepSenders({kOther});
    EXPECT_EQ(t.getLostCustomSeqIds(), (Ids{2, 3}));
    t.keepSenders({});
    EXPECT_EQ(t.getLostCustomSeqIds(), Ids{});
}

// Ids chosen to make as many gaps as the records hold: what senders can make
// the tracker keep, ask for and log stays bounded. Only the newest gaps of a
// sender are kept; one check asks for at most kMaxIdsPerCheck ids (the rest
// wait for later checks); each sender's losses make one line per check.
TEST(VRLCheckCustomSignalLost, WhatSendersCanMakeItKeepAskAndLogIsBounded) {
    const size_t cap = VRLCheckCustomSignalLost::kMaxIdsPerCheck;
    constexpr int32_t kStride = 513;
    constexpr int kSignals = 513;
    const struct {
        const char* name;
        int senders;
    } cases[] = {{"one sender", 1}, {"four senders", 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vrltest::LogCapture log;
        VRLCheckCustomSignalLost t;
        for (int sender = 0; sender < c.senders; ++sender) {
            for (int k = 0; k < kSignals; ++k) t.addCustomSeqId(kSender + sender, 2 + kStride * k + sender);
        }
        const Ids first = t.peekLostCustomSeqIds();
        EXPECT_EQ(first.size(), std::min(cap, static_cast<size_t>(c.senders) * VRLCheckCustomSignalLost::kMaxMissingIds));
        // Each asked-for id lies in its sender's last gap.
        EXPECT_GT(first.front(), 2 + kStride * (kSignals - 2));
        EXPECT_EQ(lossLines(log), 0u);
        const int checks = 3 * c.senders;
        for (int i = 0; i < checks; ++i) EXPECT_LE(t.getLostCustomSeqIds().size(), cap) << i;
        EXPECT_EQ(t.peekLostCustomSeqIds(), Ids{});
        EXPECT_LE(lossLines(log), static_cast<size_t>(2 * c.senders));
        EXPECT_GE(lossLines(log), static_cast<size_t>(c.senders));
    }
}

TEST(VRLCheckCustomSignalLost, UuidsWaitFiveSecondsOnTheirFirstRecordedTime) {
    vrl::ScopedManualClock clock;
    VRLCheckCustomSignalLost t;
    std::vector<std::string> timedOut;
    auto cb = [&](const std::string& uuid) { timedOut.push_back(uuid); };
    t.addUUID("b");
    vrl::KitClock::advanceMsForTesting(3000);
    t.addUUID("b");  // keeps its first time
    t.addUUID("a");
    vrl::KitClock::advanceMsForTesting(2000);
    EXPECT_TRUE(t.checkNeedSendSyncSignal(cb));
    EXPECT_TRUE(timedOut.empty());
    vrl::KitClock::advanceMsForTesting(1);
    EXPECT_TRUE(t.checkNeedSendSyncSignal(cb));
    EXPECT_EQ(timedOut, std::vector<std::string>{"b"});
    t.removeUUID("a");
    EXPECT_FALSE(t.checkNeedSendSyncSignal(cb));

    // The callback runs with the lock held and may call the tracker again.
    t.addUUID("c");
    t.addUUID("d");
    vrl::KitClock::advanceMsForTesting(6000);
    t.checkUUIDTimeOut([&](const std::string& uuid) {
        timedOut.push_back(uuid);
        t.removeUUID("d");
    });
    EXPECT_EQ(timedOut, (std::vector<std::string>{"b", "c"}));
    EXPECT_FALSE(t.checkNeedSendSyncSignal(cb));
}

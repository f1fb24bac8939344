#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VRLSdwan/Signal/VRLCheckCustomSignalLost.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "tests/support/LogCapture.h"

namespace {
using Ids = std::vector<int32_t>;

void receive(VRLCheckCustomSignalLost& t, const Ids& ids) {
    for (int32_t id : ids) t.addCustomSeqId(id);
}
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
    t.addCustomSeqId(3);
    EXPECT_EQ(t.getLostCustomSeqIds(), (Ids{4}));
    EXPECT_EQ(t.getLostCustomSeqIds(), Ids{});
    EXPECT_TRUE(log.contains("custom signal ceqId:4 lost"));
    EXPECT_FALSE(log.contains("ceqId:3 lost"));
    // 4 now counts as received: the set has no gap and the next id follows.
    t.addCustomSeqId(6);
    EXPECT_EQ(t.getLostCustomSeqIds(), Ids{});
}

TEST(VRLCheckCustomSignalLost, KeepsAtMost512GappedIdsAndBoundsAWideJump) {
    VRLCheckCustomSignalLost t;
    for (int32_t id = 2; id <= 2 * 600; id += 2) t.addCustomSeqId(id);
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

// The membership record: clearing, the one-to-one map, and the derivations
// from the service's member-state reports.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "VRLKit/Call/VRLCallInfo.h"
#include "tests/support/LogCapture.h"

namespace {

using json = nlohmann::json;
using Map = VRLCallInfo::ParticipantMap;
using Uids = std::vector<long long>;

// Each call builds a new shared object, so a report set later never aliases one the record already
// holds.
std::shared_ptr<json> report(const json& states) { return std::make_shared<json>(json{{"states", states}}); }

// "i" is the index that ends up as the value in the participant map. In these tests a member with
// state 4 counts as active and one with state 0 does not.
json member(int state, int index) { return json{{"state", state}, {"i", index}}; }

// In mode 2 the map is derived from the reports, so a test must set one first. Mode 1 needs only
// uid and peer.
VRLCallInfo group(long long self) {
    VRLCallInfo info;
    info.mode = 2;
    info.uid = self;
    info.peer = -1;
    return info;
}

TEST(VRLCallInfo, ClearEmptiesTheSharedReportInPlace) {
    VRLCallInfo info = group(5);
    info.sessionId = 77;
    info.callees = {1, 2};
    info.relays = {{"127.0.0.1:1", "k"}};
    info.myIndex = 3;
    info.setParticipantInfo(report({{"5", member(4, 1)}}));
    // The second report gives the record a previous one as well, so the check on
    // lastParticipantInfo below has something to lose.
    info.setParticipantInfo(report({{"5", member(4, 1)}}));
    // A second owner of the report. The pointer must stay the same after clear() and its content
    // become an empty object, so anyone still holding it sees the emptied report and not stale
    // members.
    const auto shared = info.participantInfo;
    info.clear();
    EXPECT_EQ(info.mode, 0);
    EXPECT_EQ(info.sessionId, 0);
    EXPECT_EQ(info.uid, 0);
    // -1 means that no index is known yet. Zero could not serve, because "i" can be 0, as in the
    // join test below.
    EXPECT_EQ(info.myIndex, -1);
    EXPECT_TRUE(info.callees.empty());
    EXPECT_TRUE(info.relays.empty());
    EXPECT_FALSE(info.lastParticipantInfo);
    EXPECT_EQ(info.participantInfo, shared);
    EXPECT_EQ(*shared, json::object());
}

TEST(VRLCallInfo, OneToOneMapsBothSidesAlike) {
    struct Case {
        long long self, peer;
        int side;
    };
    // The sign comes from comparing the two ids: self 5 with peer 9 gives {5: 1, 9: 1}, self 9
    // with peer 5 gives {5: -1, 9: -1}. Both entries carry the same value.
    for (const Case& c : {Case{5, 9, 1}, Case{9, 5, -1}}) {
        VRLCallInfo info;
        info.mode = 1;
        info.uid = c.self;
        info.peer = c.peer;
        EXPECT_EQ(*info.activeParticipants(), (Map{{c.self, c.side}, {c.peer, c.side}}));
    }
}

TEST(VRLCallInfo, ActiveParticipantsTable) {
    struct Case {
        const char* name;
        json states;
        Map expected;
    };
    // The first two cases differ only in how self is absent. Listed with state 0, 5 is left out of
    // the map; not listed at all, it is added with -1. A member that is in but has no "i" gets -1
    // too. The long key exceeds the largest signed 64-bit value, about 9.2e18, and is dropped
    // instead of wrapped.
    const Case cases[] = {
        {"self left, two others in", {{"5", member(0, 1)}, {"6", member(4, 2)}, {"7", member(4, 3)}}, {{6, 2}, {7, 3}}},
        {"self not listed", {{"6", member(4, 2)}, {"7", member(4, 3)}}, {{5, -1}, {6, 2}, {7, 3}}},
        {"hidden server left out", {{"5", member(4, 1)}, {"80312", member(4, 2)}, {"8049", member(4, 4)}}, {{5, 1}}},
        {"key not a number skipped", {{"5", member(4, 1)}, {"abc", member(4, 2)}, {"6x", member(4, 3)}}, {{5, 1}}},
        {"member without index", {{"5", member(4, 1)}, {"6", json{{"state", 4}}}}, {{5, 1}, {6, -1}}},
        {"key beyond 64 bits skipped", {{"5", member(4, 1)}, {"99999999999999999999", member(4, 2)}}, {{5, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vrltest::LogCapture log;
        VRLCallInfo info = group(5);
        info.setParticipantInfo(report(c.states));
        const auto map = info.activeParticipants();
        // Stops here on a null map, which the next line would dereference.
        ASSERT_TRUE(map);
        EXPECT_EQ(*map, c.expected);
    }
}

TEST(VRLCallInfo, WithoutReportNothingIsActive) {
    vrltest::LogCapture log;
    VRLCallInfo info = group(5);
    // No report gives a null pointer, not an empty map, so callers must test it before use. The
    // join and leave lists are plain values and simply come back empty.
    EXPECT_FALSE(info.activeParticipants());
    EXPECT_TRUE(log.contains("ParticipantInfo is Empty"));
    EXPECT_TRUE(info.newJoin().empty());
    EXPECT_TRUE(info.newLeave().empty());
}

TEST(VRLCallInfo, OwnIndexIsLearntOnce) {
    vrltest::LogCapture log;
    VRLCallInfo info = group(5);
    info.setParticipantInfo(report({{"5", member(4, 2)}, {"6", member(4, 1)}}));
    EXPECT_EQ(*info.activeParticipants(), (Map{{5, 2}, {6, 1}}));
    EXPECT_EQ(info.myIndex, 2);

    // Rejoined elsewhere with a larger index: left out, index kept.
    info.setParticipantInfo(report({{"5", member(4, 3)}, {"6", member(4, 1)}}));
    EXPECT_EQ(*info.activeParticipants(), (Map{{6, 1}}));
    EXPECT_EQ(info.myIndex, 2);
    EXPECT_TRUE(log.contains("The index 3 of me 5 in received memberstate is larger then we kept: 2."));

    // A smaller index is mapped, with an error.
    info.setParticipantInfo(report({{"5", member(4, 1)}}));
    EXPECT_EQ(*info.activeParticipants(), (Map{{5, 1}}));
    // Mapping the smaller index does not lower the kept one, so later reports are still measured
    // against 2.
    EXPECT_EQ(info.myIndex, 2);
    EXPECT_TRUE(log.contains("SHOULD NOT HAPPEN: The index 1 of me 5"));
}

TEST(VRLCallInfo, JoinAndLeaveBetweenReports) {
    struct Step {
        json states;
        Uids joined;
        Uids left;
    };
    // The steps build on each other and cannot be reordered. In the second, 8 goes from state 0 to
    // 4 and so joins, while 6 was never in and so does not count as having left.
    const Step steps[] = {
        // First report: everyone in the session is new (hidden servers
        // excepted), ordered by "i"; nobody left.
        {{{"9", member(4, 3)}, {"7", member(4, 1)}, {"80311", member(4, 2)}, {"8", member(0, 4)}}, {7, 9}, {}},
        // 9 leaves, the hidden server too (listed); 6 appears already gone.
        {{{"9", member(0, 3)}, {"7", member(4, 1)}, {"80311", member(0, 2)}, {"6", member(0, 0)}, {"8", member(4, 4)}},
         {8},
         {80311, 9}},
        // Nothing changes.
        {{{"9", member(0, 3)}, {"7", member(4, 1)}, {"80311", member(0, 2)}, {"6", member(0, 0)}, {"8", member(4, 4)}},
         {},
         {}},
    };
    // One record serves all steps, since each result compares a report with the one before. Self
    // is 7 and still appears among the joined: the own id is not filtered out.
    VRLCallInfo info = group(7);
    int n = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(n++);
        info.setParticipantInfo(report(s.states));
        EXPECT_EQ(info.newJoin(), s.joined);
        EXPECT_EQ(info.newLeave(), s.left);
    }
    // After clear() the next report makes everyone new again.
    info.clear();
    // Both members were already in during the last step, so without clear() nobody would be new.
    // clear() also reset mode and uid, which the join list evidently does not need.
    info.setParticipantInfo(report({{"8", member(4, 4)}, {"7", member(4, 1)}}));
    EXPECT_EQ(info.newJoin(), (Uids{7, 8}));
    EXPECT_TRUE(info.newLeave().empty());
}

// Shapes the service never sends must not fail.
TEST(VRLCallInfo, OddReportsDoNotFail) {
    vrltest::LogCapture log;
    // The last shape has a member that is not an object, one whose state is text and one without a
    // state. None of them may count as in.
    const json odd[] = {json(nullptr), json::array(), json::object(), json{{"states", 5}},
                        json{{"states", {{"5", "x"}, {"6", {{"state", "4"}}}, {"7", {{"i", 1}}}}}}};
    for (const auto& r : odd) {
        VRLCallInfo info = group(5);
        info.setParticipantInfo(std::make_shared<json>(r));
        // Set twice so that the comparison also runs with an odd report on both sides.
        info.setParticipantInfo(std::make_shared<json>(r));
        (void)info.activeParticipants();
        EXPECT_TRUE(info.newJoin().empty());
        EXPECT_TRUE(info.newLeave().empty());
    }
}

TEST(VRLCallInfo, HiddenServerPrefixes) {
    // The first three characters decide, from 800 to 804, and what follows is ignored. A shorter
    // id never matches, nor does the same sequence further in, as in 7800.
    for (const char* id : {"800", "8011", "802999", "803", "804123456"}) EXPECT_TRUE(VRLCallInfo::isHiddenServer(id));
    for (const char* id : {"80", "8", "", "805", "7800", "-800"}) EXPECT_FALSE(VRLCallInfo::isHiddenServer(id));
    EXPECT_TRUE(VRLCallInfo::isHiddenServer(8049LL));
    EXPECT_FALSE(VRLCallInfo::isHiddenServer(80LL));
}

}  // namespace

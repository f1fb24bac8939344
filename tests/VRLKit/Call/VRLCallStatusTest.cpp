// The network score of a call status, the JSON merge patch the call signals'
// receivers apply, and the relay-list conversions.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "VRLKit/Call/VRLCallJson.h"
#include "VRLKit/Call/VRLCallRelays.h"
#include "VRLKit/Call/VRLCallStatus.h"
#include "VRLKit/Call/VRLCallTypes.h"
#include "VRLSdwan/Core/VRLSdwan.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLRandom.h"
#include "tests/support/LogCapture.h"

namespace {

using nlohmann::json;

// Replaces the reachability test for as long as the object lives and counts how often it is asked.
// The hook is static and captures this, so keep one instance at a time and do not copy it: the
// destructor of one would remove the hook of another.
struct Reachable {
    explicit Reachable(bool up) {
        VRLCallStatus::setReachabilityTestForTesting([up, this] {
            ++asked;
            return up;
        });
    }
    ~Reachable() { VRLCallStatus::setReachabilityTestForTesting(nullptr); }
    int asked = 0;
};

// A status with nothing wrong: it scores 100.
VRLCallStatus perfect() {
    // Each test spoils one aspect of this status, so a lower score can be traced to that change.
    // Fields not set here keep the defaults of the class.
    VRLCallStatus s;
    s.networkState = 1;
    s.rtt = 50;
    s.bandwidthDown = 1000;
    s.bandwidthUp = 1000;
    return s;
}

TEST(VRLCallStatus, NetworkQualityTable) {
    // The clock has to be in place before now is read. The uplink cases capture that value, and
    // their ages are exact only if the score is computed at the same steady time.
    vrl::ScopedManualClock clock;
    Reachable reachable(true);
    const int64_t now = vrl::KitClock::steadyMs();
    struct Case {
        const char* name;
        std::function<void(VRLCallStatus&)> change;
        int expected;
    };
    // Neighbouring values pin the edges: 400 and 401 down both give 66, so the score does not jump
    // there. Penalties level off, as with rtt 1000 and 5000, which both give 50. Heavy loss stops
    // at 1, while 0 appears for state -2. Upward bandwidth 30 costs nothing at trafficOut 3 but
    // gives 16 at 4, and a downward bandwidth of 0 takes nothing off although 30 gives 8.
    const Case cases[] = {
        {"perfect", [](VRLCallStatus&) {}, 100},
        {"bandwidth down 0", [](VRLCallStatus& s) { s.bandwidthDown = 0; }, 100},
        {"loss down 10", [](VRLCallStatus& s) { s.lossRateDown = 10; }, 80},
        {"loss down 60", [](VRLCallStatus& s) { s.lossRateDown = 60; }, 1},
        {"loss up 30", [](VRLCallStatus& s) { s.lossRateUp = 30; }, 70},
        {"jitter 4", [](VRLCallStatus& s) { s.jitterCount = 4; }, 80},
        {"jitter 20", [](VRLCallStatus& s) { s.jitterCount = 20; }, 50},
        {"rtt 100", [](VRLCallStatus& s) { s.rtt = 100; }, 100},
        {"rtt 300", [](VRLCallStatus& s) { s.rtt = 300; }, 85},
        {"rtt 1000", [](VRLCallStatus& s) { s.rtt = 1000; }, 50},
        {"rtt 5000", [](VRLCallStatus& s) { s.rtt = 5000; }, 50},
        {"down 30", [](VRLCallStatus& s) { s.bandwidthDown = 30; }, 8},
        {"down 400", [](VRLCallStatus& s) { s.bandwidthDown = 400; }, 66},
        {"down 401", [](VRLCallStatus& s) { s.bandwidthDown = 401; }, 66},
        {"down 700", [](VRLCallStatus& s) { s.bandwidthDown = 700; }, 70},
        {"down 801", [](VRLCallStatus& s) { s.bandwidthDown = 801; }, 80},
        {"up 240 sending", [](VRLCallStatus& s) { s.trafficOut = 4, s.bandwidthUp = 240; }, 80},
        {"up 241 sending", [](VRLCallStatus& s) { s.trafficOut = 4, s.bandwidthUp = 241; }, 80},
        {"up 30 sending", [](VRLCallStatus& s) { s.trafficOut = 4, s.bandwidthUp = 30; }, 16},
        {"up 500 sending", [](VRLCallStatus& s) { s.trafficOut = 4, s.bandwidthUp = 500; }, 100},
        {"up 30 not sending", [](VRLCallStatus& s) { s.trafficOut = 3, s.bandwidthUp = 30; }, 100},
        {"jitter buffer loss 10", [](VRLCallStatus& s) { s.jitterBufferLossRate = 10; }, 80},
        {"nothing received 3 s", [](VRLCallStatus& s) { s.networkState = -2; }, 0},
        {"nothing received warning", [](VRLCallStatus& s) { s.networkState = -1; }, 40},
        {"live delay 20", [](VRLCallStatus& s) { s.liveDelayTime = 20; }, 100},
        {"live delay 100", [](VRLCallStatus& s) { s.liveDelayTime = 100; }, 50},
        {"live delay 160", [](VRLCallStatus& s) { s.liveDelayTime = 160; }, 20},
        {"live delay 400", [](VRLCallStatus& s) { s.liveDelayTime = 400; }, 20},
        {"uplink estimate 12500 ms old",
         [now](VRLCallStatus& s) { s.bandwidthUp = -1, s.trafficOut = 10, s.lastUplinkEstimateTime = now - 12500; }, 1},
        {"uplink estimate 12600 ms old",
         [now](VRLCallStatus& s) { s.bandwidthUp = -1, s.trafficOut = 10, s.lastUplinkEstimateTime = now - 12600; }, 1},
        {"uplink estimate 3500 ms old",
         [now](VRLCallStatus& s) { s.bandwidthUp = -1, s.trafficOut = 10, s.lastUplinkEstimateTime = now - 3500; }, 90},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VRLCallStatus s = perfect();
        c.change(s);
        EXPECT_EQ(s.calculateNetworkQuality(), c.expected);
        // The score is both returned and stored, and getNetworkQuality relies on the stored value.
        EXPECT_EQ(s.networkQuality, c.expected);
    }
}

// The uplink estimate's age is monotonic time: the wall clock set back or
// forward meanwhile (a resume recalibrates it) neither hides an old estimate
// nor ages a fresh one.
TEST(VRLCallStatus, UplinkEstimateAgeIgnoresWallClockSteps) {
    vrl::ScopedManualClock clock;
    Reachable reachable(true);
    constexpr int64_t kHourMs = 3600 * 1000;
    // The offset is global, so each case puts it back before the next one runs. The check in
    // between is an EXPECT, which does not leave the loop early.
    const int64_t savedDelta = gDeltaOfSteadyAndWallTime().load();
    // The expected scores equal those of the same ages in the table above. Measured by wall time,
    // the 3500 ms estimate would look 3603500 ms old after the forward step, and the 12600 ms one
    // would seem to lie in the future after the backward step.
    const struct {
        const char* name;
        int64_t ageMs;
        int64_t wallStepMs;
        int expected;
    } cases[] = {
        {"fresh, wall set forward", 3500, kHourMs, 90},
        {"fresh, wall set back", 3500, -kHourMs, 90},
        {"old, wall set back", 12600, -kHourMs, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VRLCallStatus s = perfect();
        s.bandwidthUp = -1;
        s.trafficOut = 10;
        // Taken from the steady clock before the offset moves, so the wall step falls between the
        // estimate and the scoring.
        s.lastUplinkEstimateTime = vrl::KitClock::steadyMs() - c.ageMs;
        // Wall time is steady time minus the offset.
        gDeltaOfSteadyAndWallTime() = savedDelta - c.wallStepMs;
        EXPECT_EQ(s.calculateNetworkQuality(), c.expected);
        gDeltaOfSteadyAndWallTime() = savedDelta;
    }
}

TEST(VRLCallStatus, UnreachableScoresZero) {
    {
        // The hook would answer yes, so the 0 must come from networkState. That state settles the
        // score before reachability is asked and before a log line is written.
        Reachable reachable(true);
        vrltest::LogCapture log;
        VRLCallStatus s = perfect();
        s.networkState = 0;
        EXPECT_EQ(s.calculateNetworkQuality(), 0);
        EXPECT_EQ(reachable.asked, 0);
        EXPECT_FALSE(log.contains("net quality"));
    }
    {
        // Here the status itself is perfect, and the 0 comes from the answer of the hook alone.
        Reachable reachable(false);
        VRLCallStatus s = perfect();
        EXPECT_EQ(s.calculateNetworkQuality(), 0);
        EXPECT_EQ(reachable.asked, 1);
    }
    {
        // Computed once on first ask, then the stored value.
        Reachable reachable(true);
        VRLCallStatus s = perfect();
        // -1 stands for not yet computed. The count of 1 at the end shows that the second call did
        // not run the calculation again.
        EXPECT_EQ(s.networkQuality, -1);
        EXPECT_EQ(s.getNetworkQuality(), 100);
        EXPECT_EQ(s.getNetworkQuality(), 100);
        EXPECT_EQ(reachable.asked, 1);
    }
}

// The score's log line is sampled (the better the score, the rarer) from the
// kit's seedable random source: a run with the same seed logs the same lines.
TEST(VRLCallStatus, SampledQualityLinesRepeatUnderOneSeed) {
    // A fixed answer keeps the scores independent of the network of the machine running the test.
    Reachable reachable(true);
    constexpr uint32_t kSeed = 4242;
    constexpr int kRounds = 300;
    // Scores of every sampling band: 100, 85, 75 and 50.
    const std::function<void(VRLCallStatus&)> bands[] = {
        [](VRLCallStatus&) {},
        [](VRLCallStatus& s) { s.rtt = 300; },
        [](VRLCallStatus& s) { s.lossRateUp = 25; },
        [](VRLCallStatus& s) { s.jitterCount = 20; },
    };
    // Seeding comes first in each run, because the draws that decide which lines are logged must
    // start from the same state. The result is the list of rounds that logged, so two runs must
    // agree on which rounds they were and not just on how many.
    auto run = [&] {
        vrl::Random::seed(kSeed);
        vrltest::LogCapture log;
        std::vector<int> logged;
        for (int round = 0; round < kRounds; ++round) {
            VRLCallStatus s = perfect();
            bands[round % 4](s);
            // The capture collects lines over the whole run, so a round counts as logged when the
            // total grows during its calculation.
            const size_t before = log.count("net quality");
            s.calculateNetworkQuality();
            if (log.count("net quality") > before) logged.push_back(round);
        }
        return logged;
    };
    const std::vector<int> first = run();
    EXPECT_EQ(run(), first);
    // Sampled: the bad scores every time, not every good one.
    EXPECT_LT(first.size(), static_cast<size_t>(kRounds));
    // The four statuses take turns, which gives each 75 of the 300 rounds. The 75 rounds that
    // score 50 are enough to reach this bound.
    EXPECT_GE(first.size(), static_cast<size_t>(kRounds / 4));
}

// The example vectors of RFC 7396's appendix.
TEST(VRLCallJson, MergePatchVectors) {
    struct Case {
        const char* target;
        const char* patch;
        const char* result;
    };
    // Null in a patch deletes a member, objects merge member by member, and arrays are replaced
    // whole. A target that is not an object is dropped first, so [1,2] becomes {"a":"b"}. A null
    // already in the target stays, as "e" shows, and a null inside a newly created branch is not
    // stored.
    const Case cases[] = {
        {R"({"a":"b"})", R"({"a":"c"})", R"({"a":"c"})"},
        {R"({"a":"b"})", R"({"b":"c"})", R"({"a":"b","b":"c"})"},
        {R"({"a":"b"})", R"({"a":null})", R"({})"},
        {R"({"a":"b","b":"c"})", R"({"a":null})", R"({"b":"c"})"},
        {R"({"a":["b"]})", R"({"a":"c"})", R"({"a":"c"})"},
        {R"({"a":"c"})", R"({"a":["b"]})", R"({"a":["b"]})"},
        {R"({"a":{"b":"c"}})", R"({"a":{"b":"d","c":null}})", R"({"a":{"b":"d"}})"},
        {R"({"a":[{"b":"c"}]})", R"({"a":[1]})", R"({"a":[1]})"},
        {R"(["a","b"])", R"(["c","d"])", R"(["c","d"])"},
        {R"({"a":"b"})", R"(["c"])", R"(["c"])"},
        {R"({"a":"foo"})", R"(null)", R"(null)"},
        {R"({"a":"foo"})", R"("bar")", R"("bar")"},
        {R"({"e":null})", R"({"a":1})", R"({"e":null,"a":1})"},
        {R"([1,2])", R"({"a":"b","c":null})", R"({"a":"b"})"},
        {R"({})", R"({"a":{"bb":{"ccc":null}}})", R"({"a":{"bb":{}}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.patch);
        json target = json::parse(c.target);
        VRLCallJson::mergePatch(target, json::parse(c.patch));
        // Comparing parsed values keeps member order and spacing out of the result.
        EXPECT_EQ(target, json::parse(c.result));
    }
}

TEST(VRLCallJson, RemainderLeavesTakenMembers) {
    json userInfo = {{"from", 42}, {"relays", {"a:1"}}};
    // "relays" and "from" differ from the values in userInfo, so merging them by mistake would
    // show: from would become 7 and the relay x:2.
    const json i = {{"relays", {"x:2"}}, {"from", 7}, {"pubkeys", {"k"}}, {"extra", {{"n", 1}}}};
    VRLCallJson::mergeRemainder(userInfo, i, {"relays", "from"});
    EXPECT_EQ(userInfo, (json{{"from", 42}, {"relays", {"a:1"}}, {"pubkeys", {"k"}}, {"extra", {{"n", 1}}}}));
    // When the listed names cover the whole input, nothing is left to merge and the target must
    // stay as it was.
    json untouched = {{"a", 1}};
    VRLCallJson::mergeRemainder(untouched, json{{"relays", json::array()}}, {"relays"});
    EXPECT_EQ(untouched, (json{{"a", 1}}));
}

TEST(VRLCallRelays, SplitAndMerge) {
    std::vector<std::string> addresses, keys;
    splitpub({{"a:1", ""}, {"b:2", ""}}, addresses, keys);
    EXPECT_EQ(addresses, (std::vector<std::string>{"a:1", "b:2"}));
    EXPECT_TRUE(keys.empty());
    // One key is enough to fill the key list to full length, with an empty string for a relay
    // without one, so that index n names the same relay in both lists. With no key at all the list
    // stays empty.
    splitpub({{"a:1", ""}, {"b:2", "k"}}, addresses, keys);
    EXPECT_EQ(keys, (std::vector<std::string>{"", "k"}));

    VRLCallRelayList pairs;
    // One key for two addresses returns false, yet the pairs are still built, with an empty key
    // for the second. An empty key list counts as a match and returns true. The same list is
    // passed again and ends with two entries, so mergepub replaces the contents and does not
    // append.
    EXPECT_FALSE(mergepub(pairs, {"a:1", "b:2"}, {"k"}));
    EXPECT_EQ(pairs, (VRLCallRelayList{{"a:1", "k"}, {"b:2", ""}}));
    EXPECT_TRUE(mergepub(pairs, {"a:1", "b:2"}, {}));
    EXPECT_EQ(pairs, (VRLCallRelayList{{"a:1", ""}, {"b:2", ""}}));
}

// Remote relay lists: unusable addresses go with a log line, local ones
// only while allowed, and at most 8 stay.
TEST(VRLCallRelays, RemoteListsKeepUsableAddresses) {
    struct Case {
        const char* address;
        bool keptStrict;
        bool keptLocal;
    };
    // Multicast, broadcast and unspecified addresses are dropped under both settings, as are port
    // 0, a missing port and a line break in the host. Loopback and link-local addresses depend on
    // the setting.
    const Case cases[] = {
        {"198.51.100.7:4000", true, true},     {"relay.example.net:4000", true, true},
        {"224.0.0.1:4000", false, false},      {"255.255.255.255:4000", false, false},
        {"0.0.0.0:4000", false, false},        {"127.0.0.1:4000", false, true},
        {"169.254.10.1:4000", false, true},    {"198.51.100.7:0", false, false},
        {"198.51.100.7", false, false},        {"bad\nhost:4000", false, false},
    };
    // The setting is static and outlives the test, so the value found here is put back at the end.
    const bool before = VRLSdwan::allowLocalRelays();
    for (const bool local : {false, true}) {
        VRLSdwan::setAllowLocalRelays(local);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.address) + (local ? " local" : " strict"));
            // A new capture for each case, so a line about an earlier address cannot satisfy the
            // checks below.
            vrltest::LogCapture log;
            VRLCallRelayList list{{c.address, "k"}};
            VRLCallRelays::keepUsable(list, 5, "invite");
            const bool kept = local ? c.keptLocal : c.keptStrict;
            EXPECT_EQ(list.size(), kept ? 1u : 0u);
            EXPECT_EQ(log.contains("from invite dropped"), !kept);
            // The address comes from the remote side; a raw line break in it would let it begin a
            // log line of its own.
            EXPECT_FALSE(log.contains("\n"));
        }
    }
    VRLSdwan::setAllowLocalRelays(false);
    VRLCallRelayList many;
    for (int i = 0; i < 11; ++i) many.emplace_back("198.51.100." + std::to_string(i + 1) + ":4000", "");
    vrltest::LogCapture log;
    VRLCallRelays::keepUsable(many, 5, "accept");
    ASSERT_EQ(many.size(), VRLCallRelays::kMaxRelays);
    EXPECT_EQ(many.front().first, "198.51.100.1:4000");
    EXPECT_EQ(many.back().first, "198.51.100.8:4000");
    EXPECT_TRUE(log.contains("accept named 11 relays, keeping the first 8"));
    VRLSdwan::setAllowLocalRelays(before);
}

TEST(VRLCallTypes, SubtypeOfVideoPreset) {
    // Presets 4 to 6 map like 1 to 3, and 7 shares the result of 6. Values on either side of 0 to
    // 7 give 0.
    const std::pair<int, int> cases[] = {{0, 2}, {1, 2}, {2, 3}, {3, 4}, {4, 2}, {5, 3}, {6, 4}, {7, 4}, {8, 0}, {-1, 0}};
    for (const auto& c : cases) EXPECT_EQ(callPresetByVideoPreset(c.first), c.second) << c.first;
}

}  // namespace

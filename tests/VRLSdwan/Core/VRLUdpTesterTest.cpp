/*
 * Checks the order in which relays are offered, first as a plain ranking of given round trip
 * times, then through a tester that probes relays over UDP. The ranking tests feed delays and a
 * seeded generator straight in. The tester runs against loopback ports or a test service whose
 * relays can be told to delay, stay silent or send a crafted answer. Progress is read from log
 * lines and kernel thread names, so changing those texts breaks the tests. Spacing and stop run on
 * a manual clock, measured delays on real time.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "VRLSdwan/Core/VRLUdpRelayRanking.h"
#include "VRLSdwan/Core/VRLUdpTester.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestService.h"
#include "tests/support/TestWait.h"

using Ranking = VRLUdpRelayRanking;

namespace {
// Threads of this process whose name starts with `prefix`.
int threadsNamed(const std::string& prefix) {
    int n = 0;
    DIR* dir = opendir("/proc/self/task");
    // An unreadable directory gives -1, so a check for 0 threads fails instead of passing with
    // nothing counted.
    if (!dir) return -1;
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        // rfind from position 0 matches at the start or not at all; the bool adds 1 or 0.
        n += name.rfind(prefix, 0) == 0;
    }
    closedir(dir);
    return n;
}
// Linux keeps 15 characters of a thread name; these 13 fit, so the prefix is found uncut.
constexpr const char* kTestSocketThread = "CorbixUdpTest";
}  // namespace

TEST(VRLUdpRelayRanking, LevelsAndBands) {
    // The expected values fit steps of 10 ms up to 100, of 50 ms below 1000 and of 100 ms from
    // there: 149 / 50 + 9 = 11, 150 / 50 + 9 = 12, 4999 / 100 + 20 = 69. Negative times get levels
    // far above these, which puts silent relays last.
    const std::pair<int, int> levels[] = {{-1, 999}, {-7, 998}, {0, 0},     {9, 0},      {100, 10},  {101, 11},
                                          {149, 11}, {150, 12}, {999, 28}, {1000, 30}, {4999, 69}, {5000, 70}};
    for (const auto& [t, l] : levels) EXPECT_EQ(Ranking::level(t), l) << t;
    // The pairs sit on both sides of each limit, and a limit belongs to the lower band: 80 is
    // still 1, 81 is 2. Above 3000 the band is 7.
    const std::pair<int, int> bands[] = {{0, 0},   {30, 0},   {31, 1},   {80, 1},    {81, 2},    {200, 2},  {201, 3},
                                         {500, 3}, {501, 4},  {1000, 4}, {1001, 5},  {2000, 5},  {2001, 6}, {3000, 6},
                                         {3001, 7}};
    for (const auto& [d, b] : bands) EXPECT_EQ(Ranking::band(d), b) << d;
}

// Many seeds: the ranking is random where the rules allow and fixed where
// they do not.
TEST(VRLUdpRelayRanking, FastestLeadSilentLastEveryRelayOnce) {
    struct Case {
        const char* name;
        std::vector<int> rtts;
        // An empty set here or in lastOnes means that the row makes no claim about those places.
        std::set<int> firstTwo;  // relay indexes, either order
        std::set<int> lastOnes;  // relay indexes at the end, any order
    };
    const Case cases[] = {
        {"worked example", {30, 400, 20, 40, -1, 25}, {2, 5}, {4}},
        {"seven answer, two silent", {400, -1, 60, 20, 120, 25, -1, 40, 30}, {3, 5}, {1, 6}},
        {"five relays", {50, 10, 300, 12, 90}, {1, 3}, {}},
        {"none answer", {-1, -1, -1, -1, -1, -1, -1}, {}, {}},
        {"one answers", {-1, -1, 70, -1}, {}, {}},
        {"from the future", {65000, 20, 21}, {1, 2}, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint32_t seed = 1; seed <= 300; ++seed) {
            std::mt19937 rng(seed);
            const Ranking::Result r = Ranking::rank(c.rtts, rng);
            // Asserted, because the subscripts and the slice below read the order unchecked.
            ASSERT_EQ(r.order.size(), c.rtts.size());
            // A set drops duplicates, so an equal size means that no relay came twice.
            EXPECT_EQ(std::set<int>(r.order.begin(), r.order.end()).size(), c.rtts.size());
            if (!c.firstTwo.empty()) {
                EXPECT_EQ((std::set<int>{r.order[0], r.order[1]}), c.firstTwo);
            }
            if (!c.lastOnes.empty()) {
                EXPECT_EQ(std::set<int>(r.order.end() - static_cast<long>(c.lastOnes.size()), r.order.end()), c.lastOnes);
            }
            // The row "one answers" is recognised by its four relays; another row of four would be
            // held to the same first place.
            if (c.rtts.size() == 4) {
                EXPECT_EQ(r.order[0], 2);  // the only relay that answered
            }
        }
    }
}

// The head spreads calls: over many tests, more than the two fastest relays
// reach the first five places.
TEST(VRLUdpRelayRanking, HeadMixesFavouredAndBandedRelays) {
    const std::vector<int> rtts = {20, 25, 30, 40, 60, 90, 150, 300, 700};
    std::set<int> seenInHead;
    for (uint32_t seed = 1; seed <= 200; ++seed) {
        std::mt19937 rng(seed);
        const auto r = Ranking::rank(rtts, rng);
        seenInHead.insert(r.order.begin(), r.order.begin() + 5);
    }
    // A fixed head would leave exactly 5 indexes in the set, so a sixth proves that the first five
    // places change with the seed.
    EXPECT_GT(seenInHead.size(), 5u);
}

TEST(VRLUdpTester, TestsStartAtMostEveryThreeSeconds) {
    vrl::ScopedManualClock clock;
    vrltest::LogCapture log;
    auto tester = std::make_shared<VRLUdpTester>();
    EXPECT_TRUE(tester->suggestedRelays().empty());
    // An empty list starts nothing and does not use up the spacing: the real list right after it
    // is tested at the same clock time.
    tester->testRelays({});
    EXPECT_EQ(log.count("added relay"), 0u);
    const VRLRelayList list = {{"127.0.0.1:9", "k1"}, {"127.0.0.1:10", ""}};
    tester->testRelays(list);
    // Index 0 is logged once per test, so this counts tests, not relays.
    EXPECT_EQ(log.count("to relay test idx 0"), 1u);
    // While the first test runs, the tested list is suggested, shuffled.
    VRLRelayList during = tester->suggestedRelays();
    std::sort(during.begin(), during.end());
    VRLRelayList sorted = list;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(during, sorted);
    // One millisecond short of the spacing is refused, the exact spacing is accepted. The refused
    // call does not restart the wait.
    vrl::KitClock::advanceMsForTesting(VRLUdpTester::kMinTestSpacingMs - 1);
    tester->testRelays(list);
    EXPECT_EQ(log.count("to relay test idx 0"), 1u);
    vrl::KitClock::advanceMsForTesting(1);
    tester->testRelays(list);
    EXPECT_EQ(log.count("to relay test idx 0"), 2u);

    // A list of 70 is tested as 64.
    VRLRelayList many;
    for (int i = 0; i < 70; ++i) many.emplace_back("127.0.0.1:" + std::to_string(20000 + i), "");
    vrl::KitClock::advanceMsForTesting(VRLUdpTester::kMinTestSpacingMs);
    log.clear();
    tester->testRelays(many);
    EXPECT_EQ(log.count("to relay test idx"), 64u);
}

TEST(VRLUdpTester, StopEndsTheRunningTestAndStartsNoMore) {
    vrl::ScopedManualClock clock;
    vrltest::LogCapture log;
    auto tester = std::make_shared<VRLUdpTester>();
    const VRLRelayList list = {{"127.0.0.1:9", "k1"}};
    tester->testRelays(list);
    // A thread takes its name once it runs.
    EXPECT_TRUE(vrl::test::waitUntil([] { return threadsNamed(kTestSocketThread) >= 1; }));
    // The running test waits for answers for seconds; the owner's close
    // must not leave its socket thread behind.
    tester->stop();
    // Read without waiting: stop() may return only when the socket thread has gone.
    EXPECT_EQ(threadsNamed(kTestSocketThread), 0);
    // With the spacing passed, what refuses the next test is the stop alone.
    vrl::KitClock::advanceMsForTesting(VRLUdpTester::kMinTestSpacingMs);
    log.clear();
    tester->testRelays(list);
    EXPECT_EQ(log.count("added relay"), 0u);
    EXPECT_EQ(threadsNamed(kTestSocketThread), 0);
    EXPECT_EQ(tester->suggestedRelays(), list) << "the last answer stays readable";
}

TEST(VRLUdpTester, RanksLoopbackRelaysByTheirDelays) {
    vrltest::TestService service(vrltest::TestCertificates::shared().serverCert(),
                                 vrltest::TestCertificates::shared().serverKey());
    ASSERT_TRUE(service.ok()) << service.error();
    const int delays[] = {400, 0, 200, 20, 300, 25, 0, 150, 100};  // 0: silent
    const auto relays = service.relayAdd(9, false);
    ASSERT_EQ(relays.size(), 9u);
    VRLRelayList list;
    std::string fast1, fast2;
    std::set<std::string> silent;
    for (size_t i = 0; i < relays.size(); ++i) {
        const std::string address = "127.0.0.1:" + std::to_string(relays[i]["port"].get<int>());
        // Each key carries its index, so the loop at the end can tell whether a key stayed with
        // its address through the reordering.
        list.emplace_back(address, "key" + std::to_string(i));
        if (delays[i] == 0) {
            service.relayCommand(relays[i]["id"], {{"cmd", "config"}, {"silent", true}});
            silent.insert(address);
        } else {
            service.relayCommand(relays[i]["id"], {{"cmd", "config"}, {"echo_delay_ms", delays[i]}});
        }
        if (delays[i] == 20) fast1 = address;
        if (delays[i] == 25) fast2 = address;
    }
    vrltest::LogCapture log;
    auto tester = std::make_shared<VRLUdpTester>();
    tester->testRelays(list);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // This log line marks the finished ranking; before it, suggestedRelays() gives the shuffled
    // list.
    while (!log.contains("adjusted orderList") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(log.contains("adjusted orderList"));
    const VRLRelayList suggested = tester->suggestedRelays();
    ASSERT_EQ(suggested.size(), 9u);
    EXPECT_EQ((std::set<std::string>{suggested[0].first, suggested[1].first}), (std::set<std::string>{fast1, fast2}));
    EXPECT_EQ((std::set<std::string>{suggested[7].first, suggested[8].first}), silent);
    for (const auto& s : suggested) {
        auto it = std::find_if(list.begin(), list.end(), [&](const VRLRelayPair& p) { return p.first == s.first; });
        ASSERT_NE(it, list.end());
        EXPECT_EQ(s.second, it->second);
    }
    // The times stand in the order of the tested list, not of the ranking, so index i matches
    // delays[i].
    const std::vector<int> rtts = tester->currentResult()->rttsSnapshot();
    for (size_t i = 0; i < rtts.size(); ++i) {
        if (delays[i] == 0) {
            EXPECT_EQ(rtts[i], -1);
        } else {
            // Two milliseconds of slack below the set delay; there is no upper limit, as a busy
            // machine can add time.
            EXPECT_GE(rtts[i], delays[i] - 2) << i;
        }
    }
}

TEST(VRLUdpTester, AnAnswerOnAnotherRelaysChannelIsDropped) {
    vrltest::TestService service(vrltest::TestCertificates::shared().serverCert(),
                                 vrltest::TestCertificates::shared().serverKey());
    ASSERT_TRUE(service.ok()) << service.error();
    const auto relays = service.relayAdd(2, false);
    const int silent = relays[0]["id"].get<int>();
    const int forger = relays[1]["id"].get<int>();
    service.relayCommand(silent, {{"cmd", "config"}, {"silent", true}});
    VRLRelayList list;
    // Keeping the service's order gives the silent relay index 0, the tid used in the crafted
    // answer.
    for (const auto& r : relays) list.emplace_back("127.0.0.1:" + std::to_string(r["port"].get<int>()), "");
    vrltest::LogCapture log;
    auto tester = std::make_shared<VRLUdpTester>();
    tester->testRelays(list);
    // The forger answers its own probe and, from its own port, one for the
    // silent relay's tid.
    nlohmann::json probe;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polled in short steps, because the crafted answer has to arrive while the test is still
    // waiting for answers.
    while (probe.is_null() && std::chrono::steady_clock::now() < deadline) {
        for (const auto& r : service.relayReceived(forger)) {
            if (r.value("type", -1) == 0) probe = r;
        }
        if (probe.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(probe.is_null());
    // The sequence and send time are copied from a real probe, so that the channel is what is
    // wrong with this answer.
    service.relayCommand(forger, {{"cmd", "inject"}, {"type", 0}, {"tid", 0}, {"tseq", probe["tseq"]},
                                  {"sentTime", probe["sentTime"]}, {"addr", probe["src"]}});
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!log.contains("adjusted orderList") && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(log.contains("adjusted orderList"));
    const std::vector<int> rtts = tester->currentResult()->rttsSnapshot();
    // Had the crafted answer counted, relay 0 would show a time of 0 or more. The second check
    // shows that the sender's answer to its own probe still counts.
    EXPECT_EQ(rtts.at(0), -1);
    EXPECT_GE(rtts.at(1), 0);
}

// The example program as two processes against the loopback test service:
// both log in through its REST API, one calls the other, the callee answers,
// both mute and send each other data and a whiteboard command, the caller
// hangs up and both log out.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/OXKit/kit/KitExampleHarness.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestProcess.h"
#include "tests/support/TestService.h"

namespace {

using kitexample::figuresOf;
using kitexample::holds;
using kitexample::inOrder;
using kitexample::kCallee;
using kitexample::kRunTime;
using kitexample::linesUntil;
using kitexample::relayList;
using kitexample::stepsOf;
using kitexample::waitForStep;
// As many keyed relays as the kit wants from the keyed list: with fewer it
// also asks the address-only list, whose answer replaces the keys.
constexpr int kKeyedRelays = 4;

// The run's figures, one row per figure and a column per process, for the
// demo script to show (never checked: timings depend on the machine).
void printFigures(const std::vector<std::string>& caller, const std::vector<std::string>& callee, long long wallMs) {
    const auto a = figuresOf(caller);
    const auto b = figuresOf(callee);
    const auto cell = [](const std::map<std::string, std::string>& f, const char* key) {
        const auto it = f.find(key);
        return it == f.end() || it->second == "-1" ? std::string("-") : it->second;
    };
    std::printf("KIT-CALL-TABLE %-24s %12s %12s\n", "", "A (caller)", "B (callee)");
    const std::pair<const char*, const char*> rows[] = {
        {"login (ms)", "login_ms"}, {"call set-up (ms)", "setup_ms"}, {"hang-up (ms)", "hangup_ms"}, {"CPU (ms)", "cpu_ms"}};
    for (const auto& [name, key] : rows) {
        std::printf("KIT-CALL-TABLE %-24s %12s %12s\n", name, cell(a, key).c_str(), cell(b, key).c_str());
    }
    std::printf("KIT-CALL-TABLE %-24s %12lld\n", "run from A's start (ms)", wallMs);
    // Across the two processes, on the monotonic clock they share: from A's
    // invitation until both are in the call, and from A's hang-up until B
    // learns that the call ended.
    const auto at = [](const std::map<std::string, std::string>& f, const char* key) {
        const auto it = f.find(key);
        return it == f.end() ? -1LL : std::atoll(it->second.c_str());
    };
    const long long invite = at(a, "invite_at"), hangup = at(a, "hangup_at");
    const long long inA = at(a, "incall_at"), inB = at(b, "incall_at"), endB = at(b, "ended_at");
    const long long setupBoth = invite >= 0 && inA >= 0 && inB >= 0 ? std::max(inA, inB) - invite : -1;
    const long long endToCallee = hangup >= 0 && endB >= 0 ? endB - hangup : -1;
    std::printf("KIT-CALL-TABLE %-24s %12lld\n", "both in call (ms)", setupBoth);
    std::printf("KIT-CALL-TABLE %-24s %12lld\n", "end reaches B (ms)", endToCallee);
    std::printf("KIT-CALL-RUN setup_both_ms=%lld end_to_callee_ms=%lld caller_setup_ms=%s caller_hangup_ms=%s\n",
                setupBoth, endToCallee, cell(a, "setup_ms").c_str(), cell(a, "hangup_ms").c_str());
}

}  // namespace

TEST(KitExample, TwoProcessesCallEachOtherThroughTheLoopbackService) {
    const auto& certs = vrltest::TestCertificates::shared();
    vrltest::TestService service(certs.serverCert(), certs.serverKey());
    ASSERT_TRUE(service.ok()) << service.error();
    ASSERT_TRUE(service.restConfig({{"apps", {{"A1", "app-secret-1"}}}}));
    ASSERT_TRUE(service.command({{"role", "accounts"}, {"cmd", "config"}, {"enabled", true},
                                 {"users", {{"alice", 1001}, {"bob", kCallee}}}})
                    .value("ok", false));
    const auto relays = relayList(service.relayAdd(kKeyedRelays, true));
    ASSERT_TRUE(kitexample::answerRelayLists(service, relays));

    const std::string env = "127.0.0.1:" + std::to_string(service.restPort());
    // Fresh data directories: both users log in for the very first time, so
    // the caller places its call before its relay list has arrived.
    vrltest::TestDataDir dirA, dirB;
    const auto args = [&](const std::string& account, const std::string& dir) {
        return std::vector<std::string>{VRL_KIT_EXAMPLE, "--env", env, "--ca", certs.caCert(), "--local-relays",
                                        "--data-dir", dir, "--account", account};
    };
    auto calleeArgs = args("bob", dirB.path());
    calleeArgs.push_back("--answer");
    vrltest::ChildProcess callee(calleeArgs);
    EXPECT_EQ(waitForStep(callee, "logged in as"), " " + std::to_string(kCallee));
    const auto start = std::chrono::steady_clock::now();
    auto callerArgs = args("alice", dirA.path());
    callerArgs.insert(callerArgs.end(), {"--call", std::to_string(kCallee)});
    vrltest::ChildProcess caller(callerArgs);

    const auto callerLines = linesUntil(caller, "figures:");
    EXPECT_EQ(waitForStep(callee, "call from"), " 1001");
    const auto calleeLines = linesUntil(callee, "figures:");
    printFigures(callerLines, calleeLines,
                 std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    const struct {
        const std::vector<std::string>& lines;
        std::string other;
    } sides[] = {{callerLines, "1002"}, {calleeLines, "1001"}};
    for (const auto& side : sides) {
        EXPECT_TRUE(inOrder(side.lines, {"in call", "muted: yes", "call ended", "logged out", "figures: login_ms="}))
            << stepsOf(side.lines);
        // What the other side sent arrived here (the first copy is printed).
        EXPECT_TRUE(holds(side.lines, "data from " + side.other + ": hello from " + side.other)) << stepsOf(side.lines);
        EXPECT_TRUE(holds(side.lines, "whiteboard command from " + side.other + ": line")) << stepsOf(side.lines);
    }
    EXPECT_EQ(caller.waitOrStop(kRunTime), 0);
    EXPECT_EQ(callee.waitOrStop(kRunTime), 0);
}

// The example program as two processes against the loopback test service:
// both log in through its REST API, one calls the other, the callee answers,
// both mute and send each other data and a whiteboard command, the caller
// hangs up and both log out; the caller's call-data report reaches the
// service's real-time report receiver.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "VRLSdwan/Core/VRLRelayArchive.h"
#include "tests/OXKit/kit/KitExampleHarness.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestProcess.h"
#include "tests/support/TestService.h"
#include "tests/support/TestWait.h"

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
constexpr const char* kReportAddressPath = "/relaymgr/relay/rtrAddr";
constexpr const char* kKeyedUdpRelaysPath = "/relaymgr/relay/list/udprelaywithauth";
constexpr const char* kPlainUdpRelaysPath = "/relay/list/udprelay";
// The kit's log lines (in its log file: the console shows warnings and
// worse only) once it has a udp relay answer and the report address.
constexpr const char* kUdpRelaysAnswered = "get udp relay success";
constexpr const char* kReportAddressKnown = "get realtime report addr success";
// What the caller's held udp relay list waits for.
constexpr const char* kReportAddressHold = "caller knows the report address";
// The real-time report's type of the call-data report.
constexpr int kCallDataReport = 2;
// How long the receiver may still be reading datagrams sent before the
// caller exited.
constexpr auto kReportWait = std::chrono::seconds(5);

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

// Whether the log file `path` comes to hold `text` within `within`. The
// file grows while it is read, so each look reads only what was added
// (with the end of the earlier part, for a line cut between two looks).
bool logFileComesToHold(const std::string& path, const std::string& text, std::chrono::milliseconds within) {
    std::string tail;
    std::streamoff offset = 0;
    return vrl::test::waitUntil(
        [&] {
            std::ifstream in(path, std::ios::binary);
            if (!in || !in.seekg(offset)) return false;
            const std::string added((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            offset += static_cast<std::streamoff>(added.size());
            tail = tail.substr(tail.size() > text.size() ? tail.size() - text.size() : 0) + added;
            return tail.find(text) != std::string::npos;
        },
        within);
}

// The example's log file in its data directory: named after the program.
std::string exampleLogFile(const vrltest::TestDataDir& dir) {
    const std::string program = VRL_KIT_EXAMPLE;
    return dir.file(program.substr(program.rfind('/') + 1) + ".log");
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
    // The service's real-time report receiver is the report server both
    // processes learn at login.
    ASSERT_GT(service.realtimePort(), 0);
    ASSERT_TRUE(service.restDefault(kReportAddressPath,
                                    {{"response", {"127.0.0.1:" + std::to_string(service.realtimePort())}}}));

    const std::string env = "127.0.0.1:" + std::to_string(service.restPort());
    // The caller logs in for the very first time (a fresh data directory),
    // so it places its call before its relay list has arrived; the callee's
    // directory holds the service's relays already, so its signal channel
    // is up before the caller starts.
    vrltest::TestDataDir dirA, dirB;
    {
        VRLRelayList stored;
        for (const auto& r : relays) stored.emplace_back(r["address"].get<std::string>(), r["pubkey"].get<std::string>());
        VRLRelayArchive archive;
        archive.setAppDataPathPre(dirB.path());
        archive.archiveUdpRelays(stored);
        archive.archiveSessionRelays(stored);
    }
    const auto runWait = std::chrono::duration_cast<std::chrono::milliseconds>(kRunTime);
    const auto args = [&](const std::string& account, const std::string& dir) {
        return std::vector<std::string>{VRL_KIT_EXAMPLE, "--env", env, "--ca", certs.caCert(), "--local-relays",
                                        "--data-dir", dir, "--account", account};
    };
    auto calleeArgs = args("bob", dirB.path());
    calleeArgs.push_back("--answer");
    vrltest::ChildProcess callee(calleeArgs);
    EXPECT_EQ(waitForStep(callee, "logged in as"), " " + std::to_string(kCallee));
    // The call-data report leaves only if the caller knows the report
    // address when the answer connects the call, and the address is asked
    // beside the relay lists at login, in no order with the call. The
    // caller's invitation waits for its udp relay list, so that list is held
    // until the caller has logged that it knows the address: of the
    // caller's (at most two) keyed udp list requests at login one is held
    // and the other answered empty, as is the address-only list an empty
    // keyed one makes it ask. Never both held: the held one keeps one of its
    // request threads busy, and the address request must find another. The
    // callee's one udp list request at login (its list is stored) is
    // answered first, so these one-shot answers are the caller's.
    EXPECT_TRUE(logFileComesToHold(exampleLogFile(dirB), kUdpRelaysAnswered, runWait));
    ASSERT_TRUE(service.restScript(kKeyedUdpRelaysPath, {{{"response", relays}, {"hold", kReportAddressHold}},
                                                         {{"response", nlohmann::json::array()}}}));
    ASSERT_TRUE(service.restScript(kPlainUdpRelaysPath, {{{"response", nlohmann::json::array()}}}));
    const auto start = std::chrono::steady_clock::now();
    auto callerArgs = args("alice", dirA.path());
    callerArgs.insert(callerArgs.end(), {"--call", std::to_string(kCallee)});
    vrltest::ChildProcess caller(callerArgs);

    EXPECT_TRUE(logFileComesToHold(exampleLogFile(dirA), kReportAddressKnown, runWait));
    ASSERT_TRUE(service.restRelease(kReportAddressHold));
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

    // The caller's call-data report: its call joined, sent when the answer
    // connected it. The receiver checks the datagram's form (prefix, raw
    // deflate, compact sorted JSON, the body's keys and types).
    // Read until it is in (other reports may come first), within a bound.
    const auto hasCallData = [](const nlohmann::json& reports) {
        return std::any_of(reports.begin(), reports.end(),
                           [](const nlohmann::json& r) { return r["doc"].value("type", 0) == kCallDataReport; });
    };
    nlohmann::json reports = nlohmann::json::array();
    const auto reportDeadline = std::chrono::steady_clock::now() + kReportWait;
    while (!hasCallData(reports) && std::chrono::steady_clock::now() < reportDeadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(reportDeadline - std::chrono::steady_clock::now());
        reports = service.realtimeReports(reports.size() + 1, static_cast<int>(left.count()));
    }
    std::vector<nlohmann::json> callData;
    for (const auto& r : reports) {
        EXPECT_EQ(r["errors"], nlohmann::json::array()) << r.dump(2);
        if (r["doc"].value("type", 0) == kCallDataReport) callData.push_back(r["doc"]);
    }
    ASSERT_EQ(callData.size(), 1u) << stepsOf(callerLines);
    const nlohmann::json& body = callData[0]["body"];
    std::vector<std::string> keys;
    for (const auto& item : body.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"c", "r", "s", "t", "u", "uu"}));
    EXPECT_EQ(body["u"], "1001");
    EXPECT_EQ(body["r"], true);
    EXPECT_GE(body["c"].get<int64_t>(), 0);
    EXPECT_GT(body["s"].get<int64_t>(), 0);
    EXPECT_FALSE(body["uu"].get<std::string>().empty());
    EXPECT_EQ(body["t"], callData[0]["ts"]);
}

// The example program as two processes against the loopback test service:
// both log in through its REST API, one calls the other, the callee answers,
// the caller hangs up and both log out.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "VRLSdwan/Core/VRLRelayArchive.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestProcess.h"
#include "tests/support/TestService.h"

namespace {

constexpr long long kCallee = 1002;
constexpr auto kRunTime = std::chrono::seconds(60);

nlohmann::json relayList(const nlohmann::json& relays) {
    auto list = nlohmann::json::array();
    for (const auto& r : relays) {
        list.push_back({{"address", "127.0.0.1:" + std::to_string(r["port"].get<int>())}, {"pubkey", r["pub"]}});
    }
    return list;
}

// Reads the child's output until a line holds `step` (the kit's console log
// shares the stream, and its colour codes may lead a line); the rest of it.
std::string waitForStep(vrltest::ChildProcess& child, const std::string& step) {
    const auto deadline = std::chrono::steady_clock::now() + kRunTime;
    std::string line;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!child.readLine(line, left)) break;
        const size_t at = line.find(step);
        if (at != std::string::npos) return line.substr(at + step.size());
    }
    ADD_FAILURE() << "no \"" << step << "\" from child " << child.pid();
    return std::string();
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
    const auto relays = relayList(service.relayAdd(2, true));
    ASSERT_TRUE(service.restDefault("/relaymgr/relay/list/sessionrelaywithauth", {{"response", relays}}));
    ASSERT_TRUE(service.restDefault("/relaymgr/relay/list/udprelaywithauth", {{"response", relays}}));
    auto plain = nlohmann::json::array();
    for (const auto& r : relays) plain.push_back(r["address"]);
    ASSERT_TRUE(service.restDefault("/relay/list/udprelay", {{"response", plain}}));
    ASSERT_TRUE(service.restDefault("/relay/list/sessionrelay", {{"response", plain}}));

    const std::string env = "127.0.0.1:" + std::to_string(service.restPort());
    vrltest::TestDataDir dirA, dirB;
    // Both users ran the application before: their data directories hold
    // the relays the service gave them then, so a call can be placed as soon
    // as they are logged in.
    VRLRelayList stored;
    for (const auto& r : relays) stored.emplace_back(r["address"].get<std::string>(), r["pubkey"].get<std::string>());
    for (const auto* dir : {&dirA, &dirB}) {
        VRLRelayArchive archive;
        archive.setAppDataPathPre(dir->path());
        archive.archiveUdpRelays(stored);
        archive.archiveSessionRelays(stored);
    }
    const auto args = [&](const std::string& account, const std::string& dir) {
        return std::vector<std::string>{VRL_KIT_EXAMPLE, "--env", env, "--ca", certs.caCert(), "--local-relays",
                                        "--data-dir", dir, "--account", account};
    };
    auto calleeArgs = args("bob", dirB.path());
    calleeArgs.push_back("--answer");
    vrltest::ChildProcess callee(calleeArgs);
    EXPECT_EQ(waitForStep(callee, "logged in as"), " " + std::to_string(kCallee));
    auto callerArgs = args("alice", dirA.path());
    callerArgs.insert(callerArgs.end(), {"--call", std::to_string(kCallee)});
    vrltest::ChildProcess caller(callerArgs);

    for (const char* step : {"in call", "call ended", "logged out"}) waitForStep(caller, step);
    EXPECT_EQ(waitForStep(callee, "call from"), " 1001");
    for (const char* step : {"in call", "call ended", "logged out"}) waitForStep(callee, step);
    EXPECT_EQ(caller.waitOrStop(kRunTime), 0);
    EXPECT_EQ(callee.waitOrStop(kRunTime), 0);
}

// The screen-share participant against the loopback test service: ready
// logs its user in by uid and waits for signalling; another process's user
// calling it is refused until the application allows that user, and then
// answered as a video call.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "OXKit/ScreenRecorder/ScreenRecorder.h"
#include "VRLKit/Call/VRLCallManager.h"
#include "VRLSdwan/Core/VRLRelayArchive.h"
#include "VRLSdwan/Core/VRLSdwan.h"
#include "VRLSdwan/Http/corbalith/VRLHttpSettings.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestProcess.h"
#include "tests/support/TestService.h"
#include "tests/support/TestWait.h"
#include "tests/support/TestXServer.h"

namespace {

constexpr long long kCaller = 1001;
constexpr long long kShareUid = 777;
constexpr auto kRunTime = std::chrono::seconds(60);

nlohmann::json relayList(const nlohmann::json& relays) {
    auto list = nlohmann::json::array();
    for (const auto& r : relays) {
        list.push_back({{"address", "127.0.0.1:" + std::to_string(r["port"].get<int>())}, {"pubkey", r["pub"]}});
    }
    return list;
}

// Reads the child's lines until one holds `step`; false at its end.
bool sawStep(vrltest::ChildProcess& child, const std::string& step) {
    const auto deadline = std::chrono::steady_clock::now() + kRunTime;
    std::string line;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!child.readLine(line, left)) return false;
        if (line.find(step) != std::string::npos) return true;
    }
    return false;
}

TEST(ScreenShareInvite, StrangerIsRefusedAndAnAllowedInviterIsAnswered) {
    vrltest::TestXServer x(1280, 720);
    if (!x.started()) GTEST_SKIP() << "Xvfb is not available";
    VRLDispatch::sharedInst().init(-1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    const auto& certs = vrltest::TestCertificates::shared();
    vrltest::TestService service(certs.serverCert(), certs.serverKey());
    ASSERT_TRUE(service.ok()) << service.error();
    ASSERT_TRUE(service.restConfig({{"apps", {{"A1", "app-secret-1"}}}}));
    ASSERT_TRUE(service.command({{"role", "accounts"}, {"cmd", "config"}, {"enabled", true},
                                 {"users", {{"alice", kCaller}, {std::to_string(kShareUid), kShareUid}}}})
                    .value("ok", false));
    const auto relays = relayList(service.relayAdd(2, true));
    ASSERT_TRUE(service.restDefault("/relaymgr/relay/list/sessionrelaywithauth", {{"response", relays}}));
    ASSERT_TRUE(service.restDefault("/relaymgr/relay/list/udprelaywithauth", {{"response", relays}}));
    auto plain = nlohmann::json::array();
    for (const auto& r : relays) plain.push_back(r["address"]);
    ASSERT_TRUE(service.restDefault("/relay/list/udprelay", {{"response", plain}}));
    ASSERT_TRUE(service.restDefault("/relay/list/sessionrelay", {{"response", plain}}));
    const std::string env = "127.0.0.1:" + std::to_string(service.restPort());

    vrltest::TestDataDir shareDir, callerDir;
    VRLRelayList stored;
    for (const auto& r : relays) stored.emplace_back(r["address"].get<std::string>(), r["pubkey"].get<std::string>());
    for (const auto* dir : {&shareDir, &callerDir}) {
        VRLRelayArchive archive;
        archive.setAppDataPathPre(dir->path());
        archive.archiveUdpRelays(stored);
        archive.archiveSessionRelays(stored);
    }
    const VRLHttpSettings savedHttp = VRLHttpSettings::current();
    vrltest::trustTestCa(certs);
    VRLSdwan::setAllowLocalRelays(true);

    vrltest::LogCapture logs;
    {
        const auto share = ScreenRecorderProtocol::init();
        ASSERT_TRUE(share->ready("", "A1", "app-secret-1", kShareUid, env, shareDir.path(), ""));
        ASSERT_TRUE(vrl::test::waitUntil([&] { return share->uid() == kShareUid; }, std::chrono::seconds(30)));

        const std::vector<std::string> callerArgs{VRL_KIT_EXAMPLE, "--env", env, "--ca", certs.caCert(),
                                                  "--local-relays", "--data-dir", callerDir.path(), "--account",
                                                  "alice", "--call", std::to_string(kShareUid)};
        {
            // Another process's user: nobody allowed it.
            vrltest::ChildProcess caller(callerArgs);
            EXPECT_FALSE(sawStep(caller, "in call"));
            EXPECT_NE(caller.waitOrStop(kRunTime), 0);
            EXPECT_TRUE(logs.contains("screen share refuses the invitation"));
            EXPECT_TRUE(logs.contains("from " + std::to_string(kCaller) + ": not an own login"));
        }
        // The refused call ended the share's call; each call needs a new ready.
        ASSERT_TRUE(share->ready("", "A1", "app-secret-1", kShareUid, env, shareDir.path(), ""));
        share->setAllowedInviters({kCaller});
        {
            vrltest::ChildProcess caller(callerArgs);
            EXPECT_TRUE(sawStep(caller, "in call"));
            EXPECT_TRUE(sawStep(caller, "call ended"));
            EXPECT_EQ(caller.waitOrStop(kRunTime), 0);
        }
    }
    VRLHttpSettings::set(savedHttp);
    vrltest::clearTestCa();
}

}  // namespace

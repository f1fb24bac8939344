// A process that ends while its facade is still held only by its own REST
// requests (a logged-in user makes registration fetch the relay list, and
// the reply is still on its way) must exit cleanly: the requests' worker
// threads may not be in the middle of TLS work while the process's exit-time
// clean-up runs. The reply is held back for several lengths of time, so
// exit meets the request waiting, reading and delivering.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "tests/VRLSdwan/Core/FacadeTestSupport.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestProcess.h"
#include "tests/support/TestService.h"

using facadetest::ScriptedFactory;
using Json = nlohmann::json;

namespace {

constexpr const char* kApp = "exit-app";
constexpr const char* kSessionKeyed = "/relaymgr/relay/list/sessionrelaywithauth";
constexpr const char* kDelayVariable = "VRL_EXIT_TEST_REPLY_DELAY_MS";
constexpr const char* kChildFilter = "--gtest_filter=VRLSdwanExitChild.DISABLED_FacadeHeldByItsRequestsAtExit";
constexpr int kRequestArrivalWaitMs = 10000;
constexpr long long kUid = 7401;

}  // namespace

// The child's service, never destroyed (see below). A global of external
// linkage keeps it reachable for the leak checker.
vrltest::TestService* gVRLSdwanExitChildService = nullptr;

// Child scenario (run only through the test below).
TEST(VRLSdwanExitChild, DISABLED_FacadeHeldByItsRequestsAtExit) {
    const char* delay = std::getenv(kDelayVariable);
    ASSERT_NE(delay, nullptr);
    // Never destroyed: the service must still answer after main returns. It
    // exits by itself when this process ends and its input closes.
    auto* service = gVRLSdwanExitChildService =
        new vrltest::TestService(vrltest::TestCertificates::shared().serverCert(),
                                 vrltest::TestCertificates::shared().serverKey());
    ASSERT_TRUE(service->ok()) << service->error();
    ASSERT_TRUE(service->restConfig({{"apps", {{kApp, ""}}}}));
    ASSERT_TRUE(service->restDefault(
        kSessionKeyed, {{"delay_ms", std::atoi(delay)},
                        {"response", Json::array({{{"address", "127.0.0.1:7001"}, {"pubkey", "02aa"}}})}}));
    vrltest::trustTestCa(vrltest::TestCertificates::shared());
    vrltest::TestDataDir dir;
    VRLOption option(kApp, "");
    option.env = "127.0.0.1:" + std::to_string(service->restPort());
    auto sdwan = VRLSdwan::createWithEnv(option, std::make_shared<ScriptedFactory>(kUid), dir.path());
    ASSERT_FALSE(service->restRequests(1, kRequestArrivalWaitMs).empty());
    // From here on only the request's completion (and the shared instance,
    // released at exit) holds the facade.
    sdwan.reset();
    std::printf("child leaves main\n");
    std::fflush(stdout);
}

TEST(VRLSdwanExit, AFacadeHeldByItsRequestsDoesNotCrashTheExit) {
    // Milliseconds the reply is held back: answered before the exit,
    // during it, and after it would have ended.
    const int delays[] = {0, 20, 100, 300, 1000};
    for (int round = 0; round < 2; ++round) {
        for (int delay : delays) {
            SCOPED_TRACE("reply delay " + std::to_string(delay) + " ms, round " + std::to_string(round));
            setenv(kDelayVariable, std::to_string(delay).c_str(), 1);
            std::string out;
            const int status =
                vrltest::runCommand({"/proc/self/exe", "--gtest_also_run_disabled_tests", kChildFilter}, &out);
            EXPECT_EQ(status, 0) << out;
            EXPECT_NE(out.find("child leaves main"), std::string::npos) << out;
        }
    }
    unsetenv(kDelayVariable);
}

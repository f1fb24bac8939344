// The loopback test service starts on a free port, answers its control
// commands and stops with its fixture.

#include <gtest/gtest.h>

#include "tests/support/TestCertificates.h"
#include "tests/support/TestService.h"

namespace {

TEST(TestServiceTest, StartsAnswersAndStops) {
    const auto& certs = vrltest::TestCertificates::shared();
    vrltest::TestService svc(certs.serverCert(), certs.serverKey());
    ASSERT_TRUE(svc.ok()) << svc.error();
    EXPECT_GT(svc.restPort(), 0);
    EXPECT_TRUE(svc.command({{"cmd", "ping"}}).value("ok", false));
    EXPECT_TRUE(svc.restConfig({{"apps", {{"A1", "s"}}}}));
    EXPECT_TRUE(svc.restScript("/relay/list/udprelay", nlohmann::json::array({{{"status", 404}}})));
    EXPECT_TRUE(svc.restRequests().empty());
    const auto bad = svc.command({{"role", "rest_api"}, {"cmd", "nonsense"}});
    EXPECT_FALSE(bad.value("ok", true));
}

}  // namespace

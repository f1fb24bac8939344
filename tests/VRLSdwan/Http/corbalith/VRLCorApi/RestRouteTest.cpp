// Where requests go, and the generic request form used directly.

#include "tests/VRLSdwan/Http/corbalith/VRLCorApi/RestApiFixture.h"
#include "VRLSdwan/Http/corbalith/HttpException.h"
#include "VRLSdwan/Http/corbalith/VRLRestRequest.h"

namespace vrltest {
namespace {

using nlohmann::json;

// The live server's production route ignores the environment's port; every
// other request takes host and port from the environment table.
TEST(VRLRestRouteTest, LiveServerProductionRouteUsesItsOwnPort) {
    const auto saved = VRLHttpSettings::current();
    auto s = saved;
    s.devHost = "dev.test.invalid";
    s.prodHost = "prod.test.invalid";
    s.kelvoDevHost = "kdev.test.invalid";
    s.liveServerPort = 443;
    VRLHttpSettings::set(s);
    struct Case {
        std::string env;
        bool live;
        std::string host;
        int port;
    };
    const std::vector<Case> cases = {
        {"dev", false, "dev.test.invalid", 1443},      {"dev", true, "dev.test.invalid", 1443},
        {"kelvodev", true, "kdev.test.invalid", 443},  {"prod", true, "prod.test.invalid", 443},
        {"api.test.invalid:8443", false, "api.test.invalid", 8443},
        {"api.test.invalid:8443", true, "api.test.invalid", 443},
    };
    for (const auto& c : cases) {
        const auto route = vrl::restRoute(c.env, c.live);
        EXPECT_EQ(route.first, c.host) << c.env << " " << c.live;
        EXPECT_EQ(route.second, c.port) << c.env << " " << c.live;
    }
    VRLHttpSettings::set(saved);
}

// execute() on the calling thread: a body makes the default request step
// POST; a failure goes to the failure step; either way one completion call.
TEST_F(RestApiTest, ExecuteFormPostsABodyAndCompletesOnce) {
    VRLOption option(kAppId, kSecret);
    option.env = "127.0.0.1:" + std::to_string(service_->restPort());
    const std::string body = R"({"appId":"A1","uid":42})";
    httplib::Headers headers;
    make_header_with_sign(headers, std::string(), body, account(), option);
    CompletionProbe probe;
    execute("/AccountMgr/app/loginout", "", body, headers, option, probe.fn(), "test", def_request_func,
            def_result_handle_func, def_exception_handler);
    ASSERT_EQ(probe.calls().size(), 1u);
    EXPECT_EQ(probe.first().status, 200);
    const auto req = onlyRequest();
    EXPECT_EQ(req.value("method", ""), "POST");
    EXPECT_EQ(req.value("errors", json::array()), json::array()) << req.dump(2);

    CompletionProbe failed;
    auto refusing = [](const std::string&, const std::string&, const std::string&, const httplib::Headers&,
                       const VRLOption&) -> std::string { throw HttpException(503); };
    execute("/x", "", "", headers, option, failed.fn(), "test", refusing, def_result_handle_func,
            def_exception_handler);
    ASSERT_EQ(failed.calls().size(), 1u);
    EXPECT_EQ(failed.first().code, 503);
    EXPECT_EQ(failed.first().status, 503);
}

}  // namespace
}  // namespace vrltest

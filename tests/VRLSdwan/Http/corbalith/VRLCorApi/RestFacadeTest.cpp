// The facade's own answers and its worker pools.

#include <set>

#include "tests/VRLSdwan/Http/corbalith/VRLCorApi/RestApiFixture.h"

namespace vrltest {
namespace {

using nlohmann::json;

TEST(VRLHttpApiTest, FakeOkAnswersAtOnceOnTheCallingThread) {
    VRLOption option("A1", "s");
    VRLHttpApi api(option);
    api.init();
    CompletionProbe probe;
    api.apiUpload3rdPartyPushToken(VRLAccount(1), "t", "topic", "kind", true, probe.fn());
    const auto calls = probe.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
    EXPECT_EQ(calls[0].status, 200);
    EXPECT_EQ(calls[0].code, 0);
    EXPECT_EQ(*calls[0].header, (json{{"status", 200}}));
    EXPECT_EQ(*calls[0].response, json::object());
    EXPECT_NO_THROW(VRLHttpApi::fakeOk(HttpCompletion()));
}

TEST(VRLHttpApiTest, RequestBeforeInitAnswersNotRegistered) {
    VRLOption option("A1", "s");
    VRLHttpApi api(option);
    CompletionProbe probe;
    api.apiGetUDPRelay(VRLAccount(1), probe.fn());
    const auto calls = probe.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
    EXPECT_EQ(calls[0].status, VRL_RESULT_NOT_REGISTERED);
    EXPECT_EQ(calls[0].code, VRL_RESULT_NOT_REGISTERED);
}

// Requests return before any network activity; two facades run on separate
// pools; completions of a slow and a fast request may come in either order.
// The slow answer is held until the fast one has come, so the order does not
// hang on how quickly a busy machine serves the second request.
TEST_F(RestApiTest, RequestsRunOnTheFacadesOwnPools) {
    ASSERT_TRUE(service_->restScript("/relay/list/udprelay", json::array({{{"hold", "slow"}}})));
    auto second = makeApi(kAppId, kSecret);
    CompletionProbe slow, fast;
    api_->apiGetUDPRelay(account(), slow.fn());
    EXPECT_TRUE(slow.calls().empty());
    service_->restRequests(1, 5000);
    second->apiGetSessionRelay(account(), fast.fn());
    ASSERT_TRUE(fast.waitCalls());
    EXPECT_TRUE(slow.calls().empty());  // the later request finished first
    ASSERT_TRUE(service_->restRelease("slow"));
    ASSERT_TRUE(slow.waitCalls());
    EXPECT_NE(slow.first().threadName, fast.first().threadName);
    EXPECT_EQ(slow.first().threadName.rfind("CorbixHttpPool_", 0), 0u);
    EXPECT_EQ(fast.first().threadName.rfind("CorbixHttpPool_", 0), 0u);
}

}  // namespace
}  // namespace vrltest

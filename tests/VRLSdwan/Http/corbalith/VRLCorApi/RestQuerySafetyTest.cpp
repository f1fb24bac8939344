// Query values from outside cannot change the request, and what is signed
// is what the service reads; secrets never reach the log in the clear.

#include "tests/VRLSdwan/Http/corbalith/VRLCorApi/RestApiFixture.h"
#include "VRLSdwan/Http/corbalith/VRLQueryString.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "tests/support/LogCapture.h"

namespace vrltest {
namespace {

using nlohmann::json;

TEST(VRLQueryStringTest, ValuesEncodeOnlyWhatCouldChangeTheRequest) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"A1", "A1"},
        {"127.0.0.1:7001", "127.0.0.1:7001"},
        {"room_7-x.y~z", "room_7-x.y~z"},
        {"a&b=c", "a%26b%3Dc"},
        {"x y+z#f%", "x%20y%2Bz%23f%25"},
        {"line\r\nHost: evil", "line%0D%0AHost:%20evil"},
        {"\xE4\xB8\xAD", "%E4%B8%AD"},
        {std::string("a\0b", 3), "a%00b"},
    };
    for (const auto& c : cases) EXPECT_EQ(vrl::encodeQueryValue(c.first), c.second) << c.first;
}

TEST(VRLQueryStringTest, ParamsAreSortedAndStrictlyEncoded) {
    const std::multimap<std::string, std::string> params = {
        {"uid", "42"}, {"tag", "b"}, {"appId", "A 1"}, {"tag", "a:1"}, {"did", "7"}};
    EXPECT_EQ(vrl::paramsToQuery(params), "appId=A%201&did=7&tag=b&tag=a%3A1&uid=42");
    EXPECT_EQ(vrl::encodeQueryParam("-_.!~*'()az09"), "-_.!~*'()az09");
    EXPECT_EQ(vrl::paramsToQuery({}), "");
}

// Hostile application id, room id and relay address: the service reads
// exactly one parameter with the hostile value and verifies the signature.
TEST_F(RestApiTest, HostileQueryValuesStayInsideTheirParameter) {
    const std::string appId = "A&x=1 #";
    const std::string roomId = "r 7&roomId=other";
    const std::string address = "1.2.3.4:5&address=6.6.6.6:6";
    ASSERT_TRUE(service_->restConfig({{"apps", {{appId, kSecret}}}}));
    auto api = makeApi(appId, kSecret);

    struct Case {
        const char* name;
        std::function<void(HttpCompletion)> call;
        std::vector<std::pair<std::string, std::string>> pairs;
    };
    const std::vector<Case> cases = {
        {"account", [&](HttpCompletion c) { api->apiloginDirect("7", vrl::KitClock::wallMs(), "bob", c); },
         {{"appId", appId}}},
        {"live-server POST", [&](HttpCompletion c) { api->updateLiveStatus(account(), c, roomId, "INLIVE"); },
         {{"appId", appId}}},
        {"live-server room GET", [&](HttpCompletion c) { api->endLiveRoom(account(), roomId, c); },
         {{"appId", appId}, {"roomId", roomId}}},
        {"live-service room", [&](HttpCompletion c) { api->CloseLiveRoom(account(), roomId, c); },
         {{"appId", appId}, {"roomId", roomId}}},
        {"live-service create", [&](HttpCompletion c) { api->CreateLiveRoom(account(), c); }, {{"appId", appId}}},
        {"relay keys", [&](HttpCompletion c) { api->apiGetUDPRelayPub(account(), {address, "9.9.9.9:9"}, c); },
         {{"address", address}, {"address", "9.9.9.9:9"}}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ASSERT_TRUE(service_->restClear());
        CompletionProbe probe;
        tc.call(probe.fn());
        ASSERT_TRUE(probe.waitCalls());
        EXPECT_EQ(probe.first().status, 200);
        const auto req = onlyRequest();
        EXPECT_TRUE(req.value("signature_ok", false));
        EXPECT_EQ(req.value("errors", json::array()), json::array()) << req.dump(2);
        json expected = json::array();
        for (const auto& p : tc.pairs) expected.push_back({p.first, p.second});
        EXPECT_EQ(req.value("query_pairs", json::array()), expected);
    }
}

TEST_F(RestApiTest, SecretsNeverReachTheLogInTheClear) {
    const std::string streamKey = "streamkey-secret";
    ASSERT_TRUE(service_->restScript(
        "/live_server/lives/pushUrl",
        json::array({{{"response", {{"url", "rtmp://push.invalid/live/" + streamKey + "?auth=k2"}}}}})));
    ASSERT_TRUE(service_->restScript("/live_server/lives/create",
                                     json::array({{{"response", {{"atoken", kToken}, {"roomId", "r1"}}}}})));
    ASSERT_TRUE(service_->restScript("/relay/list/udprelay", json::array({{{"http_status", 500}}})));
    LogCapture log;
    std::vector<std::unique_ptr<CompletionProbe>> probes;
    auto next = [&] {
        probes.push_back(std::make_unique<CompletionProbe>());
        return probes.back()->fn();
    };
    api_->getLiveRoomPushUrl(account(), "r7", next());
    api_->createLiveRoom(account(), next(), "t", "d", 1, 2, 1, false, false, false, false, 1, {}, "room-password",
                         false, false, {}, "");
    api_->postPushException(account(), next(), 1, "r7", "rtmp://push.invalid/live/" + streamKey, "LIVE_PUSH_BREAK", 1,
                            "m");
    // The push's credentials, and a key followed by '/'.
    const std::string withCredentials = "rtmp://pusher:push-password@push.invalid/live/" + streamKey + "/";
    api_->postPushException(account(), next(), 1, "r7", withCredentials, "LIVE_PUSH_START", 0, "");
    api_->apiLogoutForUid(account(), next());
    api_->apiRefreshTokenForUid(account(), next());
    api_->apiGetUDPRelay(account(), next());
    for (auto& p : probes) ASSERT_TRUE(p->waitCalls());

    size_t lines = 0;
    for (const auto& r : log.records()) {
        ++lines;
        EXPECT_EQ(r.text.find(streamKey), std::string::npos) << r.text;
        EXPECT_EQ(r.text.find(kToken), std::string::npos) << r.text;
        EXPECT_EQ(r.text.find("room-password"), std::string::npos) << r.text;
        EXPECT_EQ(r.text.find("push-password"), std::string::npos) << r.text;
        EXPECT_EQ(r.text.find(kSecret), std::string::npos) << r.text;
    }
    EXPECT_GT(lines, 0u);
    EXPECT_TRUE(log.contains("resp ret:"));
    EXPECT_TRUE(log.contains("http body:"));
}

}  // namespace
}  // namespace vrltest

namespace vrltest {
namespace {

// Outside text that is not UTF-8 cannot abort a request on the caller's
// thread: the bad bytes go out as U+FFFD. An application without a secret
// still signs, with the empty key.
TEST_F(RestApiTest, InvalidUtf8AndEmptySecretStillMakeSignedRequests) {
    ASSERT_TRUE(service_->restConfig({{"apps", {{"A2", ""}}}}));
    auto api = makeApi("A2", "");
    CompletionProbe probe;
    api->updateLiveStatus(account(), probe.fn(), std::string("r\xff\xfe", 3), "INLIVE");
    ASSERT_TRUE(probe.waitCalls());
    EXPECT_EQ(probe.first().status, 200);
    const auto req = onlyRequest();
    EXPECT_TRUE(req.value("signature_ok", false));
    EXPECT_EQ(req.value("errors", json::array()), json::array()) << req.dump(2);
    EXPECT_EQ(json::parse(req.value("body", "{}"))["roomId"], "r\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vrltest

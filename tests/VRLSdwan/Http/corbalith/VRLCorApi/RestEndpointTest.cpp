// Every endpoint of the REST API against the loopback test service: method,
// path, query, body and headers are what the protocol fixes, the service
// verifies each signature, token and timestamp, and the completion gets the
// reply.

#include <functional>

#include "RestApiFixture.h"
#include "VRLSdwan/Utils/KitClock.h"

namespace vrltest {
namespace {

using nlohmann::json;
using Call = std::function<void(VRLHttpApi&, const VRLAccount&, HttpCompletion)>;

// Marks bodies that hold values of the moment or the machine. Their text is not compared in the
// table; the next test looks at their members instead.
constexpr const char* kAnyBody = "*";

// Report bodies pass through unchanged; the service checks their form.
constexpr const char* kCallDataBody =
    R"([{"condition":{"uuid":"u-1"},"report_position":"start","report_time":1}])";
constexpr const char* kFrameDataBody =
    R"([{"audio":[{"log":"l","uid":"7"}],"report_time":1,"session_id":2,"uuid":"u-1"}])";

// One operation and the request it must produce. The call receives the facade, the account and the
// completion, so the same loop can drive operations with quite different parameters.
struct EndpointCase {
    const char* endpoint;  // the service's name for it
    Call call;
    const char* method;
    const char* path;
    std::string query;  // exactly as sent after "?" ("" means no "?")
    std::string body;   // exactly as sent, or kAnyBody
    // True when the token header must be sent, false when it must be missing; both are checked.
    bool atoken;
};

std::string nowText() { return std::to_string(vrl::KitClock::wallMs()); }

TEST_F(RestApiTest, EveryEndpointSendsWhatTheProtocolFixesAndVerifies) {
    // Read once and used both as the argument and inside the expected bodies, so the digits agree.
    // It has to be the present time because the service checks the timestamp.
    const std::string now = nowText();
    const uint64_t nowMs = std::stoull(now);
    const std::string appQuery = "appId=A1";
    const std::string roomQuery = "appId=A1&roomId=r7";
    // Bodies are compared as text, which works because nlohmann::json writes the members of an
    // object sorted by name; a new row must list them in that order. A body of "null" is the text
    // of an empty JSON value, sent by operations that carry their parameters in the query.
    const std::vector<EndpointCase> cases = {
        {"loginDirect", [&](VRLHttpApi& a, const VRLAccount&, HttpCompletion c) { a.apiloginDirect("7", nowMs, "bob", c); },
         "POST", "/AccountMgr/app/directLogin", appQuery,
         R"({"accountId":"bob","ctimestamp":)" + now + R"(,"rid":"7"})", false},
        {"loginWithUid",
         [&](VRLHttpApi& a, const VRLAccount&, HttpCompletion c) { a.apiLoginWithUid(42, "7", "pw", nowMs, c); },
         "POST", "/AccountMgr/app/login", appQuery,
         R"({"ctimestamp":)" + now + R"(,"rid":"7","secret":"pw","uid":42})", false},
        {"robotLogin", [&](VRLHttpApi& a, const VRLAccount&, HttpCompletion c) { a.apiRobotLogin("900", "7", nowMs, c); },
         "POST", "/AccountMgr/app/specialAccountLogin", appQuery,
         R"({"accountId":"900","ctimestamp":)" + now + R"(,"rid":"7"})", false},
        {"refreshTokenForUid",
         [](VRLHttpApi& a, const VRLAccount& acc, HttpCompletion c) { a.apiRefreshTokenForUid(acc, c); }, "POST",
         "/AccountMgr/app/refreshToken", appQuery, kAnyBody, false},
        {"logoutForUid", [](VRLHttpApi& a, const VRLAccount& acc, HttpCompletion c) { a.apiLogoutForUid(acc, c); },
         "POST", "/AccountMgr/app/loginout", "", R"({"appId":"A1","uid":42})", true},
        {"getSessionRelay", [](VRLHttpApi& a, const VRLAccount& acc, HttpCompletion c) { a.apiGetSessionRelay(acc, c); },
         "GET", "/relay/list/sessionrelay", "", "", true},
        {"getUdpRelay", [](VRLHttpApi& a, const VRLAccount& acc, HttpCompletion c) { a.apiGetUDPRelay(acc, c); }, "GET",
         "/relay/list/udprelay", "", "", true},
        {"getSessionRelayWithAuth",
         [](VRLHttpApi& a, const VRLAccount& acc, HttpCompletion c) { a.apiGetSessionRelayWithAuth(acc, c); }, "GET",
         "/relaymgr/relay/list/sessionrelaywithauth", "", "", true},
        {"getUDPRelayWithAuth",
         [](VRLHttpApi& a, const VRLAccount& acc, HttpCompletion c) { a.apiGetUDPRelayWithAuth(acc, c); }, "GET",
         "/relaymgr/relay/list/udprelaywithauth", "", "", true},
        {"getSessionRelayPub",
         [](VRLHttpApi& a, const VRLAccount& acc, HttpCompletion c) {
             // Each address is written with its own closing ampersand, so the expected query ends
             // in one. The row after this passes an empty list, which must leave out the question
             // mark too.
             a.apiGetSessionRelayPub(acc, {"127.0.0.1:7001", "10.0.0.2:7002"}, c);
         },
         "GET", "/relaymgr/relay/info/getsessionrelaypub", "address=127.0.0.1:7001&address=10.0.0.2:7002&", "",
         true},
        {"getUDPRelayPub", [](VRLHttpApi& a, const VRLAccount& acc, HttpCompletion c) { a.apiGetUDPRelayPub(acc, {}, c); },
         "GET", "/relaymgr/relay/info/getudprelaypub", "", "", true},
        {"postCallData",
         [](VRLHttpApi& a, const VRLAccount& acc, HttpCompletion c) { a.postCallData(acc, kCallDataBody, c); },
         "POST", "/clientlogfilemgr/report/callData", "", kCallDataBody, true},
        {"postFrameData",
         [](VRLHttpApi& a, const VRLAccount& acc, HttpCompletion c) { a.postFrameData(acc, kFrameDataBody, c); },
         "POST", "/clientlogfilemgr/report/frameData", "", kFrameDataBody, true},
        {"getRealtimeReportAddress",
         [](VRLHttpApi& a, const VRLAccount& acc, HttpCompletion c) { a.apiGetRealtimeReportAddress(acc, c); }, "GET",
         "/relaymgr/relay/rtrAddr", "", "", true},
        {"createLiveRoom",
         [](VRLHttpApi& a, const VRLAccount& acc, HttpCompletion c) {
             // Both an allowed account and a password are given. The account decides the watch
             // mode, DESIGNATED, and the password is still sent. Resolution 1 becomes
             // RESOLUTION_720P and the playback value 2 becomes true.
             a.createLiveRoom(acc, c, "t", "d", 1000, 2000, 2, true, true, false, false, 1, {"u1"}, "pw", false, true,
                              {"a1", "a2"}, "e1");
         },
         "POST", "/live_server/lives/create", appQuery,
         R"({"allowAnonymousChat":false,"allowWatchAccounts":["u1"],"allowWatcherChat":true,"assistants":["a1","a2"],)"
         R"("details":"d","enableChat":true,"enablePlayback":true,"endTime":2000,"enterpriseId":"e1","foreign":false,)"
         R"("messageNeedCheck":false,"password":"pw","replayTranscode":true,"resolutionType":"RESOLUTION_720P",)"
         R"("startTime":1000,"title":"t","watchMode":"DESIGNATED"})",
         true},
        {"endLiveRoom", [](VRLHttpApi& a, const VRLAccount& acc, HttpCompletion c) { a.endLiveRoom(acc, "r7", c); },
         "GET", "/live_server/lives/stop", roomQuery, "", true},
        {"GetPushUrl2", [](VRLHttpApi& a, const VRLAccount& acc, HttpCompletion c) { a.getLiveRoomPushUrl(acc, "r7", c); },
         "GET", "/live_server/lives/pushUrl", roomQuery, "", true},
        {"GetPullUrl2",
         [](VRLHttpApi& a, const VRLAccount& acc, HttpCompletion c) { a.getLiveRoomPullUrl(acc, "r7", c, ""); },
         "POST", "/live_server/lives/watch", appQuery, R"({"password":"","roomId":"r7"})", true},
        {"getNotEndLiveRoomList",
         [](VRLHttpApi& a, const VRLAccount& acc, HttpCompletion c) { a.getNotEndLiveRoomList(acc, c); }, "GET",
         "/live_server/lives/allNotEnd", appQuery, "", true},
        {"reportPostData",
         [](VRLHttpApi& a, const VRLAccount& acc, HttpCompletion c) {
             // The numbers differ so that swapped parameters show in the body: 25 is the video
             // rate, 50 the audio rate, 1500000 the bit rate, then width and height.
             a.reportPostData(acc, c, "r7", 25, 50, 1500000, 1280, 720);
         },
         "POST", "/live_server/live/report/postData", appQuery,
         R"({"audioFPS":50,"bitRate":1500000,"height":720,"roomId":"r7","videoFPS":25,"width":1280})", true},
        {"updateLiveStatus",
         [](VRLHttpApi& a, const VRLAccount& acc, HttpCompletion c) { a.updateLiveStatus(acc, c, "r7", "INLIVE"); },
         "POST", "/live_server/lives/updateStatus", appQuery, R"({"liveStatus":"INLIVE","roomId":"r7"})", true},
        {"postPushData",
         [](VRLHttpApi& a, const VRLAccount& acc, HttpCompletion c) {
             // The body carries a timestamp taken during the call, so its text cannot be fixed in
             // advance.
             a.postPushData(acc, c, "r7", 1000, 2000, 64, 10, 900, 20, "mac", "", 0, -1, 50, 25);
         },
         "POST", "/live_server/live/report/postPushData", appQuery, kAnyBody, true},
        {"initliveRoom",
         [](VRLHttpApi& a, const VRLAccount& acc, HttpCompletion c) { a.initliveRoom(acc, c, "r7", 1280, 720, 1); },
         "POST", "/live_server/lives/init", appQuery, R"({"height":720,"liveFormat":1,"roomId":"r7","width":1280})",
         true},
        {"postPushException",
         [](VRLHttpApi& a, const VRLAccount& acc, HttpCompletion c) {
             // The body also names the platform and the SDK version, which differ between builds,
             // so the table leaves its text open.
             a.postPushException(acc, c, 1234, "r7", "rtmp://h.invalid/live/key9", "LIVE_PUSH_START", 5, "m");
         },
         "POST", "/clientlogfilemgr/report/event", appQuery, kAnyBody, true},
        {"CreateLiveRoom", [](VRLHttpApi& a, const VRLAccount& acc, HttpCompletion c) { a.CreateLiveRoom(acc, c); },
         "POST", "/liveservice/live/api/newLiveRoom", appQuery,
         R"({"adminUid":42,"maxViewers":100,"onlyAdminOperate":true,"purpose":3})", false},
        {"GetPushUrl",
         [](VRLHttpApi& a, const VRLAccount& acc, HttpCompletion c) { a.apiGetLiveRoomPushUrl(acc, "r7", c); }, "POST",
         "/liveservice/live/api/newPushUrl", roomQuery, "null", true},
        {"GetPullUrl",
         [](VRLHttpApi& a, const VRLAccount& acc, HttpCompletion c) { a.apiGetLiveRoomPullUrl(acc, "r7", c); }, "POST",
         "/liveservice/live/api/newPullUrl", roomQuery, "null", true},
        {"CloseLiveRoom", [](VRLHttpApi& a, const VRLAccount& acc, HttpCompletion c) { a.CloseLiveRoom(acc, "r7", c); },
         "POST", "/liveservice/live/api/destroyLive", roomQuery, "null", true},
    };

    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.endpoint);
        // The service keeps the requests it has seen. Without clearing them, onlyRequest would
        // count those of earlier rows.
        ASSERT_TRUE(service_->restClear());
        CompletionProbe probe;
        tc.call(*api_, account(), probe.fn());
        // Stops the test on a timeout, as the checks below need both the request and the
        // completion.
        ASSERT_TRUE(probe.waitCalls());
        const auto req = onlyRequest();
        EXPECT_EQ(req.value("endpoint", ""), tc.endpoint);
        // The service lists its objections here; a missing list counts as empty. The signature
        // flag below defaults to false instead, so it must be present and true.
        EXPECT_EQ(req.value("errors", json::array()), json::array()) << req.dump(2);
        EXPECT_TRUE(req.value("signature_ok", false));
        EXPECT_EQ(req.value("method", ""), tc.method);
        EXPECT_EQ(req.value("path", ""), tc.path);
        EXPECT_EQ(req.value("query", ""), tc.query);
        // Tells a bare path from one followed by a lone question mark, which the query text alone
        // cannot do. The default of true makes a missing member fail for rows without a query.
        EXPECT_EQ(req.value("has_question_mark", true), !tc.query.empty());
        if (tc.body != kAnyBody) {
            EXPECT_EQ(req.value("body", ""), tc.body);
        }
        const auto headers = req.value("headers", json::object());
        EXPECT_EQ(headers.contains("atoken"), tc.atoken);
        if (tc.atoken) {
            EXPECT_EQ(headers.value("atoken", ""), kToken);
        }
        // Only the length is compared here, since the value changes with what is signed. Whether
        // it is right is the service's verdict in signature_ok.
        EXPECT_EQ(headers.value("signature", "").size(), 54u);
        // The time must not travel as a header; the login rows show it as a member of the body.
        EXPECT_FALSE(headers.contains("ctimestamp"));

        const auto call = probe.first();
        EXPECT_EQ(probe.calls().size(), 1u);
        EXPECT_EQ(call.status, 200);
        EXPECT_EQ(call.code, 0);
        // Fatal because the next check reads through the header pointer.
        ASSERT_TRUE(call.header && call.response);
        EXPECT_EQ(*call.header, (json{{"status", 200}}));
        // The completion runs on a pool thread, not on the caller's. Linux keeps 15 characters of
        // a thread name, exactly the length of this prefix, so the pool's number may be cut off
        // and is not compared.
        EXPECT_EQ(call.threadName.rfind("CorbixHttpPool_", 0), 0u) << call.threadName;
    }
}

// Members that depend on the time or the machine, and the refresh's proof,
// which the service recomputes from the key it holds for the user.
TEST_F(RestApiTest, TimeAndDeviceMembersHaveTheirForms) {
    CompletionProbe refresh;
    api_->apiRefreshTokenForUid(account(), refresh.fn());
    ASSERT_TRUE(refresh.waitCalls());
    auto req = onlyRequest();
    EXPECT_EQ(req.value("errors", json::array()), json::array()) << req.dump(2);
    auto body = json::parse(req.value("body", "{}"));
    // On a body that is not const, reading a missing member adds a null, so an absent timestamp
    // fails here without an exception. The refresh sends the time as text, whereas the login
    // bodies in the table send it as a number.
    ASSERT_TRUE(body["ctimestamp"].is_string());
    EXPECT_EQ(body["verifyIKEY"].get<std::string>().size(), 44u);
    EXPECT_EQ(body["appId"], "A1");

    ASSERT_TRUE(service_->restClear());
    // Each operation gets its own probe, because a probe keeps its calls and an old one would end
    // the wait at once.
    CompletionProbe push;
    // Taken before the call as the lower bound for the timestamp in the body. It uses the server
    // clock rather than the wall clock the logins are given.
    const int64_t before = vrl::KitClock::serverMs();
    api_->postPushData(account(), push.fn(), "r7", 1000, 2000, 64, 10, 900, 20, "mac", "", 0, -1, 50, 25);
    ASSERT_TRUE(push.waitCalls());
    body = json::parse(onlyRequest().value("body", "{}"));
    // These two members are left out altogether, while the traffic value of -1 below is sent as it
    // is.
    EXPECT_FALSE(body.contains("networkType"));
    EXPECT_FALSE(body.contains("bandWidth"));
    EXPECT_EQ(body["networkTraffic"], -1);
    EXPECT_EQ(body["deviceInfo"], "mac");
    EXPECT_EQ(body["audioFps"], 50);
    EXPECT_GE(body["timestamp"].get<int64_t>(), before);

    ASSERT_TRUE(service_->restClear());
    CompletionProbe event;
    api_->postPushException(account(), event.fn(), 1234, "r7", "rtmp://h.invalid/live/key9", "LIVE_PUSH_START", 5, "m");
    ASSERT_TRUE(event.waitCalls());
    body = json::parse(onlyRequest().value("body", "{}"));
    // The user and the country are not arguments of the call; they come from the account.
    EXPECT_EQ(body["uid"], kUid);
    EXPECT_EQ(body["countryCode"], "CN");
    EXPECT_EQ(body["url"], "rtmp://h.invalid/live/key9");
    // The values depend on the machine and the build, so it is enough that they are filled in.
    EXPECT_FALSE(body["platform"].get<std::string>().empty());
    EXPECT_FALSE(body["sdkVersion"].get<std::string>().empty());
}

// The watch mode, password, allowed accounts and resolution of a new room.
TEST_F(RestApiTest, CreateLiveRoomOptionalMembers) {
    struct Case {
        std::string password;
        std::vector<std::string> allowed;
        int resolution;
        // 0, 1 and 2 stand for 480P, 720P and 1080P, with 1 covered by the endpoint table. Values
        // outside that range, here 3 and -1, leave the member out instead of choosing a default.
        int playback;
        json expect;  // members that must be present; null: absent
    };
    // The watch mode follows from the other arguments: an allowed account gives DESIGNATED, a
    // password alone gives PASSWORD, and with neither the member is missing. An empty password or
    // account list is itself left out of the body.
    const std::vector<Case> cases = {
        {"", {}, 3, 0,
         {{"watchMode", nullptr}, {"password", nullptr}, {"allowWatchAccounts", nullptr},
          {"resolutionType", nullptr}, {"enablePlayback", false}}},
        {"pw", {}, 0, 2, {{"watchMode", "PASSWORD"}, {"password", "pw"}, {"resolutionType", "RESOLUTION_480P"},
                          {"enablePlayback", true}}},
        {"", {"u1"}, 2, 1, {{"watchMode", "DESIGNATED"}, {"password", nullptr}, {"allowWatchAccounts", {"u1"}},
                            {"resolutionType", "RESOLUTION_1080P"}}},
        {"", {}, -1, 0, {{"resolutionType", nullptr}}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.password + "/" + std::to_string(tc.resolution));
        ASSERT_TRUE(service_->restClear());
        CompletionProbe probe;
        // Apart from the four values of the row, the arguments stay fixed, so a difference between
        // rows comes from those values.
        api_->createLiveRoom(account(), probe.fn(), "t", "d", 1, 2, tc.playback, false, false, false, false,
                             tc.resolution, tc.allowed, tc.password, false, false, {}, "");
        ASSERT_TRUE(probe.waitCalls());
        const auto req = onlyRequest();
        EXPECT_EQ(req.value("errors", json::array()), json::array()) << req.dump(2);
        const auto body = json::parse(req.value("body", "{}"));
        // An empty assistant list is still sent as an empty array, unlike the empty list of
        // allowed accounts.
        EXPECT_EQ(body["assistants"], json::array());
        // Walks the expected members, not those of the body, so a row names just what it is about
        // and further members go unchecked.
        for (auto it = tc.expect.begin(); it != tc.expect.end(); ++it) {
            // Null in the table asks for the member to be absent; a member present with the value
            // null would fail.
            if (it->is_null()) {
                EXPECT_FALSE(body.contains(it.key())) << it.key();
            } else {
                // A missing member reads as null here, which differs from the expected value and
                // so fails without an exception.
                EXPECT_EQ(body.value(it.key(), json()), *it) << it.key();
            }
        }
    }
}

// bindAccount has no facade operation: it is signed with the key its caller
// gives, here the application secret the service knows.
TEST_F(RestApiTest, BindAccountSignsWithTheGivenKey) {
    auto builder = VRLCorApi::init();
    // The option carries a wrong secret on purpose. The service knows kSecret, so the request
    // verifies only if the key argument, and not the option's secret, signs it.
    VRLOption option(kAppId, "not-the-key");
    // The builder is used without the facade, so the service's address has to be put into the
    // option here, in the same form makeApi uses.
    option.env = "127.0.0.1:" + std::to_string(service_->restPort());
    CompletionProbe probe;
    builder->bindAccount("bob", "7", -1, "phone", vrl::KitClock::wallMs(), kSecret, probe.fn(), option);
    ASSERT_TRUE(probe.waitCalls());
    const auto req = onlyRequest();
    // An empty list means the service also accepted the signature, which is the point of this
    // test.
    EXPECT_EQ(req.value("errors", json::array()), json::array()) << req.dump(2);
    EXPECT_EQ(req.value("query", ""), "appId=A1");
    // The country code is a number in this call and -1 passes through unchanged, while the
    // account's country code in the event report is text.
    EXPECT_EQ(json::parse(req.value("body", "{}"))["countryCode"], -1);
    EXPECT_EQ(probe.first().status, 200);
}

}  // namespace
}  // namespace vrltest

// Failures reach the completion exactly once, with the codes the protocol
// and the kit fix, and no worker thread dies.

#include "tests/VRLSdwan/Http/corbalith/VRLCorApi/RestApiFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestWait.h"

namespace vrltest {
namespace {

using nlohmann::json;

constexpr const char* kListPath = "/relay/list/udprelay";
constexpr const char* kAuthListPath = "/relaymgr/relay/list/udprelaywithauth";
constexpr const char* kRoomPath = "/live_server/lives/pushUrl";
constexpr size_t kDeep = 1000000;

enum class Expect { Status, Malformed, Transport };

struct FailureCase {
    const char* name;
    json action;
    Expect expect;
    int code;  // for Status
};

// One request of each task form: the plain request task, the generic
// execute form, and a live-room task.
void callEachForm(VRLHttpApi& api, const VRLAccount& acc, CompletionProbe& list, CompletionProbe& auth,
                  CompletionProbe& room) {
    api.apiGetUDPRelay(acc, list.fn());
    api.apiGetUDPRelayWithAuth(acc, auth.fn());
    api.getLiveRoomPushUrl(acc, "r7", room.fn());
}

TEST_F(RestApiTest, FailuresCompleteOnceWithTheirCodes) {
    const std::vector<FailureCase> cases = {
        {"http 404", {{"http_status", 404}, {"raw_body", "missing"}}, Expect::Status, 404},
        {"http 500", {{"http_status", 500}}, Expect::Status, 500},
        {"http 204", {{"http_status", 204}, {"raw_body", ""}}, Expect::Status, 204},
        {"not JSON", {{"raw_body", "<html>oops</html>"}}, Expect::Malformed, 0},
        {"empty body", {{"raw_body", ""}}, Expect::Malformed, 0},
        {"JSON array", {{"raw_body", "[1,2]"}}, Expect::Malformed, 0},
        {"no header", {{"raw_body", R"({"response":[]})"}}, Expect::Malformed, 0},
        {"text status", {{"raw_body", R"({"responseHeader":{"status":"200"},"response":[]})"}}, Expect::Malformed, 0},
        {"huge status", {{"raw_body", R"({"responseHeader":{"status":99999999999},"response":[]})"}},
         Expect::Malformed, 0},
        {"cut JSON", {{"raw_body", R"({"responseHeader":{"status":200},"resp)"}}, Expect::Malformed, 0},
        {"dropped", {{"drop", true}}, Expect::Transport, 0},
        // Nesting that would overflow the stack wherever the reply is
        // copied, logged or walked.
        {"array nested a million deep", {{"raw_body", std::string(kDeep, '[') + std::string(kDeep, ']')}},
         Expect::Malformed, 0},
        {"response nested a million deep",
         {{"raw_body", R"({"responseHeader":{"status":200},"response":)" + std::string(kDeep, '[') +
                           std::string(kDeep, ']') + "}"}},
         Expect::Malformed, 0},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ASSERT_TRUE(service_->restClear());
        for (const char* path : {kListPath, kAuthListPath, kRoomPath}) {
            ASSERT_TRUE(service_->restScript(path, json::array({tc.action})));
        }
        CompletionProbe list, auth, room;
        callEachForm(*api_, account(), list, auth, room);
        for (auto* probe : {&list, &auth, &room}) {
            ASSERT_TRUE(probe->waitCalls());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (auto* probe : {&list, &auth, &room}) {
            const auto calls = probe->calls();
            ASSERT_EQ(calls.size(), 1u);
            const auto& c = calls[0];
            ASSERT_TRUE(c.header && c.response);
            EXPECT_TRUE(c.header->is_null());
            EXPECT_TRUE(c.response->is_null());
            EXPECT_EQ(c.status, c.code);
            switch (tc.expect) {
                case Expect::Status:
                    EXPECT_EQ(c.code, tc.code);
                    break;
                case Expect::Malformed:
                    EXPECT_EQ(c.code, VRL_RESULT_MALFORMED_REPLY);
                    break;
                case Expect::Transport:
                    EXPECT_GE(c.code, 1);
                    EXPECT_LE(c.code, 11);
                    break;
            }
        }
    }
    // The workers survived every case.
    ASSERT_TRUE(service_->restClear());
    CompletionProbe list, auth, room;
    callEachForm(*api_, account(), list, auth, room);
    for (auto* probe : {&list, &auth, &room}) {
        ASSERT_TRUE(probe->waitCalls());
        EXPECT_EQ(probe->first().status, 200);
    }
}

// Service statuses arrive in argument 2 of a 200 reply, with argument 4 at
// 0: the request layer never judges them.
TEST_F(RestApiTest, ServiceStatusesAndMissingResponsePassThrough) {
    ASSERT_TRUE(service_->restScript(kListPath, json::array({{{"status", 867}, {"response", nullptr}},
                                                             {{"status", 200}, {"omit_response", true}},
                                                             {{"status", 200}, {"response", json::array()}}})));
    for (int i = 0; i < 3; ++i) {
        CompletionProbe probe;
        api_->apiGetUDPRelay(account(), probe.fn());
        ASSERT_TRUE(probe.waitCalls());
        const auto c = probe.first();
        EXPECT_EQ(c.code, 0);
        EXPECT_EQ(c.status, i == 0 ? 867 : 200);
        ASSERT_TRUE(c.response);
        if (i < 2) {
            EXPECT_TRUE(c.response->is_null());
        } else {
            EXPECT_EQ(*c.response, json::array());
        }
    }
}

TEST_F(RestApiTest, ExpiredTokenGets867) {
    ASSERT_TRUE(service_->restConfig({{"expired_tokens", {kToken}}}));
    CompletionProbe probe;
    api_->apiGetSessionRelayWithAuth(account(), probe.fn());
    ASSERT_TRUE(probe.waitCalls());
    EXPECT_EQ(probe.first().status, 867);
    EXPECT_EQ(probe.first().code, 0);
}

TEST_F(RestApiTest, WrongSecretIsRefusedByTheService) {
    auto api = makeApi(kAppId, "wrong-secret");
    CompletionProbe probe;
    api->apiGetUDPRelay(account(), probe.fn());
    ASSERT_TRUE(probe.waitCalls());
    EXPECT_EQ(probe.first().status, 401);
    EXPECT_EQ(probe.first().code, 401);
    EXPECT_FALSE(onlyRequest().value("signature_ok", true));
}

TEST_F(RestApiTest, NoServiceListeningGivesConnectionFailure) {
    const int port = service_->restPort();
    service_.reset();  // the port is closed now
    VRLOption option(kAppId, kSecret);
    option.env = "127.0.0.1:" + std::to_string(port);
    VRLHttpApi api(option);
    api.init();
    CompletionProbe probe;
    api.apiGetUDPRelay(account(), probe.fn());
    ASSERT_TRUE(probe.waitCalls());
    EXPECT_EQ(probe.first().code, 2);
    EXPECT_EQ(probe.first().status, 2);
}

// A completion that throws, or an empty one, is logged; the worker goes on.
TEST_F(RestApiTest, ThrowingAndEmptyCompletionsAreContained) {
    LogCapture log;
    int throws = 0;
    std::mutex m;
    auto throwing = [&](std::shared_ptr<json>, int, HttpResult, int) {
        std::lock_guard<std::mutex> lk(m);
        ++throws;
        throw std::runtime_error("boom");
    };
    ASSERT_TRUE(service_->restScript("/relaymgr/relay/list/sessionrelaywithauth",
                                     json::array({{{"http_status", 500}}})));
    api_->apiGetUDPRelay(account(), throwing);
    api_->apiGetUDPRelayWithAuth(account(), throwing);
    api_->apiGetUDPRelay(account(), HttpCompletion());
    api_->apiGetSessionRelayWithAuth(account(), HttpCompletion());
    // The four requests are answered; their completions ran or failed by now
    // once the four log lines are there.
    vrl::test::waitUntil(
        [&] {
            return log.count("should not throw exception in http completion") >= 3 &&
                   log.count("should not throw exception in http fail completion") >= 1;
        },
        std::chrono::seconds(20));
    EXPECT_EQ(log.count("should not throw exception in http completion"), 3u);
    EXPECT_EQ(log.count("should not throw exception in http fail completion"), 1u);
    {
        std::lock_guard<std::mutex> lk(m);
        EXPECT_EQ(throws, 2);
    }

    // The workers go on.
    CompletionProbe after;
    api_->apiGetUDPRelay(account(), after.fn());
    ASSERT_TRUE(after.waitCalls());
    EXPECT_EQ(after.first().status, 200);
}

// Destroying the facade drops requests that have not started: each of them
// still completes once, as cancelled; the ones running finish normally.
TEST_F(RestApiTest, ShutdownCancelsQueuedRequestsOnce) {
    // Enough requests and a long enough answer that the pool (at most five
    // workers) needs many seconds to drain its queue: a starved machine that
    // is slow to reach the reset still finds requests waiting there.
    constexpr int kRequests = 40;
    ASSERT_TRUE(service_->restDefault(kListPath, {{"delay_ms", 2000}}));
    std::vector<std::unique_ptr<CompletionProbe>> probes;
    for (int i = 0; i < kRequests; ++i) {
        probes.push_back(std::make_unique<CompletionProbe>());
        api_->apiGetUDPRelay(account(), probes.back()->fn());
    }
    ASSERT_GE(service_->restRequests(2, 60000).size(), 2u);  // some are running now
    api_.reset();
    int cancelled = 0;
    int done = 0;
    for (auto& p : probes) {
        ASSERT_TRUE(p->waitCalls());
        const auto calls = p->calls();
        ASSERT_EQ(calls.size(), 1u);
        if (calls[0].code == VRL_RESULT_CANCELLED) {
            ++cancelled;
            EXPECT_EQ(calls[0].status, VRL_RESULT_CANCELLED);
        } else {
            ++done;
            EXPECT_EQ(calls[0].status, 200);
        }
    }
    EXPECT_GT(cancelled, 0);
    EXPECT_GT(done, 0);
}

}  // namespace
}  // namespace vrltest

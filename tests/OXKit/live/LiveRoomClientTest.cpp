// The live-room client against the loopback test service: what each room
// operation hands back for each reply, that every completion comes exactly
// once, and that token refreshes on 867 and 607 end.

#include <gtest/gtest.h>

#include <climits>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>

#include "OXKit/LiveBroadcast/LiveRoomClient.h"
#include "VRLSdwan/Http/corbalith/VRLCorApi.h"
#include "VRLSdwan/Http/corbalith/VRLHttpApi.h"
#include "VRLSdwan/Http/corbalith/VRLHttpSettings.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLDeviceInfo.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "tests/support/FakeDeviceFacts.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestService.h"
#include "tests/support/TestWait.h"

namespace {

using nlohmann::json;

// The app id, secret, token, uid and verify word below are handed to the client and to the
// loopback service alike in SetUp. Changing one on a single side makes the two disagree.
constexpr const char* kAppId = "A1";
constexpr const char* kSecret = "app-secret-1";
constexpr const char* kToken = "tok-live-0123456789";
constexpr int64_t kUid = 42;
constexpr const char* kWord = "qzwxec";
constexpr const char* kRtmpBase = "rtmp://127.0.0.1:1935/live";

// Stands between the client and the kit. The flag and the counter are atomic because tests touch
// them while client work may be running on another thread; api is a plain pointer, so it is set
// before the client is built and reset after the client is released.
class FakePort : public LiveRoomPort {
public:
    bool kitRegistered() override { return registered; }
    std::shared_ptr<VRLHttpApi> httpApi() override { return api; }
    VRLAccount activeAccount() override {
        VRLAccount a(kUid);
        a.atoken = kToken;
        a.countryCode = "CN";
        // Builds a 32-byte key from a repeating run of ten values: index 0 gives 0xa0, index 9
        // gives 0xa9, index 10 starts again at 0xa0 and index 31 ends on 0xa1.
        for (int i = 0; i < 32; ++i) a.ikey.push_back(static_cast<uint8_t>(0xa0 + i % 10));
        return a;
    }
    // Only counts. The account keeps the same token, so after a refresh it is still the scripted
    // reply that decides whether a retry succeeds.
    void refreshToken() override { ++refreshes; }

    std::atomic<bool> registered{true};
    std::shared_ptr<VRLHttpApi> api;
    std::atomic<int> refreshes{0};
};

// Records just the connect results, in order of arrival; the other notifications are dropped. The
// lock lets the test thread read while a result is being added from elsewhere, and connects()
// returns a copy for the same reason.
class Callbacks : public LiveCallback {
public:
    void OnConnectResult(int code) override { add(code); }
    void OnStartResult(int) override {}
    void OnPushState(int) override {}
    void OnStopResult(int) override {}
    void OnSendDelay(int) override {}
    std::vector<int> connects() {
        std::lock_guard<std::mutex> lock(mutex_);
        return connects_;
    }

private:
    void add(int code) {
        std::lock_guard<std::mutex> lock(mutex_);
        connects_.push_back(code);
    }
    std::mutex mutex_;
    std::vector<int> connects_;
};

// Counts every call of one completion.
class Done {
public:
    // The returned completion captures this, so the Done must stay at the same address and outlive
    // the operation. Tests therefore call wait() before the object goes out of scope.
    LiveRoomCompletion fn() {
        return [this](std::vector<std::string> results, int code) {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back({std::move(results), code});
        };
    }
    // Waits for the first call, then gives a second one the time the
    // service needs to answer a request, so that a double call shows.
    bool wait() {
        // count() takes the mutex itself, so neither wait may be made with it held.
        const bool one = vrl::test::waitUntil([&] { return count() >= 1; }, std::chrono::seconds(20));
        // The result is ignored on purpose: in the good case this wait runs its full 300 ms, which
        // each successful wait() therefore costs. A count() of 1 afterwards is what shows the
        // completion was not repeated.
        vrl::test::waitUntil([&] { return count() >= 2; }, std::chrono::milliseconds(300));
        return one;
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_.size();
    }
    // Gives the results of the first call. Before a call they are empty, just like a completion
    // that carries no results, so wait() has to succeed first for an empty list to mean anything.
    std::vector<std::string> results() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_.empty() ? std::vector<std::string>{} : calls_[0].first;
    }
    // Returns 0 when no call has come yet, a value that the expected codes in these tests do not
    // use.
    int code() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_.empty() ? 0 : calls_[0].second;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::vector<std::string>, int>> calls_;
};

// Each test gets its own service, port, writer and client. The dispatcher, the verify word and the
// HTTP settings are reached through static calls, so SetUp has to put them in place before the
// client starts work and TearDown puts the settings back.
class LiveRoomClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        VRLDispatch::sharedInst().init(2);
        const auto& certs = vrltest::TestCertificates::shared();
        // The test authority goes in before the service starts with a certificate from the same
        // set, so that the client's first request can already pass its TLS check.
        vrltest::trustTestCa(certs);
        service_ = std::make_unique<vrltest::TestService>(certs.serverCert(), certs.serverKey());
        ASSERT_TRUE(service_->ok()) << service_->error();
        VRLCorApi::setVerifyWord(kWord);
        ASSERT_TRUE(service_->restConfig({{"apps", {{kAppId, kSecret}}},
                                          {"verify_word", kWord},
                                          {"tokens", {{kToken, kUid}}}}));
        live({{"cmd", "config"}, {"enabled", true}, {"rtmp_base", kRtmpBase}});
        // Kept for TearDown. The working copy differs only in the live server port, which has to
        // be the port this service was given; without the restore, later tests would aim at a
        // service that is gone.
        saved_ = VRLHttpSettings::current();
        auto s = saved_;
        s.liveServerPort = service_->restPort();
        VRLHttpSettings::set(s);
        VRLOption option(kAppId, kSecret);
        option.env = "127.0.0.1:" + std::to_string(service_->restPort());
        // Built after the settings and the env string are ready, both of which carry the service's
        // port. The client receives the port object next, so api must be filled by then.
        port_->api = std::make_shared<VRLHttpApi>(option);
        port_->api->init();
        client_ = std::make_shared<LiveRoomClient>(port_, writer_);
        client_->RegCallback(callbacks_);
    }
    // Goes backwards through SetUp: the client is released before the api it reaches through the
    // port, and the settings and the test authority are undone last.
    void TearDown() override {
        client_.reset();
        port_->api.reset();
        VRLHttpSettings::set(saved_);
        vrltest::clearTestCa();
    }

    // Takes the command by value so the role can be added without changing the caller's object. An
    // answer with no "ok" field counts as success; an explicit false fails the test but does not
    // stop it, since this is an expectation and not an assertion.
    json live(json cmd) {
        cmd["role"] = "live";
        const json answer = service_->command(cmd);
        EXPECT_NE(answer.value("ok", true), false) << answer.dump();
        return answer;
    }

    // Runs a complete creation against the service and returns the first result, which is the room
    // id. If creation gave no results the string is empty, so a caller that depends on the id
    // should assert on it.
    std::string createRoom() {
        Done done;
        // 3600000 ms puts this time one hour after the current wall clock, far beyond the length
        // of a test.
        client_->createLiveRoom(done.fn(), "title", "details", 0, vrl::KitClock::wallMs() + 3600000, 0, false, false,
                                false, false, 1, {}, "", false, false, {}, "");
        EXPECT_TRUE(done.wait());
        EXPECT_EQ(done.code(), 200);
        return done.results().empty() ? std::string() : done.results()[0];
    }

    std::unique_ptr<vrltest::TestService> service_;
    VRLHttpSettings saved_;
    std::shared_ptr<FakePort> port_ = std::make_shared<FakePort>();
    std::shared_ptr<Callbacks> callbacks_ = std::make_shared<Callbacks>();
    MuxerImpl writer_;
    // Declared last, so even without TearDown it would be destroyed before the writer, callbacks
    // and port it was built with.
    std::shared_ptr<LiveRoomClient> client_;
};

TEST_F(LiveRoomClientTest, ARoomFromCreationToItsEndAndTheKeyStaysOutOfTheLog) {
    // Capturing starts before the room is created, so the key check at the end covers the log of
    // the whole life of the room.
    vrltest::LogCapture log;
    const std::string room = createRoom();
    ASSERT_FALSE(room.empty());
    EXPECT_EQ(client_->roomId(), room);

    Done push;
    client_->getLiveRoomPushUrl(room, push.fn());
    ASSERT_TRUE(push.wait());
    EXPECT_EQ(push.count(), 1u);
    ASSERT_EQ(push.code(), 200);
    ASSERT_EQ(push.results().size(), 1u);
    // The address handed to the application must also be the one placed in the writer, since the
    // push will use the writer's copy.
    EXPECT_EQ(writer_.GetUrl(), push.results()[0]);
    // rfind with position 0 can match only at the start, so this is a prefix test that does not
    // search the rest of the address.
    EXPECT_EQ(push.results()[0].rfind(kRtmpBase, 0), 0u);
    // Asking for the push address also reports a connection: one result, 0 for success. The pull
    // address requested next reports none.
    EXPECT_EQ(callbacks_->connects(), std::vector<int>{0});

    Done pull;
    client_->getLiveRoomPullUrl(room, pull.fn(), "");
    ASSERT_TRUE(pull.wait());
    EXPECT_EQ(pull.count(), 1u);
    EXPECT_EQ(pull.code(), 200);
    ASSERT_EQ(pull.results().size(), 1u);
    EXPECT_EQ(pull.results()[0].rfind(kRtmpBase, 0), 0u);

    // The room is not suspended yet: no unfinished room of ours.
    Done none;
    client_->getNotEndLiveRoomList(none.fn());
    ASSERT_TRUE(none.wait());
    EXPECT_EQ(none.code(), 200);
    EXPECT_TRUE(none.results().empty());
    client_->UpdateLiveStatus("SUSPEND");
    // UpdateLiveStatus takes no completion, so its log line is the signal that the service has the
    // new status. Asking for the list earlier could still find the room unsuspended.
    ASSERT_TRUE(vrl::test::waitUntil([&] { return log.contains("updateLiveStatus success"); }));
    Done found;
    client_->getNotEndLiveRoomList(found.fn());
    ASSERT_TRUE(found.wait());
    // An unfinished room comes back as two strings, the room id and then its watch address.
    ASSERT_EQ(found.results().size(), 2u);
    EXPECT_EQ(found.results()[0], room);

    client_->ReportPushException("LIVE_PUSH_START", 0, "");
    ASSERT_TRUE(vrl::test::waitUntil([&] { return log.contains("postPushException success"); }));

    bool stopped = false;
    // The lambda writes a local by reference. Reading it after end.wait() is in order because the
    // stop call must come before the completion, and this is what the expectation on stopped
    // checks.
    client_->setStopPush([&] { stopped = true; });
    Done end;
    client_->endLiveRoom(room, end.fn());
    ASSERT_TRUE(end.wait());
    EXPECT_TRUE(stopped);
    EXPECT_EQ(end.count(), 1u);
    EXPECT_EQ(end.code(), 200);
    EXPECT_TRUE(end.results().empty());

    const json rooms = live({{"cmd", "rooms"}})["rooms"];
    ASSERT_EQ(rooms.size(), 1u);
    EXPECT_EQ(rooms[0]["status"], "END");
    bool pushReported = false;
    // The service compares the reported address with the one it issued and answers with a flag, so
    // the test does not need to print or compare the address itself.
    for (const auto& r : rooms[0]["reports"])
        if (r["kind"] == "postPushException") pushReported = r.value("url_is_push_url", false);
    EXPECT_TRUE(pushReported) << "the service gets the full address it issued";
    // The key is asked from the service, not cut out of the address, and must be non-empty:
    // counting an empty string in the log would prove nothing.
    const std::string key = live({{"cmd", "stream_key"}, {"room", room}})["key"];
    ASSERT_FALSE(key.empty());
    EXPECT_EQ(log.count(key), 0u);
}

// What the push's reports reach the room with: a closed statistics window
// (its figures and the machine's description) and an event. Before, the
// statistics never described the machine.
TEST_F(LiveRoomClientTest, ThePushsReportsReachTheRoomWithTheirFields) {
    auto facts = vrltest::FakeDeviceFacts::notLowEnd();
    facts->brand = "Test CPU @ 2.0GHz";
    // The facts are completed before they are installed, and the device is queried only
    // afterwards, so the description built here and the one the client sends come from the same
    // machine.
    vrltest::ScopedDeviceFacts machine(facts);
    auto& device = VRLDeviceInfo::sharedInst();
    // Platform and device name apart, then the system and the processor run
    // together.
    const std::string description = device.platform() + " " + device.deviceName() + " " + device.get_os_version() +
                                    device.get_os_name() + "Test CPU @ 2.0GHz";
    const std::string room = createRoom();
    vrltest::LogCapture log;
    LivePushWindow window;
    window.startServerMs = 1000;
    window.endServerMs = 61000;
    window.audioKbps = 64;
    window.videoKbps = 900;
    window.audioDelayMs = 10;
    window.videoDelayMs = 25;
    window.audioFps = 46;
    window.videoFps = 24;
    window.trafficMiB = 7;
    // One closed window leads to two separate reports, postPushData and reportPostData, which is
    // why the wait below looks for three success lines after two calls.
    client_->ReportPushData(window);
    client_->ReportPushException("LIVE_PUSH_BREAK", 624, "starterror");
    ASSERT_TRUE(vrl::test::waitUntil([&] {
        return log.contains("postPushData success") && log.contains("report data success") &&
               log.contains("postPushException success");
    }));

    struct Case {
        const char* kind;
        json fields;
        const char* deviceInfo;  // null: not sent
    };
    // The window's figures reach the two reports under different names. In reportPostData the
    // bitRate is the video figure alone: 900, not 964 with the 64 of audio added.
    const Case cases[] = {
        {"postPushData",
         {{"roomId", room},
          {"startTime", 1000},
          {"endTime", 61000},
          {"audioBitRate", 64},
          {"videoBitRate", 900},
          {"audioDelay", 10},
          {"videoDelay", 25},
          {"audioFps", 46},
          {"videoFps", 24},
          {"networkType", "wifi"},
          {"networkTraffic", 7}},
         description.c_str()},
        {"reportPostData", {{"roomId", room}, {"videoFPS", 24}, {"audioFPS", 46}, {"bitRate", 900}}, nullptr},
        {"postPushException",
         {{"roomId", room}, {"eventType", "LIVE_PUSH_BREAK"}, {"errCode", 624}, {"errMsg", "starterror"}},
         nullptr},
    };
    const json rooms = live({{"cmd", "rooms"}})["rooms"];
    ASSERT_EQ(rooms.size(), 1u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        std::vector<json> bodies;
        for (const auto& r : rooms[0]["reports"])
            if (r["kind"] == c.kind) bodies.push_back(r["body"]);
        // Exactly one report of each kind is required, so a report sent twice fails here before
        // its fields are compared.
        ASSERT_EQ(bodies.size(), 1u);
        const json& body = bodies[0];
        // A field that is missing reads as JSON null and so fails against the expected value.
        // Fields beyond the listed ones are not looked at.
        for (const auto& [key, value] : c.fields.items()) EXPECT_EQ(body.value(key, json()), value) << key;
        if (c.deviceInfo == nullptr) {
            EXPECT_FALSE(body.contains("deviceInfo"));
        } else {
            EXPECT_EQ(body.value("deviceInfo", json()), c.deviceInfo);
        }
    }
}

// Drives each operation into a scripted failure and checks three things together: the completion,
// the connect result and the stored room id. The same room serves all the cases, so a failure must
// also leave the client able to go on.
TEST_F(LiveRoomClientTest, EveryFailedReplyCompletesOnceWithItsCodeAndNoResults) {
    const std::string room = createRoom();
    struct Case {
        const char* op;
        json action;
        int code;
        int connect;  // OnConnectResult, or kNone
    };
    // Marks the operations that must not report a connection. INT_MIN is not among the codes
    // expected here, so it cannot be taken for one.
    constexpr int kNone = INT_MIN;
    // Two mappings are not plain copies of the status: status 0 is handed on as 867, and a reply
    // that arrives but lacks the needed fields, or has them in the wrong type, becomes kMalformed.
    const Case cases[] = {
        {"create", {{"status", 500}}, 500, kNone},
        {"create", {{"response", json::object()}}, LiveRoomClient::kMalformed, kNone},
        {"init", {{"status", 410}}, 410, 410},
        {"pushUrl", {{"status", 403}}, 403, 403},
        {"pushUrl", {{"status", 0}}, 867, 867},
        {"pushUrl", {{"response", {{"width", 2}}}}, LiveRoomClient::kMalformed, LiveRoomClient::kMalformed},
        {"watch", {{"status", 403}}, 403, kNone},
        {"watch", {{"response", {{"pullUrls", "x"}}}}, LiveRoomClient::kMalformed, kNone},
        {"stop", {{"status", 410}}, 410, kNone},
        {"allNotEnd", {{"status", 867}}, 867, kNone},
        {"allNotEnd", {{"response", json::object()}}, LiveRoomClient::kMalformed, kNone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + c.action.dump());
        live({{"cmd", "script"}, {"op", c.op}, {"actions", json::array({c.action})}});
        // Taken after the script is set and before the operation runs, so the difference
        // afterwards belongs to this case alone.
        const auto before = callbacks_->connects().size();
        const std::string previousRoom = client_->roomId();
        Done done;
        const std::string op = c.op;
        if (op == "create") {
            client_->createLiveRoom(done.fn(), "t", "d", 0, 1, 0, false, false, false, false, 0, {}, "", false, false,
                                    {}, "");
        } else if (op == "init" || op == "pushUrl") {
            client_->getLiveRoomPushUrl(room, done.fn());
        } else if (op == "watch") {
            client_->getLiveRoomPullUrl(room, done.fn(), "");
        } else if (op == "stop") {
            client_->endLiveRoom(room, done.fn());
        } else {
            client_->getNotEndLiveRoomList(done.fn());
        }
        ASSERT_TRUE(done.wait());
        EXPECT_EQ(done.count(), 1u);
        EXPECT_EQ(done.code(), c.code);
        EXPECT_TRUE(done.results().empty());
        const auto connects = callbacks_->connects();
        if (c.connect == kNone) {
            EXPECT_EQ(connects.size(), before);
        } else {
            ASSERT_EQ(connects.size(), before + 1);
            EXPECT_EQ(connects.back(), c.connect);
        }
        // A failed creation must leave the earlier room in place; otherwise later calls that rely
        // on the stored id would lose it.
        if (op == "create") {
            EXPECT_EQ(client_->roomId(), previousRoom);
        }
    }
}

TEST_F(LiveRoomClientTest, WithoutARegisteredKitNothingIsSentAndEveryCompletionStillComes) {
    port_->registered = false;
    vrltest::LogCapture log;
    // Done holds a mutex and hands out its own address, so it cannot be moved; the vector stores
    // pointers to keep each object where it is.
    std::vector<std::unique_ptr<Done>> dones;
    for (int i = 0; i < 5; ++i) dones.push_back(std::make_unique<Done>());
    client_->createLiveRoom(dones[0]->fn(), "t", "d", 0, 1, 0, false, false, false, false, 0, {}, "", false, false,
                            {}, "");
    client_->getLiveRoomPushUrl("r", dones[1]->fn());
    client_->getLiveRoomPullUrl("r", dones[2]->fn(), "");
    client_->endLiveRoom("r", dones[3]->fn());
    client_->getNotEndLiveRoomList(dones[4]->fn());
    for (auto& d : dones) {
        // There is no wait here: with no kit registered the completion has to run before the
        // operation returns, on the caller's thread or at least ahead of it.
        EXPECT_EQ(d->count(), 1u);
        EXPECT_EQ(d->code(), LiveRoomClient::kNotRegistered);
    }
    client_->ReqPushURL();
    // Five operations with a completion plus ReqPushURL give six lines. ReqPushURL has no
    // completion, so the log is where its refusal shows.
    EXPECT_EQ(log.count("no kit register"), 6u);
    EXPECT_TRUE(service_->restRequests().empty());
    EXPECT_TRUE(callbacks_->connects().empty());
}

TEST_F(LiveRoomClientTest, TokenRefreshesOn867AreBoundedAndEndInOneAnswer) {
    const std::string room = createRoom();
    for (const char* op : {"init", "pushUrl"}) {
        SCOPED_TRACE(op);
        // The reply is repeated ten times so that retries keep meeting 867 and the client has to
        // stop by its own limit.
        live({{"cmd", "script"}, {"op", op}, {"actions", json::array({{{"status", 867}}})}, {"times", 10}});
        port_->refreshes = 0;
        const auto before = callbacks_->connects().size();
        client_->ReqPushURL();
        ASSERT_TRUE(vrl::test::waitUntil([&] { return callbacks_->connects().size() > before; },
                                         std::chrono::seconds(20)));
        EXPECT_EQ(callbacks_->connects().back(), 867);
        // One refresh goes with each retry. The last 867 is reported without another refresh, or
        // the count would be one higher.
        EXPECT_EQ(port_->refreshes.load(), LiveRoomClient::kTokenRetries);
        // No further retry follows the answer.
        vrl::test::waitUntil([&] { return callbacks_->connects().size() > before + 1; },
                             std::chrono::milliseconds(LiveRoomClient::kTokenRetryDelayMs + 500));
        EXPECT_EQ(callbacks_->connects().size(), before + 1);
        EXPECT_EQ(port_->refreshes.load(), LiveRoomClient::kTokenRetries);
        // Clears what is left of the ten replies. Without this the next round would still fail at
        // init and never reach the pushUrl step it means to test.
        live({{"cmd", "script"}, {"op", op}, {"actions", json::array()}, {"default", nullptr}});
    }
}

TEST_F(LiveRoomClientTest, AReconnectsAddressRequestRefreshesTheTokenOnceOn607Or867) {
    const std::string room = createRoom();
    Done push;
    client_->getLiveRoomPushUrl(room, push.fn());
    ASSERT_TRUE(push.wait());
    const std::string url = writer_.GetUrl();
    ASSERT_FALSE(url.empty());
    struct Case {
        int status;
        int refreshes;
    };
    // Status 0 behaves as 867 does here, with one refresh, while 503 is an ordinary failure and
    // leaves the token alone.
    const Case cases[] = {{607, 1}, {867, 1}, {0, 1}, {503, 0}};
    vrltest::LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        live({{"cmd", "script"}, {"op", "pushUrl"}, {"actions", json::array({{{"status", c.status}}})}});
        port_->refreshes = 0;
        // The previous case logged the same failure line, so without clearing, the wait below
        // would end at once on the old one.
        log.clear();
        client_->RequestPushUrl();
        ASSERT_TRUE(vrl::test::waitUntil([&] { return log.contains("reTry request url failed!status"); }));
        // Read as soon as the failure line appears, so the refresh has to be requested before that
        // line is written.
        EXPECT_EQ(port_->refreshes.load(), c.refreshes);
        EXPECT_EQ(writer_.GetUrl(), url);
    }
    // A good answer replaces the address.
    writer_.SetUrl("rtmp://127.0.0.1:1/other/x");
    client_->RequestPushUrl();
    // The address is logged just before it is set: the wait is for the
    // address itself.
    EXPECT_TRUE(vrl::test::waitUntil([&] { return writer_.GetUrl() == url; }));
}

// The three ways a push address comes from the service: the application's
// request, the room connection before a push, and the push's reconnection.
enum class AddressPath { Request, Connect, Reconnect };

// A push address from the service is taken only when it is rtmp:// or
// rtmps://: a local file, a bare path or another protocol is a malformed
// reply (-1001), the address stays, one line says why, and the file it names
// is not touched even when the push then starts.
TEST_F(LiveRoomClientTest, OnlyRtmpAndRtmpsAddressesAreTakenFromTheService) {
    const std::string room = createRoom();
    vrltest::TestDataDir dir;
    const std::string victim = dir.file("victim.mp4");
    const std::string userData = "the user's own recording";
    {
        // The file holds known text, which each case compares byte for byte later. Binary mode on
        // both sides keeps line-ending translation out of that comparison.
        std::ofstream out(victim, std::ios::binary);
        out << userData;
    }
    // Formats and codecs are set once for all cases, because the refused ones go on to call Start
    // on this same writer.
    writer_.SetAudioFormat(AudioFormat(1, 48000));
    writer_.SetVideoFormat(VideoFormat(0, 320, 240, 30));
    writer_.SetAudioCodecId(MuxerImpl::kAacCodecId);
    writer_.SetVideoCodecId(MuxerImpl::kH264CodecId);
    // Nothing listens on the discard port: a start fails at once.
    const std::string previous = "rtmp://127.0.0.1:9/live/previous";
    struct Case {
        std::string url;
        bool taken;
    };
    const Case cases[] = {
        {std::string(kRtmpBase) + "/k1", true},
        {"rtmps://127.0.0.1:1935/live/k2", true},
        {"file://" + victim, false},
        {"file:" + victim, false},
        {victim, false},
        {"victim.mkv", false},
        {"concat:" + victim + "|" + victim, false},
        {"http://127.0.0.1:9/live/x.flv", false},
    };
    for (AddressPath path : {AddressPath::Request, AddressPath::Connect, AddressPath::Reconnect}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(static_cast<int>(path)) + " " + c.url);
            live({{"cmd", "script"}, {"op", "pushUrl"}, {"actions", json::array({{{"response", {{"url", c.url}}}}})}});
            // An accepted case leaves its own address behind, so each case starts again from the
            // known one.
            writer_.SetUrl(previous.c_str());
            // A fresh capture per case lets the refusal be counted as exactly one line or none.
            vrltest::LogCapture log;
            const auto before = callbacks_->connects().size();
            if (path == AddressPath::Request) {
                Done done;
                client_->getLiveRoomPushUrl(room, done.fn());
                ASSERT_TRUE(done.wait());
                EXPECT_EQ(done.code(), c.taken ? 200 : LiveRoomClient::kMalformed);
            } else if (path == AddressPath::Connect) {
                client_->ReqPushURL();
            } else {
                client_->RequestPushUrl();
            }
            // The application's request and the room connection both end in a connect result.
            // Reconnection reports neither that nor a completion, so its end is seen either in the
            // changed address or in the failure line.
            if (path != AddressPath::Reconnect) {
                ASSERT_TRUE(vrl::test::waitUntil([&] { return callbacks_->connects().size() > before; }));
                EXPECT_EQ(callbacks_->connects().back(), c.taken ? 0 : LiveRoomClient::kMalformed);
            } else {
                ASSERT_TRUE(vrl::test::waitUntil([&] {
                    return writer_.GetUrl() != previous || log.contains("reTry request url failed!status -1001");
                }));
            }
            EXPECT_EQ(writer_.GetUrl(), c.taken ? c.url : previous);
            EXPECT_EQ(log.count("push address refused"), c.taken ? 0u : 1u);
            if (!c.taken) {
                // Starts on the address that was kept. This must fail, and it gives a refused
                // address that had slipped into the writer its chance to open the file, which the
                // check below would then reveal.
                EXPECT_FALSE(writer_.Start());
                writer_.Stop();
            }
            std::ifstream in(victim, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), userData);
        }
    }
}

// A push size from the service is taken only when both sides are integers
// within int, positive (after rounding down on the room connection) and
// their area is one the H.264 encoder takes; otherwise the size stays and
// one warning says so.
TEST_F(LiveRoomClientTest, OnlyAnEncodablePushSizeIsTakenFromTheService) {
    const std::string room = createRoom();
    struct Case {
        json width;
        json height;
        int requestW, requestH;  // kept by the application's request, 0: refused
        int connectW, connectH;  // kept by the room connection (rounded down), 0: refused
    };
    // 3840x2160 is 8294400 pixels and passes; 3841x2160 is 8296560 and is refused as given, but
    // rounds to 3840 on connection. 3844 is already a multiple of 4, so it stays too large on both
    // paths. 2x2 is fine for the request and becomes 0x0 on connection.
    const Case cases[] = {
        {1280, 720, 1280, 720, 1280, 720},
        {1922, 1081, 1922, 1081, 1920, 1080},
        {3840, 2160, 3840, 2160, 3840, 2160},
        {3841, 2160, 0, 0, 3840, 2160},
        {3844, 2160, 0, 0, 0, 0},
        {16000, 9000, 0, 0, 0, 0},
        {100000, 100000, 0, 0, 0, 0},
        {-8, -8, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0},
        {2, 2, 2, 2, 0, 0},
        {int64_t{5000000000}, int64_t{5000000000}, 0, 0, 0, 0},
        {int64_t{INT32_MIN}, 4, 0, 0, 0, 0},
        {uint64_t{18446744073709551615u}, 720, 0, 0, 0, 0},
    };
    // This size does not occur in the table, so a size that was kept cannot be confused with one
    // that was taken.
    constexpr int kKeptW = 640;
    constexpr int kKeptH = 360;
    for (AddressPath path : {AddressPath::Request, AddressPath::Connect}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(static_cast<int>(path)) + " " + c.width.dump() + "x" + c.height.dump());
            const json reply = {{"url", std::string(kRtmpBase) + "/k"}, {"width", c.width}, {"height", c.height}};
            live({{"cmd", "script"}, {"op", "pushUrl"}, {"actions", json::array({{{"response", reply}}})}});
            client_->width.store(kKeptW);
            client_->height.store(kKeptH);
            vrltest::LogCapture log;
            const auto before = callbacks_->connects().size();
            if (path == AddressPath::Request) {
                Done done;
                client_->getLiveRoomPushUrl(room, done.fn());
                ASSERT_TRUE(done.wait());
                // A refused size does not fail the request: the address is still good, so the code
                // stays 200 here and the connect result stays 0 on the other path.
                EXPECT_EQ(done.code(), 200);
            } else {
                client_->ReqPushURL();
                ASSERT_TRUE(vrl::test::waitUntil([&] { return callbacks_->connects().size() > before; }));
                EXPECT_EQ(callbacks_->connects().back(), 0);
            }
            const int w = path == AddressPath::Request ? c.requestW : c.connectW;
            const int h = path == AddressPath::Request ? c.requestH : c.connectH;
            EXPECT_EQ(client_->width.load(), w == 0 ? kKeptW : w);
            EXPECT_EQ(client_->height.load(), h == 0 ? kKeptH : h);
            // One warning covers the pair, and both sides are kept together, so a good height is
            // not combined with an old width.
            EXPECT_EQ(log.count("from the service refused"), w == 0 ? 1u : 0u);
        }
    }
}

TEST_F(LiveRoomClientTest, TheUnfinishedRoomIsTheFirstSuspendedOneOfThisUserThatHasNotRunOut) {
    // Both times come from the server clock rather than the wall clock: one an hour ahead, the
    // other a second in the past.
    const int64_t later = vrl::KitClock::serverMs() + 3600000;
    const int64_t past = vrl::KitClock::serverMs() - 1000;
    // The first five rooms each miss by one point: another creator, a status other than SUSPEND,
    // an end time that has passed, the status in lower case, and a creator sent as a string. The
    // last two both qualify, so the order in the reply decides between them.
    const json rooms = json::array({
        {{"roomId", "other"}, {"watchUrl", "w0"}, {"creator", kUid + 1}, {"status", "SUSPEND"}, {"endTime", later}},
        {{"roomId", "live"}, {"watchUrl", "w1"}, {"creator", kUid}, {"status", "INLIVE"}, {"endTime", later}},
        {{"roomId", "over"}, {"watchUrl", "w2"}, {"creator", kUid}, {"status", "SUSPEND"}, {"endTime", past}},
        {{"roomId", "lower"}, {"watchUrl", "w3"}, {"creator", kUid}, {"status", "suspend"}, {"endTime", later}},
        {{"roomId", "bad"}, {"watchUrl", "w4"}, {"creator", "42"}, {"status", "SUSPEND"}, {"endTime", later}},
        {{"roomId", "first"}, {"watchUrl", "w5"}, {"creator", kUid}, {"status", "SUSPEND"}, {"endTime", later}},
        {{"roomId", "second"}, {"watchUrl", "w6"}, {"creator", kUid}, {"status", "SUSPEND"}, {"endTime", later}},
    });
    live({{"cmd", "script"}, {"op", "allNotEnd"}, {"actions", json::array({{{"response", rooms}}})}});
    Done done;
    client_->getNotEndLiveRoomList(done.fn());
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(done.count(), 1u);
    EXPECT_EQ(done.code(), 200);
    // The room id comes first and the watch address second. The badly typed creator is skipped
    // without failing the whole reply, and "second" is not added to the results.
    EXPECT_EQ(done.results(), (std::vector<std::string>{"first", "w5"}));
}

}  // namespace

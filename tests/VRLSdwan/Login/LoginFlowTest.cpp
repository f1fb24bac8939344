// The login flows end to end: the real REST facade and HTTPS client against
// the loopback test service with its account role enabled.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "tests/VRLSdwan/Login/LoginTestSupport.h"
#include "VRLSdwan/Http/corbalith/VRLCorApi.h"
#include "VRLSdwan/Http/corbalith/VRLHttpApi.h"
#include "VRLSdwan/Http/corbalith/VRLHttpSettings.h"
#include "VRLSdwan/Login/VRLAccountArchive.h"
#include "VRLSdwan/Login/VRLLoginCodes.h"
#include "VRLSdwan/Login/VRLLoginManagerImpl.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLCommonUtil.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "VRLSdwan/Utils/VRLNetworkState.h"
#include "VRLSdwan/VRLOption.h"
#include "tests/support/FakeReachabilitySource.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestProcess.h"
#include "tests/support/TestService.h"

namespace {

using logintest::CompletionProbe;
using logintest::RecordingDelegate;
using Json = nlohmann::json;

// The id and secret go both into the client's option and into the service's app table in SetUp(),
// so the two sides agree.
constexpr const char* kAppId = "loginapp";
constexpr const char* kSecret = "login-app-secret";
constexpr const char* kWord = "plmokn";
constexpr int64_t kUid = 424242;
constexpr const char* kUserSecret = "user-secret";
// The child process of the restart test finds its settings here.
constexpr const char* kChildEnv = "VRL_LOGIN_CHILD_CONFIG";

// readlink() adds no terminating NUL, so the string is built from the returned length. A failed
// call yields an empty string.
std::string ownExecutable() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// A manager over the real facade, its monitor, and an observer.
struct Client {
    // The kernel source and the observer already exist here, because default member initialisers
    // run before the constructor body. The observer is added before a test can call init(), so it
    // hears the events of a refresh that init() starts.
    Client(int port, const std::string& dataDir) : dir(dataDir) {
        option = VRLOption(kAppId, kSecret);
        option.env = "127.0.0.1:" + std::to_string(port);
        api = std::make_shared<VRLHttpApi>(option);
        api->init();
        monitor = std::make_shared<VRLNetworkState>(kernel);
        monitor->start();
        manager = std::make_shared<VRLLoginManagerImpl>(option, api, monitor, dir);
        manager->addDelegate(observer);
    }
    // Stops the monitor while all members still exist. They are then destroyed in reverse order of
    // declaration, the manager first and the facade and monitor it was given later.
    ~Client() { monitor->stop(); }

    VRLOption option;
    std::string dir;
    std::shared_ptr<VRLHttpApi> api;
    // The tests change reachability through this source, with setReachable() followed by
    // announce(), so no real network change is needed.
    std::shared_ptr<vrltest::FakeReachabilitySource> kernel = std::make_shared<vrltest::FakeReachabilitySource>(true);
    std::shared_ptr<VRLNetworkState> monitor;
    std::shared_ptr<RecordingDelegate> observer = std::make_shared<RecordingDelegate>();
    std::shared_ptr<VRLLoginManagerImpl> manager;
};

class LoginFlow : public ::testing::Test {
protected:
    // The test CA is trusted and the verify word is set before the client is built, and the
    // service gets the same word and app secret. If an ASSERT fails here, the test body is skipped
    // but TearDown() still runs, which is fine with pointers that are still null.
    void SetUp() override {
        VRLDispatch::sharedInst().init(-1);
        // This offset outlives a single test, so a value left by an earlier login would carry over
        // into this one.
        gDeltaOfTimestampWithServer() = 0;
        const auto& certs = vrltest::TestCertificates::shared();
        vrltest::trustTestCa(certs);
        VRLCorApi::setVerifyWord(kWord);
        service = std::make_unique<vrltest::TestService>(certs.serverCert(), certs.serverKey());
        ASSERT_TRUE(service->ok()) << service->error();
        ASSERT_TRUE(service->restConfig({{"apps", {{kAppId, kSecret}}}, {"verify_word", kWord}}));
        // Two users are known: "alice", whom the service maps to uid 777001, and kUid with its own
        // secret.
        ASSERT_TRUE(accounts({{"cmd", "config"},
                              {"enabled", true},
                              {"users", {{"alice", 777001}}},
                              {"secrets", {{std::to_string(kUid), kUserSecret}}}}));
        client = std::make_unique<Client>(service->restPort(), dir.path());
    }
    // The client goes first, so its manager is released before the service it talks to stops.
    void TearDown() override {
        client.reset();
        service.reset();
        vrltest::clearTestCa();
    }

    // Takes the command by value to add the role to it. A reply without "ok" counts as a refusal.
    bool accounts(Json cmd) {
        cmd["role"] = "accounts";
        return service->command(cmd).value("ok", false);
    }
    Json accountState() { return service->command({{"role", "accounts"}, {"cmd", "state"}}); }
    // Gives an empty string for a uid without a token, which the logout test uses to see that the
    // token was withdrawn.
    std::string serviceToken(int64_t uid) { return accountState()["tokens"].value(std::to_string(uid), ""); }
    std::string serviceKey(int64_t uid) { return accountState()["keys"].value(std::to_string(uid), ""); }

    // Every request the service saw held to the protocol.
    void expectCleanRequests() {
        for (const auto& r : service->restRequests()) {
            EXPECT_TRUE(r["errors"].empty()) << r.dump(2);
        }
    }

    // A failed ASSERT returns from this helper only: the test is marked failed, but its body goes
    // on after the call.
    void loginByUid(const std::map<std::string, std::string>& params = {{"countryCode", "44"}}) {
        CompletionProbe done;
        client->manager->login(kUid, 9001, kUserSecret, params, done.completion());
        ASSERT_TRUE(done.wait(std::chrono::seconds(20)));
        ASSERT_EQ(done.code(), 0);
        ASSERT_TRUE(done.onSharedQ());
    }

    std::string archivePath() const { return dir.file(VRLAccountArchive::kFileName); }

    vrltest::TestDataDir dir;
    std::unique_ptr<vrltest::TestService> service;
    std::unique_ptr<Client> client;
};

TEST_F(LoginFlow, UidLoginStoresAccountAndNewProcessRefreshesIt) {
    // Capturing starts before the login, so the search at the end covers the lines written while
    // the token and key arrive.
    vrltest::LogCapture logs;
    client->manager->init();
    // With no archive in the fresh directory, init() has nothing to refresh and sends no request.
    EXPECT_EQ(service->restRequests().size(), 0u);
    loginByUid();
    // Read without waiting, so this also requires that both login events reach the observer before
    // the completion runs.
    EXPECT_EQ(client->observer->summary(), "login:1 login:2");

    const VRLAccount a = client->manager->activeAccount();
    EXPECT_EQ(a.uid, kUid);
    EXPECT_EQ(a.rid, 9001);
    EXPECT_EQ(a.countryCode, "44");
    EXPECT_EQ(a.atoken, serviceToken(kUid));
    EXPECT_EQ(VRLCommonUtil::bin_to_hex(a.ikey), serviceKey(kUid));  // decrypted right
    EXPECT_TRUE(client->manager->hasLogin());

    struct stat st {};
    ASSERT_EQ(::stat(archivePath().c_str(), &st), 0);
    // The archive holds what a new process needs to refresh the login, so group and others get no
    // access.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The number of requests so far is also the zero-based index of the first one the child will
    // send.
    const size_t before = service->restRequests().size();

    // A new process finds the archive and refreshes (steps 5 then 6).
    const std::string config = dir.file("child.json");
    {
        // The inner block closes the stream at its end, so the file is complete before the child
        // reads it.
        std::ofstream out(config);
        out << Json{{"port", service->restPort()},
                    {"dir", dir.path()},
                    {"ca", vrltest::TestCertificates::shared().caCert()},
                    {"uid", kUid}}
                   .dump();
    }
    std::string output;
    // The variable is set through env for the child alone, so the child test still skips itself in
    // this process. The filter runs that one test in the same executable.
    const int rc = vrltest::runCommand({"/usr/bin/env", std::string(kChildEnv) + "=" + config, ownExecutable(),
                                        "--gtest_filter=LoginFlowChild.RestoresAndRefreshes"},
                                       &output);
    EXPECT_EQ(rc, 0) << output;
    // A skipped test also exits with 0, but is not counted as passed, so this line shows that the
    // child test really ran.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    const auto requests = service->restRequests(before + 1, 10000);
    ASSERT_GT(requests.size(), before);
    // The child's first request must be the refresh, with no login before it.
    EXPECT_EQ(requests[before]["endpoint"], "refreshTokenForUid");
    expectCleanRequests();

    for (const auto& r : logs.records()) {
        EXPECT_EQ(r.text.find(a.atoken), std::string::npos) << r.text;
        EXPECT_EQ(r.text.find(serviceKey(kUid)), std::string::npos) << r.text;
    }
}

// Run by the test above in a new process; skipped on its own.
TEST(LoginFlowChild, RestoresAndRefreshes) {
    const char* path = std::getenv(kChildEnv);
    if (!path) GTEST_SKIP() << "runs only as the child of the restart test";
    const Json cfg = Json::parse(vrltest::readFile(path));
    VRLDispatch::sharedInst().init(-1);
    // Changes a copy of the current settings and sets it back, so the other settings keep their
    // values.
    auto s = VRLHttpSettings::current();
    s.extraRootCaFile = cfg["ca"].get<std::string>();
    VRLHttpSettings::set(s);
    VRLCorApi::setVerifyWord(kWord);
    vrltest::LogCapture logs;
    Client client(cfg["port"].get<int>(), cfg["dir"].get<std::string>());
    client.manager->init();
    // init() itself puts the status under way. The result comes later through the observer, as
    // steps 5 and 6.
    EXPECT_EQ(client.manager->loginStatus(), VRLLoginManagerImpl::kStatusUnderWay);
    ASSERT_TRUE(client.observer->waitFor(2, std::chrono::seconds(20)));
    EXPECT_EQ(client.observer->summary(), "login:5 login:6");
    EXPECT_TRUE(client.manager->hasLogin());
    EXPECT_EQ(client.manager->currentAccount(), cfg["uid"].get<int64_t>());
    EXPECT_TRUE(logs.contains("refresh token when loginmgr init."));
}

TEST_F(LoginFlow, DirectLoginThenRefreshProvesTheKey) {
    client->manager->init();
    CompletionProbe done;
    client->manager->loginDirect(55, "alice", done.completion());
    ASSERT_TRUE(done.wait(std::chrono::seconds(20)));
    EXPECT_EQ(done.code(), 0);
    // The test passed only the name "alice"; the uid comes from the service's answer.
    EXPECT_EQ(client->manager->currentAccount(), 777001);
    EXPECT_EQ(client->manager->activeAccount().countryCode, "809");
    // Unlike a uid login, a direct login leaves no archive file, so a restart has nothing to
    // restore.
    EXPECT_NE(::access(archivePath().c_str(), F_OK), 0);

    // The service checks the refresh's key proof against the key it issued.
    client->manager->refreshToken();
    // The count runs from the start of the test: two login events plus two refresh events make
    // four.
    ASSERT_TRUE(client->observer->waitFor(4, std::chrono::seconds(20)));
    EXPECT_EQ(client->observer->summary(), "login:1 login:2 login:5 login:6");
    EXPECT_EQ(client->manager->activeAccount().atoken, serviceToken(777001));
    expectCleanRequests();
}

TEST_F(LoginFlow, AutoRefreshFollowsTheTokenLifetime) {
    // The manual clock is in place before the login, so the token's lifetime is measured on it and
    // passes only when the test advances it.
    vrl::ScopedManualClock clock;
    ASSERT_TRUE(accounts({{"cmd", "config"}, {"expire", 30}}));
    client->manager->init();
    loginByUid();
    // loginByUid() returns once the completion has run. The poll leaves room for the expiry to be
    // set after that.
    ASSERT_TRUE(vrl::test::waitUntil([&] { return client->manager->refreshExpireMs() != 0; }));
    EXPECT_EQ(client->manager->refreshExpireMs(), 30000u);
    const std::string first = client->manager->activeAccount().atoken;
    // The service's 30 seconds are 30000 ms here. Advancing by exactly that much must start the
    // refresh, with no call to refreshToken().
    vrl::KitClock::advanceMsForTesting(30000);
    ASSERT_TRUE(client->observer->waitFor(4, std::chrono::seconds(20)));
    EXPECT_EQ(client->observer->summary(), "login:1 login:2 login:5 login:6");
    // The token must be a new one and also the one the service now holds, so neither a kept nor an
    // invented token passes.
    EXPECT_NE(client->manager->activeAccount().atoken, first);
    EXPECT_EQ(client->manager->activeAccount().atoken, serviceToken(kUid));
    expectCleanRequests();
}

TEST_F(LoginFlow, ReachabilityRetriesAFailedRefresh) {
    vrl::ScopedManualClock clock;
    client->manager->init();
    loginByUid();
    // The script holds a single answer, so this refresh gets the 503 and the retry below is
    // answered normally.
    ASSERT_TRUE(service->restScript("/AccountMgr/app/refreshToken", Json::array({{{"http_status", 503}}})));
    client->manager->refreshToken();
    ASSERT_TRUE(client->observer->waitFor(4, std::chrono::seconds(20)));
    EXPECT_EQ(client->observer->summary(), "login:1 login:2 login:5 failed:503");
    EXPECT_EQ(client->manager->loginStatus(), VRLLoginManagerImpl::kStatusFailed);

    // The manual clock stands still by itself; without this step the retry would come at the very
    // instant of the failed refresh.
    vrl::KitClock::advanceMsForTesting(60000);
    // Goes down and up again, each with an announcement, so that the second refresh is caused by
    // the network's return alone.
    client->kernel->setReachable(false);
    client->kernel->announce();
    client->kernel->setReachable(true);
    client->kernel->announce();
    ASSERT_TRUE(client->observer->waitFor(6, std::chrono::seconds(20)));
    EXPECT_EQ(client->observer->summary(), "login:1 login:2 login:5 failed:503 login:5 login:6");
    EXPECT_TRUE(client->manager->hasLogin());
}

TEST_F(LoginFlow, KickWithDetailsDropsAccountAndArchive) {
    client->manager->init();
    loginByUid();
    // The kick is only prepared here. The client learns of it from the answer to its next refresh,
    // where status 871 becomes reason 1 and the details pass through unchanged.
    ASSERT_TRUE(accounts({{"cmd", "kick"},
                          {"uid", kUid},
                          {"status", 871},
                          {"details", {{"ip", "198.51.100.4"}, {"kickTime", 1765000000000LL}, {"deviceName", "tablet"}}}}));
    client->manager->refreshToken();
    ASSERT_TRUE(client->observer->waitFor(4, std::chrono::seconds(20)));
    const auto ev = client->observer->events().back();
    ASSERT_EQ(ev.kind, "kick");
    EXPECT_EQ(ev.kick.reason, 1);
    EXPECT_EQ(ev.kick.ip, "198.51.100.4");
    EXPECT_EQ(ev.kick.kickTime, 1765000000000LL);
    EXPECT_EQ(ev.kick.deviceName, "tablet");
    // A kick returns the status to initial, not to failed, and the archive must go too, or the
    // next start would restore the account.
    EXPECT_EQ(client->manager->loginStatus(), VRLLoginManagerImpl::kStatusInitial);
    EXPECT_FALSE(client->manager->hasLogin());
    EXPECT_NE(::access(archivePath().c_str(), F_OK), 0);
}

TEST_F(LoginFlow, LogoutWithdrawsTheTokenAndForcedLogoutSurvivesRefusal) {
    client->manager->init();
    loginByUid();
    CompletionProbe out;
    client->manager->logout(out.completion());
    ASSERT_TRUE(out.wait(std::chrono::seconds(20)));
    EXPECT_EQ(out.code(), 0);
    EXPECT_EQ(client->observer->summary(), "login:1 login:2 logout");
    EXPECT_EQ(serviceToken(kUid), "");
    EXPECT_NE(::access(archivePath().c_str(), F_OK), 0);
    expectCleanRequests();

    // The first logout removed the account, so a new login is needed. The scripted 500 then
    // refuses the logout: the completion gets that code and the account stays.
    loginByUid();
    ASSERT_TRUE(service->restScript("/AccountMgr/app/loginout", Json::array({{{"http_status", 500}}})));
    CompletionProbe refused;
    client->manager->logout(refused.completion());
    ASSERT_TRUE(refused.wait(std::chrono::seconds(20)));
    EXPECT_EQ(refused.code(), 500);
    EXPECT_TRUE(client->manager->hasLogin());

    ASSERT_TRUE(service->restScript("/AccountMgr/app/loginout", Json::array({{{"drop", true}}})));
    CompletionProbe forced;
    // With the second argument true, the account and its archive go even though the connection is
    // dropped without an answer, and the completion still reports 0.
    client->manager->logout(forced.completion(), true);
    ASSERT_TRUE(forced.wait(std::chrono::seconds(20)));
    EXPECT_EQ(forced.code(), 0);
    EXPECT_FALSE(client->manager->hasLogin());
    EXPECT_NE(::access(archivePath().c_str(), F_OK), 0);
}

// Broken answers of every kind: the observer hears a failure, the completion
// gets one code, the status leaves "under way", nothing is stored.
TEST_F(LoginFlow, MalformedAnswersFailCleanly) {
    client->manager->init();
    // One list serves both halves of the test, first as answers to a login and then to a refresh.
    // "missing fields" carries no uid, ikey or atoken, and "service refuses" is well formed but
    // has a status other than 0.
    const std::vector<std::pair<const char*, Json>> actions = {
        {"not json", {{"raw_body", "this is not json"}}},
        {"no response", {{"omit_response", true}}},
        {"response is text", {{"response", "hello"}}},
        {"missing fields", {{"response", {{"activated", 1}, {"expire", 60}, {"stimestamp", 1}}}}},
        {"dropped", {{"drop", true}}},
        {"service refuses", {{"status", 1002}, {"response", nullptr}}},
    };
    for (const auto& [name, action] : actions) {
        ASSERT_TRUE(service->restScript("/AccountMgr/app/login", Json::array({action})));
        CompletionProbe done;
        client->manager->login(kUid, 1, kUserSecret, {}, done.completion());
        ASSERT_TRUE(done.wait(std::chrono::seconds(20))) << name;
        EXPECT_NE(done.code(), 0) << name;
        // A second completion would be queued on SharedQ behind the first.
        ASSERT_TRUE(vrl::test::drainStrand(VRLDispatch::sharedInst().SharedQ)) << name;
        EXPECT_EQ(done.calls(), 1) << name;
        const auto ev = client->observer->events().back();
        EXPECT_EQ(ev.kind, "failed") << name;
        // The observer and the completion must be given the same code, whatever went wrong.
        EXPECT_EQ(ev.value, done.code()) << name;
        EXPECT_EQ(client->manager->loginStatus(), VRLLoginManagerImpl::kStatusFailed) << name;
        EXPECT_EQ(client->manager->currentAccount(), 0) << name;
        EXPECT_NE(::access(archivePath().c_str(), F_OK), 0) << name;
    }

    // The second half needs an account to refresh, so one login succeeds first. The clock becomes
    // manual only here, before that login.
    vrl::ScopedManualClock clock;
    loginByUid();
    for (const auto& [name, action] : actions) {
        vrl::KitClock::advanceMsForTesting(60000);
        ASSERT_TRUE(service->restScript("/AccountMgr/app/refreshToken", Json::array({action})));
        // The count is taken before the call, since events pile up over the cases. Each refresh
        // adds two: step 5, then the failure.
        const size_t n = client->observer->events().size();
        client->manager->refreshToken();
        ASSERT_TRUE(client->observer->waitFor(n + 2, std::chrono::seconds(20))) << name;
        EXPECT_EQ(client->observer->events().back().kind, "failed") << name;
        EXPECT_EQ(client->manager->loginStatus(), VRLLoginManagerImpl::kStatusFailed) << name;
        // A failed refresh keeps the account, whereas a failed login above left the uid at 0.
        EXPECT_EQ(client->manager->currentAccount(), kUid) << name;
    }
}

}  // namespace

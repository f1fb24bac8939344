/*
 * Drives the login manager through logins, refreshes, kicks, logouts and network changes with
 * scripted requests in place of the service. A test starts a call, looks up the request it
 * produced, answers it from another thread, then checks the completion code, the observer's
 * events, the account and the archive file. Time is moved by hand where rate limits and refresh
 * timers matter. The dispatch queues, server offset, clock, debug setting and login registry are
 * shared by the process, so tests reset or restore what they change.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "tests/VRLSdwan/Login/LoginTestSupport.h"
#include "VRLSdwan/Login/VRLAccountArchive.h"
#include "VRLSdwan/Login/VRLLoginCodes.h"
#include "VRLSdwan/Login/VRLLoginAnswer.h"
#include "VRLSdwan/Login/VRLLoginManagerImpl.h"
#include "VRLSdwan/Login/VRLLoginManagerNative.h"
#include "VRLSdwan/Login/VRLProcessLogins.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "VRLSdwan/Utils/VRLNetworkState.h"
#include "tests/support/FakeReachabilitySource.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestDataDir.h"

namespace {

using logintest::CompletionProbe;
using logintest::FakeLoginRequests;
using logintest::Json;
using logintest::RecordingDelegate;

// Well below the six-hour cap on the refresh delay, so logins that use it get the uncut 3,600,000
// ms.
constexpr int64_t kExpireSec = 3600;

class LoginManager : public ::testing::Test {
protected:
    void SetUp() override {
        VRLDispatch::sharedInst().init(-1);
        // The offset is global and an answered login moves it, so an earlier test's value would
        // otherwise show up here.
        gDeltaOfTimestampWithServer() = 0;
        manager = makeManager();
    }
    void TearDown() override {
        // Unanswered replies hold the manager; let it go.
        fake->dropAll();
    }

    // The observer is added before init, so anything init tells is recorded too. The manager lives
    // in a shared_ptr because requests under way keep it alive.
    std::shared_ptr<VRLLoginManagerImpl> makeManager() {
        auto m = std::make_shared<VRLLoginManagerImpl>(fake, monitor, dataDir);
        m->addDelegate(observer);
        m->init();
        return m;
    }

    // Logs in by user id and waits for the completion.
    void loginWithUid(int64_t uid, int64_t expireSec = kExpireSec, const std::string& token = "token-0123456789") {
        // A failed ASSERT in this helper leaves the helper, not the calling test, which then goes
        // on with the login incomplete.
        CompletionProbe done;
        // Taken before the call, so n is the index of the request this login is about to send,
        // however many came before.
        const size_t n = fake->count();
        manager->login(uid, 77, "secret", {{"countryCode", "86"}}, done.completion());
        ASSERT_TRUE(fake->waitFor(n + 1));
        const auto req = fake->request(n);
        // The answer carries uid 0, yet the account ends up with the uid that was asked for. The
        // server time is set 5 s behind the local clock, which gives an offset of 5000 ms.
        fake->answer(n, 200, FakeLoginRequests::loginAnswer(req, 0, token, expireSec, vrl::KitClock::wallMs() - 5000));
        ASSERT_TRUE(done.wait());
        ASSERT_EQ(done.code(), 0);
    }

    // Needs at least one request: with none, the unsigned subtraction wraps to a huge index.
    size_t lastIndex() const { return fake->count() - 1; }

    // Members are built from top to bottom: dataDir needs dir, and monitor needs kernel. The
    // manager comes last and is destroyed first, while what it was given still exists.
    vrltest::TestDataDir dir;
    std::string dataDir = dir.path();
    std::shared_ptr<FakeLoginRequests> fake = std::make_shared<FakeLoginRequests>();
    std::shared_ptr<RecordingDelegate> observer = std::make_shared<RecordingDelegate>();
    std::shared_ptr<vrltest::FakeReachabilitySource> kernel =
        std::make_shared<vrltest::FakeReachabilitySource>(false);
    std::shared_ptr<VRLNetworkState> monitor = std::make_shared<VRLNetworkState>(kernel);
    std::shared_ptr<VRLLoginManagerImpl> manager;
};

// The new directory holds no archive, so init has no account to renew and the manager stays in its
// initial state.
TEST_F(LoginManager, FreshManagerWithoutArchiveSendsNothing) {
    EXPECT_EQ(fake->count(), 0u);
    EXPECT_FALSE(manager->hasLogin());
    EXPECT_EQ(manager->currentAccount(), 0);
    EXPECT_EQ(manager->loginStatus(), VRLLoginManagerImpl::kStatusInitial);
    EXPECT_EQ(manager->deltaTimeOfLocalAndServer(), 0);
}

TEST_F(LoginManager, DebugSwitchComesFromTheSetting) {
    EXPECT_FALSE(manager->debugMode());
    VRLLoginManagerNative::setDebugSwitch(true);
    auto other = makeManager();
    EXPECT_TRUE(other->debugMode());
    // The setting is static and outlives the test; left on, it would break the first check here on
    // a repeated run.
    VRLLoginManagerNative::setDebugSwitch(false);
}

TEST_F(LoginManager, DirectLoginFillsAccountTellsStepsAndCompletesOnSharedQ) {
    vrltest::LogCapture logs;
    CompletionProbe done;
    manager->loginDirect(4242, "alice", done.completion());
    EXPECT_EQ(observer->summary(), "login:1");  // told before any request, on this thread
    EXPECT_EQ(manager->loginStatus(), VRLLoginManagerImpl::kStatusUnderWay);
    ASSERT_TRUE(fake->waitFor(1));
    const auto req = fake->request(0);
    EXPECT_EQ(req.kind, "loginDirect");
    EXPECT_EQ(req.rid, "4242");
    EXPECT_EQ(req.accountId, "alice");

    const std::string token = "tok-direct-abcdef";
    fake->answer(0, 200, FakeLoginRequests::loginAnswer(req, 901, token, kExpireSec));
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(done.code(), 0);
    EXPECT_TRUE(done.onSharedQ());
    EXPECT_EQ(observer->summary(), "login:1 login:2");

    const VRLAccount a = manager->activeAccount();
    // Unlike a login by user id, this one takes its uid from the answer.
    EXPECT_EQ(a.uid, 901);
    EXPECT_EQ(a.rid, 4242);
    EXPECT_EQ(a.ikey, logintest::sampleKey());
    EXPECT_EQ(a.atoken, token);
    EXPECT_EQ(a.activated, 1);
    // The caller gave no country code, so the account carries this default.
    EXPECT_EQ(a.countryCode, "809");
    EXPECT_TRUE(manager->hasLogin());
    EXPECT_EQ(manager->refreshExpireMs(), static_cast<uint64_t>(kExpireSec * 1000));
    // A login by name is not stored.
    EXPECT_TRUE(vrltest::readFile(dataDir + VRLAccountArchive::kFileName).empty());
    EXPECT_EQ(logs.count(token), 0u);
    // The token has 17 characters, so the mask shows 17 / 5 = 3 in front and 4 behind. The
    // unmasked token must not appear in any log line.
    EXPECT_TRUE(logs.contains("callback uid 901, token tok********cdef"));
}

TEST_F(LoginManager, UidLoginStoresOwnerOnlyArchiveAndSetsServerOffset) {
    // With the clock standing still the offset below is exactly 5000; on a running clock the time
    // spent on the answer would be added to it.
    vrl::ScopedManualClock clock;
    vrltest::LogCapture logs;
    const std::string token = "tok-uid-secret-value";
    loginWithUid(5150, kExpireSec, token);
    EXPECT_EQ(observer->summary(), "login:1 login:2");
    const VRLAccount a = manager->activeAccount();
    EXPECT_EQ(a.uid, 5150);
    EXPECT_EQ(a.rid, 77);
    EXPECT_EQ(a.countryCode, "86");
    EXPECT_EQ(a.ikey, logintest::sampleKey());
    EXPECT_EQ(gDeltaOfTimestampWithServer().load(), 5000);

    struct stat st {};
    ASSERT_EQ(::stat((dataDir + VRLAccountArchive::kFileName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(::stat((dataDir + VRLAccountArchive::kFileName + ".tmp").c_str(), &st), 0);
    for (const auto& r : logs.records()) {
        EXPECT_EQ(r.text.find(token), std::string::npos) << r.text;
        EXPECT_EQ(r.text.find("a0a7aeb5"), std::string::npos) << r.text;  // the key's first bytes in hex
    }
}

TEST_F(LoginManager, UidLoginWithoutCountryCodeKeepsTheOldOne) {
    loginWithUid(5151);
    CompletionProbe done;
    // The parameters are empty this time, so the "86" of the first login has to survive the second
    // answer.
    manager->login(5151, 78, "secret", {}, done.completion());
    ASSERT_TRUE(fake->waitFor(2));
    fake->answer(1, 200, FakeLoginRequests::loginAnswer(fake->request(1), 0, "t2", kExpireSec));
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(manager->activeAccount().countryCode, "86");
}

TEST_F(LoginManager, RobotLoginTellsNoStartAndSendsDecimalName) {
    CompletionProbe done;
    // The number does not fit in 32 bits, so a narrowing on the way to the decimal name would
    // show.
    manager->robotLogin(123456789012LL, 9, done.completion());
    EXPECT_EQ(observer->summary(), "");
    // Unlike the other logins, a robot login leaves the status and the observer alone until the
    // answer comes.
    EXPECT_EQ(manager->loginStatus(), VRLLoginManagerImpl::kStatusInitial);
    ASSERT_TRUE(fake->waitFor(1));
    const auto req = fake->request(0);
    EXPECT_EQ(req.kind, "robotLogin");
    EXPECT_EQ(req.accountId, "123456789012");
    fake->answer(0, 200, FakeLoginRequests::loginAnswer(req, 31, "robot-token", kExpireSec));
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(done.code(), 0);
    EXPECT_EQ(manager->activeAccount().uid, 31);
    EXPECT_EQ(manager->activeAccount().countryCode, "809");
    EXPECT_TRUE(vrltest::readFile(dataDir + VRLAccountArchive::kFileName).empty());
}

// Every failed or unusable login answer ends in status 4, one onLoginFailed
// and one completion with the same code; the account stays empty.
TEST_F(LoginManager, FailedAndMalformedLoginAnswersFailCleanly) {
    struct Case {
        const char* name;
        int status;
        int error;
        std::function<Json(const logintest::SentRequest&)> payload;
        int expected;
    };
    auto good = [](const logintest::SentRequest& r) { return FakeLoginRequests::loginAnswer(r, 44, "tok", 60); };
    // These helpers spoil one field of an otherwise good answer, so each case fails for one
    // reason. The answer is built from the sent request because the key is encrypted under that
    // request's passphrase. The inner lambdas capture by value, since they outlive the call that
    // makes them.
    auto without = [good](const char* key) {
        return [good, key](const logintest::SentRequest& r) {
            Json j = good(r);
            j.erase(key);
            return j;
        };
    };
    auto with = [good](const char* key, Json v) {
        return [good, key, v](const logintest::SentRequest& r) {
            Json j = good(r);
            j[key] = v;
            return j;
        };
    };
    const int bad = VRLLoginCodes::kMalformedReply;
    // Status 200 with a usable payload is the one way to succeed. Other statuses become the code
    // themselves, and status 0 with error 0 becomes -1. A 32-byte key takes 64 hex digits, so
    // "abcd" is too short and 64 times 'z' has the right length but is not hex.
    const std::vector<Case> cases = {
        {"service refuses", 403, 0, good, 403},
        {"http 500", 500, 500, good, 500},
        {"nothing known", 0, 0, good, -1},
        {"transport error", 2, 2, good, 2},
        {"payload null", 200, 0, [](const logintest::SentRequest&) { return Json(); }, bad},
        {"payload array", 200, 0, [](const logintest::SentRequest&) { return Json::array({1, 2}); }, bad},
        {"no uid", 200, 0, without("uid"), bad},
        {"uid as text", 200, 0, with("uid", "44"), bad},
        {"no ikey", 200, 0, without("ikey"), bad},
        {"short ikey", 200, 0, with("ikey", "abcd"), bad},
        {"ikey not hex", 200, 0, with("ikey", std::string(64, 'z')), bad},
        {"token as number", 200, 0, with("atoken", 5), bad},
        {"activated as text", 200, 0, with("activated", "yes"), bad},
        {"no expire", 200, 0, without("expire"), bad},
        {"expire as float", 200, 0, with("expire", 1.5), bad},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        CompletionProbe done;
        const size_t before = observer->events().size();
        // One manager goes through all the cases, so each also shows that a failed login does not
        // stop the next. Each case sends one request, which makes i its index.
        manager->loginDirect(1, "bob", done.completion());
        ASSERT_TRUE(fake->waitFor(i + 1)) << c.name;
        fake->answer(i, c.status, c.payload(fake->request(i)), c.error);
        ASSERT_TRUE(done.wait()) << c.name;
        EXPECT_EQ(done.code(), c.expected) << c.name;
        EXPECT_TRUE(done.onSharedQ()) << c.name;
        const auto ev = observer->events();
        // Two events per case: the start of the login and its failure.
        ASSERT_EQ(ev.size(), before + 2) << c.name;
        EXPECT_EQ(ev.back().kind, "failed") << c.name;
        EXPECT_EQ(ev.back().value, c.expected) << c.name;
        EXPECT_EQ(manager->loginStatus(), VRLLoginManagerImpl::kStatusFailed) << c.name;
        EXPECT_EQ(manager->currentAccount(), 0) << c.name;
    }
}

TEST_F(LoginManager, UidLoginAnswerWithoutServerTimeFails) {
    CompletionProbe done;
    manager->login(6, 7, "s", {}, done.completion());
    ASSERT_TRUE(fake->waitFor(1));
    Json j = FakeLoginRequests::loginAnswer(fake->request(0), 0, "t", 60);
    // A login by user id sets the server offset from this field, so an answer without it is
    // refused as a whole and nothing is stored.
    j.erase("stimestamp");
    fake->answer(0, 200, j);
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(done.code(), VRLLoginCodes::kMalformedReply);
    EXPECT_TRUE(vrltest::readFile(dataDir + VRLAccountArchive::kFileName).empty());
}

TEST_F(LoginManager, RequestDroppedUnansweredStillCompletesOnce) {
    CompletionProbe done;
    manager->loginDirect(1, "carol", done.completion());
    ASSERT_TRUE(fake->waitFor(1));
    // Destroying the reply callback uncalled counts as an answer. Without that, a caller would
    // wait for ever when the request layer shuts down.
    fake->drop(0);
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(done.code(), VRLLoginCodes::kCancelled);
    EXPECT_EQ(manager->loginStatus(), VRLLoginManagerImpl::kStatusFailed);
    // A second completion would be queued on SharedQ behind the first.
    ASSERT_TRUE(vrl::test::drainStrand(VRLDispatch::sharedInst().SharedQ));
    EXPECT_EQ(done.calls(), 1);
}

TEST_F(LoginManager, RefreshRateLimitSkipsAndWarnsOnTheSteadyClock) {
    vrl::ScopedManualClock clock;
    vrltest::LogCapture logs;
    manager->refreshToken();  // the first one always goes
    // The count is read without waiting: a refresh is sent before the call returns. It goes out
    // even though no account is logged in.
    ASSERT_EQ(fake->count(), 1u);
    vrl::KitClock::advanceMsForTesting(500);
    // Half a second after the last one the refresh is dropped, not put off: no request follows
    // later.
    manager->refreshToken();
    EXPECT_EQ(fake->count(), 1u);
    EXPECT_EQ(logs.count("Too often refreshToken. last:"), 1u);
    EXPECT_TRUE(logs.contains(". Skip"));

    vrl::KitClock::advanceMsForTesting(30000);
    // Now 30.5 s after the last one sent: the refresh goes through, but still with a warning. At
    // 60 s the warning is gone as well.
    manager->refreshToken();
    EXPECT_EQ(fake->count(), 2u);
    EXPECT_TRUE(logs.contains("Will skip in future version"));

    // A wall clock set back does not hold refreshes up.
    gDeltaOfSteadyAndWallTime() += 3600 * 1000;
    vrl::KitClock::advanceMsForTesting(60000);
    logs.clear();
    manager->refreshToken();
    EXPECT_EQ(fake->count(), 3u);
    EXPECT_FALSE(logs.contains("Too often"));
    // The offset is global; left an hour out, it would shift the wall time of later tests.
    gDeltaOfSteadyAndWallTime() -= 3600 * 1000;
    // Four calls but three events: a skipped refresh tells the observer nothing.
    EXPECT_EQ(observer->summary(), "login:5 login:5 login:5");
}

TEST_F(LoginManager, AutoRefreshIsCappedAndFiresOnSerialQ) {
    vrl::ScopedManualClock clock;
    vrltest::LogCapture logs;
    loginWithUid(7001, 25000);  // 25,000,000 ms asked
    // The completion can run before the timer is armed, so the delay has to be polled for.
    ASSERT_TRUE(vrl::test::waitUntil([&] { return manager->refreshExpireMs() != 0; }));
    EXPECT_EQ(manager->refreshExpireMs(), VRLLoginManagerImpl::kMaxAutoRefreshMs);
    EXPECT_TRUE(logs.contains("set refreshToken timer. Old expire:0, toset:21600000"));
    const size_t sent = fake->count();

    vrl::KitClock::advanceMsForTesting(static_cast<int64_t>(VRLLoginManagerImpl::kMaxAutoRefreshMs) - 1000);
    // Real time, to give a timer that fires too early the chance to send its request; the manual
    // clock stands 1 s short of the cap.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(fake->count(), sent);
    vrl::KitClock::advanceMsForTesting(1000);
    ASSERT_TRUE(fake->waitFor(sent + 1));
    EXPECT_EQ(fake->request(sent).kind, "refreshToken");
    EXPECT_TRUE(logs.contains("auto refresh token by token expire. 7001"));
}

TEST_F(LoginManager, NegativeLifetimeIsAcceptedAndArmsTheLongestRefreshDelay) {
    // A lifetime below zero read as the unsigned delay is beyond the cap, for
    // a login and for a refresh alike.
    vrl::ScopedManualClock clock;
    vrltest::LogCapture logs;
    loginWithUid(7002, -1);
    // The negative lifetime does not make the login fail, nor does it start a refresh at once.
    EXPECT_EQ(manager->loginStatus(), VRLLoginManagerImpl::kStatusLoggedIn);
    EXPECT_EQ(manager->currentAccount(), 7002);
    ASSERT_TRUE(logintest::waitUntil([&] { return manager->refreshExpireMs() != 0; }));
    EXPECT_EQ(manager->refreshExpireMs(), VRLLoginManagerImpl::kMaxAutoRefreshMs);
    EXPECT_TRUE(logs.contains("set refreshToken timer. Old expire:0, toset:21600000"));

    manager->removeActiveAccount();  // silences the login's timer
    loginWithUid(7002, 60);
    vrl::KitClock::advanceMsForTesting(60000);
    manager->refreshToken();
    ASSERT_TRUE(fake->waitFor(fake->count()));
    const size_t i = lastIndex();
    ASSERT_EQ(fake->request(i).kind, "refreshToken");
    fake->answer(i, 200, Json{{"atoken", "renewed-token"}, {"activated", 1}, {"expire", -3600},
                              {"stimestamp", vrl::KitClock::wallMs()}});
    // The login just before set 60000 ms, so seeing the cap here proves that the refresh answer's
    // own negative lifetime was used.
    ASSERT_TRUE(logintest::waitUntil([&] { return manager->refreshExpireMs() == VRLLoginManagerImpl::kMaxAutoRefreshMs; }));
    EXPECT_EQ(manager->loginStatus(), VRLLoginManagerImpl::kStatusLoggedIn);
    EXPECT_EQ(manager->activeAccount().atoken, "renewed-token");
}

TEST(LoginAnswer, RefreshDelayFromTheLifetime) {
    // Seconds are cut to 21601 before they are multiplied, so INT64_MAX gives 21,601,000 ms
    // instead of overflowing. That is still above the cap of 21,600,000, so the manager can tell
    // that it has to cut. Negative values give the cap itself.
    const struct {
        int64_t expireSec;
        uint64_t delayMs;
    } cases[] = {
        {0, 0},
        {30, 30000},
        {21600, VRLLoginManagerImpl::kMaxAutoRefreshMs},
        {21601, 21601000},  // above the cap; the manager cuts it
        {INT64_MAX, 21601000},
        {-1, VRLLoginManagerImpl::kMaxAutoRefreshMs},
        {INT64_MIN, VRLLoginManagerImpl::kMaxAutoRefreshMs},
    };
    for (const auto& c : cases) {
        VRLLoginAnswer a;
        a.expireSec = c.expireSec;
        EXPECT_EQ(a.refreshDelayMs(), c.delayMs) << c.expireSec;
    }
}

TEST_F(LoginManager, TimersArmedBeforeLogoutDoNothing) {
    vrl::ScopedManualClock clock;
    loginWithUid(7002, 10);
    ASSERT_TRUE(vrl::test::waitUntil([&] { return manager->refreshExpireMs() != 0; }));
    CompletionProbe out;
    manager->logout(out.completion());
    // Request 0 was the login, so the logout is request 1.
    ASSERT_TRUE(fake->waitFor(2));
    fake->answer(1, 200, Json());
    ASSERT_TRUE(out.wait());
    const size_t sent = fake->count();
    // Twice the 10 s lifetime, so the timer armed by the login is due; it must see that its
    // account is gone and send nothing.
    vrl::KitClock::advanceMsForTesting(20000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(fake->count(), sent);
}

TEST_F(LoginManager, RefreshAcceptedReplacesTokenInMemoryOnly) {
    vrl::ScopedManualClock clock;
    loginWithUid(7003, kExpireSec, "old-token-value");
    const std::string stored = vrltest::readFile(dataDir + VRLAccountArchive::kFileName);
    // No clock step is needed first: the login does not count towards the refresh limit.
    manager->refreshToken();
    const size_t i = lastIndex();
    EXPECT_EQ(fake->request(i).account.atoken, "old-token-value");
    EXPECT_EQ(manager->loginStatus(), VRLLoginManagerImpl::kStatusUnderWay);
    // The flag is a JSON boolean here and a number in other tests; both are accepted, while text
    // is refused for a login.
    fake->answer(i, 200, Json{{"atoken", "new-token-value"}, {"activated", true}, {"expire", 120},
                              {"stimestamp", vrl::KitClock::wallMs() - 250}});
    // The events are complete as soon as the answer returns: 5 marks the refresh starting, 6 the
    // refresh accepted.
    EXPECT_EQ(observer->summary(), "login:1 login:2 login:5 login:6");
    EXPECT_EQ(manager->activeAccount().atoken, "new-token-value");
    EXPECT_EQ(manager->loginStatus(), VRLLoginManagerImpl::kStatusLoggedIn);
    EXPECT_EQ(manager->refreshExpireMs(), 120000u);
    EXPECT_EQ(gDeltaOfTimestampWithServer().load(), 250);
    // The file keeps the token of the login, byte for byte. What is read back after a restart is
    // therefore the older token.
    EXPECT_EQ(vrltest::readFile(dataDir + VRLAccountArchive::kFileName), stored);
}

TEST_F(LoginManager, UnusableRefreshAnswerFailsInsteadOfStayingUnderWay) {
    // In order: null, an array, no token, the lifetime as text, and no server time.
    const std::vector<Json> payloads = {
        Json(), Json::array(), Json{{"activated", 1}, {"expire", 5}, {"stimestamp", 1}},
        Json{{"atoken", "t"}, {"activated", 1}, {"expire", "5"}, {"stimestamp", 1}},
        Json{{"atoken", "t"}, {"activated", 1}, {"expire", 5}}};
    vrl::ScopedManualClock clock;
    for (const auto& p : payloads) {
        // A refresh skipped by the rate limit would send nothing, and lastIndex would point at the
        // request already answered.
        vrl::KitClock::advanceMsForTesting(60000);
        manager->refreshToken();
        fake->answer(lastIndex(), 200, p);
        EXPECT_EQ(manager->loginStatus(), VRLLoginManagerImpl::kStatusFailed) << p.dump();
        const auto ev = observer->events();
        EXPECT_EQ(ev.back().kind, "failed");
        EXPECT_EQ(ev.back().value, VRLLoginCodes::kMalformedReply);
    }
}

TEST_F(LoginManager, KickCodesReachObserverAndDropTheAccount) {
    struct Case {
        int status;
        Json payload;
        int reason;
        int64_t kickTime;
        const char* device;
        const char* ip;
    };
    // Details are passed on for 871 with an object as payload, and reason becomes 1; the ip sent
    // with 869 is ignored. Fields of the wrong type fall back to empty or 0 without losing the
    // kick itself.
    const std::vector<Case> cases = {
        {868, Json(), 0, 0, "", ""},
        {869, Json{{"ip", "10.1.1.1"}}, 0, 0, "", ""},
        {870, Json(), 0, 0, "", ""},
        {871, Json{{"ip", "192.0.2.7"}, {"kickTime", 1700000000123LL}, {"deviceName", "laptop"}}, 1,
         1700000000123LL, "laptop", "192.0.2.7"},
        {871, Json("not an object"), 0, 0, "", ""},
        {871, Json{{"ip", 5}, {"kickTime", "soon"}}, 1, 0, "", ""},
    };
    vrl::ScopedManualClock clock;
    int64_t uid = 8100;
    for (const auto& c : cases) {
        vrl::KitClock::advanceMsForTesting(60000);
        // The kick of the round before removed the account, so each round logs in again, under a
        // new uid.
        loginWithUid(++uid);
        manager->refreshToken();
        fake->answer(lastIndex(), c.status, c.payload);
        const auto ev = observer->events();
        ASSERT_EQ(ev.back().kind, "kick") << c.status;
        EXPECT_EQ(ev.back().kick.reason, c.reason) << c.status;
        EXPECT_EQ(ev.back().kick.kickTime, c.kickTime) << c.status;
        EXPECT_EQ(ev.back().kick.deviceName, c.device) << c.status;
        EXPECT_EQ(ev.back().kick.ip, c.ip) << c.status;
        // A kick sets the status back to initial, whereas a refused refresh leaves it at failed
        // and keeps the account.
        EXPECT_EQ(manager->loginStatus(), VRLLoginManagerImpl::kStatusInitial);
        EXPECT_FALSE(manager->hasLogin());
        EXPECT_EQ(manager->currentAccount(), 0);
        struct stat st {};
        // The stored account goes too, so a restart cannot bring the kicked login back.
        EXPECT_NE(::stat((dataDir + VRLAccountArchive::kFileName).c_str(), &st), 0) << c.status;
    }
}

TEST_F(LoginManager, LogoutNormalAndForced) {
    vrl::ScopedManualClock clock;
    loginWithUid(9001);
    const std::string file = dataDir + VRLAccountArchive::kFileName;

    // Refused and not forced: the failure code, nothing dropped, nobody told.
    CompletionProbe refused;
    manager->logout(refused.completion());
    // A refused logout returns the service's code and keeps account and file, so the caller can
    // try again or force it.
    fake->answer(lastIndex(), 500, Json(), 500);
    ASSERT_TRUE(refused.wait());
    EXPECT_EQ(refused.code(), 500);
    EXPECT_TRUE(manager->hasLogin());
    EXPECT_FALSE(vrltest::readFile(file).empty());
    EXPECT_EQ(observer->summary(), "login:1 login:2");

    // Refused but forced: dropped all the same.
    CompletionProbe forced;
    manager->logout(forced.completion(), true);
    // Forcing does not skip the request: the service is still told, and just its answer is
    // disregarded.
    EXPECT_EQ(fake->request(lastIndex()).account.uid, 9001);
    fake->answer(lastIndex(), 2, Json(), 2);
    ASSERT_TRUE(forced.wait());
    EXPECT_EQ(forced.code(), 0);
    EXPECT_EQ(observer->summary(), "login:1 login:2 logout");
    EXPECT_FALSE(manager->hasLogin());
    // Logout leaves the status value as it was, so the status does not tell whether an account is
    // present; hasLogin does.
    EXPECT_EQ(manager->loginStatus(), VRLLoginManagerImpl::kStatusLoggedIn);
    EXPECT_TRUE(vrltest::readFile(file).empty());

    // Accepted.
    vrl::KitClock::advanceMsForTesting(60000);
    loginWithUid(9002);
    CompletionProbe ok;
    manager->logout(ok.completion());
    fake->answer(lastIndex(), 200, Json());
    ASSERT_TRUE(ok.wait());
    EXPECT_EQ(ok.code(), 0);
    EXPECT_EQ(manager->currentAccount(), 0);
    EXPECT_TRUE(vrltest::readFile(file).empty());
}

// The monitor's change signal drives the check; the kernel is scripted.
TEST_F(LoginManager, ReachabilityRetriesOnlyAfterAFailedRefresh) {
    vrl::ScopedManualClock clock;
    monitor->start();
    loginWithUid(9100);
    vrltest::LogCapture logs;
    // A failed ASSERT inside this lambda leaves the lambda, and the test carries on.
    auto networkChanges = [&](bool reachable) {
        kernel->setReachable(reachable);
        ASSERT_TRUE(kernel->announce());
    };

    // Logged in: nothing to do.
    const size_t loggedIn = fake->count();
    // The network comes back while the status is logged in, so no refresh is due.
    networkChanges(true);
    EXPECT_EQ(fake->count(), loggedIn);
    networkChanges(false);

    // A refresh fails: the account stays, status 4.
    manager->refreshToken();
    // A 503 is an ordinary failure, not a kick: the account stays, which is what makes a later
    // retry possible.
    fake->answer(lastIndex(), 503, Json(), 503);
    EXPECT_EQ(manager->loginStatus(), VRLLoginManagerImpl::kStatusFailed);
    EXPECT_EQ(observer->events().back().value, 503);

    // Moves past the rate limit, so the missing request below is owed to the network being down
    // and not to a skipped refresh.
    vrl::KitClock::advanceMsForTesting(60000);
    manager->reachabilityChanged();  // still unreachable: nothing
    EXPECT_EQ(fake->count(), loggedIn + 1);
    networkChanges(true);
    // Two requests since the login: the refresh that failed and the retry set off by the network
    // coming back.
    EXPECT_EQ(fake->count(), loggedIn + 2);
    EXPECT_EQ(fake->request(lastIndex()).kind, "refreshToken");
    EXPECT_TRUE(logs.contains("network state changed and prev login status isn't SUCCESS. try refresh token. 9100"));

    // After a kick the account is gone: nothing to refresh.
    fake->answer(lastIndex(), 869, Json());
    // Past the rate limit again, so an unchanged count can be put down to the missing account.
    vrl::KitClock::advanceMsForTesting(60000);
    networkChanges(false);
    networkChanges(true);
    EXPECT_EQ(fake->count(), loggedIn + 2);
    monitor->stop();
}

TEST_F(LoginManager, ObserverAddedWhileLoggedInHearsStepSixOnMainQ) {
    loginWithUid(9200);
    auto late = std::make_shared<RecordingDelegate>();
    // A late observer is told at once that a login exists, in each addDelegate call, even when it
    // is already in the set.
    manager->addDelegate(late);
    manager->addDelegate(late);
    ASSERT_TRUE(late->waitFor(2));
    const auto ev = late->events();
    ASSERT_EQ(ev.size(), 2u);  // one per call, but one entry in the set
    EXPECT_EQ(ev[0].kind, "login");
    EXPECT_EQ(ev[0].value, 6);
    EXPECT_TRUE(ev[0].onMainQ);

    auto gone = std::make_shared<RecordingDelegate>();
    manager->addDelegate(gone);
    // Drops the test's last reference to an observer that was added, so the notice below has to
    // cope with one that may be gone.
    gone.reset();
    manager->callbackAll(VRLLoginStepRefreshed);
    ASSERT_TRUE(late->waitFor(3));
    // Two events from the two calls and one from callbackAll; a double entry in the set would have
    // made it four.
    EXPECT_EQ(late->events().size(), 3u);
}

TEST_F(LoginManager, RequestInFlightKeepsManagerAliveUntilAnswered) {
    CompletionProbe done;
    manager->loginDirect(1, "dave", done.completion());
    std::weak_ptr<VRLLoginManagerImpl> weak = manager;
    manager.reset();
    // The pending reply holds a reference to the manager, so the owner may let go in the middle of
    // a login and the completion still runs.
    EXPECT_FALSE(weak.expired());
    fake->answer(0, 403, Json());
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(done.code(), 403);
    // Answering releases that reference, and the manager ends with it instead of keeping itself
    // alive.
    EXPECT_TRUE(weak.expired());
}

TEST_F(LoginManager, ConcurrentReadersWhileAnswersRewriteTheAccount) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!stop) {
                // activeAccount hands out a copy, so its strings can be read while an answer
                // replaces the token on another thread.
                const VRLAccount a = manager->activeAccount();
                (void)a.atoken.size();
                (void)manager->hasLogin();
                (void)manager->currentAccount();
                // Adding and removing observers runs against the notices that the main thread's
                // logins send out, so the observer set is contended as well as the account.
                auto d = std::make_shared<RecordingDelegate>();
                manager->addDelegate(d);
                manager->removeDelegate(d);
            }
        });
    }
    vrl::ScopedManualClock clock;
    for (int i = 0; i < 20; ++i) {
        loginWithUid(9300 + i, 60, "token-" + std::to_string(i));
        // Two seconds are enough to get past the limit that drops a refresh after half a second;
        // the request answered below is then the refresh.
        vrl::KitClock::advanceMsForTesting(2000);
        manager->refreshToken();
        fake->answer(lastIndex(), 200, Json{{"atoken", "r" + std::to_string(i)}, {"activated", 0}, {"expire", 60},
                                            {"stimestamp", 0}});
    }
    stop = true;
    for (auto& t : readers) t.join();
    // The refresh of the last round wrote last, so its token has to be the one left.
    EXPECT_EQ(manager->activeAccount().atoken, "r19");
}

}  // namespace

// The process-wide registry follows each manager's login: published when a
// login is accepted, withdrawn at logout and when the manager ends; another
// manager's uid is not this one's.
TEST_F(LoginManager, ProcessRegistryFollowsLoginLogoutAndTheManagersEnd) {
    vrl::ScopedManualClock clock;
    EXPECT_FALSE(VRLProcessLogins::isOwnLogin(7301));
    loginWithUid(7301);
    EXPECT_TRUE(VRLProcessLogins::isOwnLogin(7301));
    // The second argument leaves one manager out of the search. Asked on its own behalf, the
    // manager does not find its own login, and no other manager holds this uid.
    EXPECT_FALSE(VRLProcessLogins::isOwnLogin(7301, manager.get()));
    EXPECT_FALSE(VRLProcessLogins::isOwnLogin(7302));
    // Zero stands for no account and must not match a manager that is logged out.
    EXPECT_FALSE(VRLProcessLogins::isOwnLogin(0));

    CompletionProbe out;
    manager->logout(out.completion());
    fake->answer(lastIndex(), 200, Json());
    ASSERT_TRUE(out.wait());
    EXPECT_FALSE(VRLProcessLogins::isOwnLogin(7301));

    vrl::KitClock::advanceMsForTesting(60000);
    loginWithUid(7303);
    EXPECT_TRUE(VRLProcessLogins::isOwnLogin(7303));
    // An unanswered request would keep the manager alive past the reset, and the registry entry
    // would stay with it.
    fake->dropAll();
    manager.reset();
    EXPECT_FALSE(VRLProcessLogins::isOwnLogin(7303));
}

// The relay check at registration against scripted answers of the test
// service: the keyed session list, its plain and built-in fallbacks, an
// expired token, and the UDP list's plain fallback with the earlier keys
// kept.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/VRLSdwan/Core/FacadeTestSupport.h"
#include "VRLSdwan/Core/VRLRelayArchive.h"
#include "VRLSdwan/Utils/KitSettings.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestService.h"

using facadetest::ScriptedFactory;
using Json = nlohmann::json;

namespace {

constexpr const char* kApp = "list-app";
constexpr const char* kSessionKeyed = "/relaymgr/relay/list/sessionrelaywithauth";
constexpr const char* kSessionPlain = "/relay/list/sessionrelay";
constexpr const char* kUdpKeyed = "/relaymgr/relay/list/udprelaywithauth";
constexpr const char* kUdpPlain = "/relay/list/udprelay";

template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace

TEST(VRLSdwanRelayList, SessionListFallbacksAndTheExpiredToken) {
    vrltest::TestService service(vrltest::TestCertificates::shared().serverCert(),
                                 vrltest::TestCertificates::shared().serverKey());
    ASSERT_TRUE(service.ok()) << service.error();
    ASSERT_TRUE(service.restConfig({{"apps", {{kApp, ""}}}}));
    vrltest::trustTestCa(vrltest::TestCertificates::shared());
    const std::string env = "127.0.0.1:" + std::to_string(service.restPort());
    const Json keyedOk = {{"response", Json::array({{{"address", "127.0.0.1:7001"}, {"pubkey", "02aa"}}})}};
    const Json plainOk = {{"response", Json::array({"127.0.0.1:7005", "127.0.0.1:7006"})}};
    struct Case {
        const char* name;
        Json keyedActions;
        Json plainActions;
        VRLSdwan::RelayList expected;
        bool setUp;  // the signalling is set up with the list
        size_t keyedRequests;  // all the keyed requests the case makes
    };
    const Case cases[] = {
        {"keyed list", Json::array({keyedOk}), Json::array(), {{"127.0.0.1:7001", "02aa"}}, true, 1},
        {"404: plain list", Json::array({{{"http_status", 200}, {"status", 404}}}), Json::array({plainOk}),
         {{"127.0.0.1:7005", ""}, {"127.0.0.1:7006", ""}}, true, 1},
        {"failure, then keyed again", Json::array({{{"status", 500}}, keyedOk}), Json::array(),
         {{"127.0.0.1:7001", "02aa"}}, true, 2},
        // After the built-in list a refresh of the session list is started.
        {"two failures: built-in list of the environment",
         Json::array({{{"status", 500}}, {{"status", 500}}, {{"status", 500}}}), Json::array(),
         {{env + ":19001", ""}, {env + ":443", ""}}, true, 3},
        {"expired token: wait for the refresh", Json::array({{{"status", 867}}}), Json::array(), {}, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(service.command({{"role", "rest_api"}, {"cmd", "clear"}}).value("ok", false));
        ASSERT_TRUE(service.restScript(kSessionKeyed, c.keyedActions));
        if (!c.plainActions.empty()) {
            ASSERT_TRUE(service.restScript(kSessionPlain, c.plainActions));
        }
        vrltest::TestDataDir dir;
        auto factory = std::make_shared<ScriptedFactory>(61);
        VRLOption option(kApp, "");
        option.env = env;
        auto sdwan = VRLSdwan::createWithEnv(option, factory, dir.path());
        if (c.setUp) {
            ASSERT_TRUE(waitFor([&] { return factory->signal->registrations.load() >= 1; }));
            std::lock_guard<std::mutex> lk(factory->signal->mutex);
            EXPECT_EQ(factory->signal->sessionRelays, c.expected);
        } else {
        }
        // Every request of this case has been answered before the next
        // case scripts the service again.
        auto keyedCount = [&] {
            size_t n = 0;
            for (const auto& r : service.restRequests()) n += r.value("path", "") == kSessionKeyed;
            return n;
        };
        ASSERT_TRUE(waitFor([&] { return keyedCount() == c.keyedRequests; }));
        if (!c.setUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_EQ(factory->signal->registrations.load(), 0);
        }
        sdwan->close();
    }
    vrltest::clearTestCa();
}

TEST(VRLSdwanRelayList, ShortKeyedUdpListFallsBackToThePlainOneKeepingEarlierKeys) {
    vrltest::TestService service(vrltest::TestCertificates::shared().serverCert(),
                                 vrltest::TestCertificates::shared().serverKey());
    ASSERT_TRUE(service.ok()) << service.error();
    ASSERT_TRUE(service.restConfig({{"apps", {{kApp, ""}}}}));
    vrltest::trustTestCa(vrltest::TestCertificates::shared());
    vrltest::TestDataDir dir;
    // An earlier run stored keys for two relays.
    {
        VRLRelayArchive archive;
        archive.setAppDataPathPre(dir.path());
        archive.archiveUdpRelays({{"127.0.0.1:9101", "03b1"}, {"127.0.0.1:9102", "03b2"}});
    }
    // The stored list is not empty, so registration checks only the session
    // list; the periodic update then fetches the UDP list.
    ASSERT_TRUE(service.restDefault(kUdpKeyed, {{"response", Json::array({{{"address", "127.0.0.1:9103"},
                                                                            {"pubkey", "03b3"}}})}}));
    ASSERT_TRUE(service.restDefault(kUdpPlain, {{"response", Json::array({"127.0.0.1:9102", "127.0.0.1:9104"})}}));
    auto factory = std::make_shared<ScriptedFactory>(62);
    VRLOption option(kApp, "");
    option.env = "127.0.0.1:" + std::to_string(service.restPort());
    auto sdwan = VRLSdwan::createWithEnv(option, factory, dir.path());
    sdwan->onLogin(VRLLoginStepLoginSucceeded);
    // The keyed answer is too short: the plain list replaces it, and keys
    // the plain list drops come back from before.
    const VRLSdwan::RelayList expected = {
        {"127.0.0.1:9102", ""}, {"127.0.0.1:9104", ""}, {"127.0.0.1:9101", "03b1"}, {"127.0.0.1:9103", "03b3"}};
    EXPECT_TRUE(waitFor([&] { return sdwan->udpRelayListForTesting() == expected; }));
    // Only the plain list (its own entries) is stored.
    VRLSdwan::RelayList stored;
    ASSERT_TRUE(waitFor([&] {
        stored.clear();
        VRLRelayArchive archive;
        archive.setAppDataPathPre(dir.path());
        archive.unArchiveUdpRelays(stored);
        return stored.size() == 2;
    }));
    EXPECT_EQ(stored, (VRLSdwan::RelayList{{"127.0.0.1:9102", ""}, {"127.0.0.1:9104", ""}}));
    sdwan->close();
    vrltest::clearTestCa();
}

namespace {

// The facade registers in `env` while its REST requests go to `restEnv`
// (the test service): the development environment's own host is a
// deployment setting that points nowhere here.
class FactoryWithRestEnv : public ScriptedFactory {
public:
    FactoryWithRestEnv(int64_t uid, std::string restEnv) : ScriptedFactory(uid), restEnv_(std::move(restEnv)) {}
    std::shared_ptr<VRLHttpApi> createVRLHttpApi(VRLOption& option) override {
        VRLOption rest = option;
        rest.env = restEnv_;
        return def_service_factory::createVRLHttpApi(rest);
    }

private:
    std::string restEnv_;
};

// Restores the deployment settings the test changes.
struct FixedAccountSettings {
    FixedAccountSettings(const std::string& token, const std::vector<std::string>& dev) {
        VRLSdwan::setFixedAccountToken(token);
        VRLSdwan::setBuiltInSessionRelays({}, dev);
    }
    ~FixedAccountSettings() {
        VRLSdwan::setFixedAccountToken(vrl::settings::relay::fixedAccountToken.initial());
        VRLSdwan::setBuiltInSessionRelays({}, {});
    }
};

}  // namespace

// A fixed test account of the development service answered "token expired"
// takes the built-in development list; any other account, environment or
// registration id waits for the token refresh.
TEST(VRLSdwanRelayList, FixedDevelopmentAccountsTakeTheBuiltInListOnAnExpiredToken) {
    vrltest::TestService service(vrltest::TestCertificates::shared().serverCert(),
                                 vrltest::TestCertificates::shared().serverKey());
    ASSERT_TRUE(service.ok()) << service.error();
    ASSERT_TRUE(service.restConfig({{"apps", {{kApp, ""}}}}));
    vrltest::trustTestCa(vrltest::TestCertificates::shared());
    const std::string restEnv = "127.0.0.1:" + std::to_string(service.restPort());
    constexpr int64_t kUid = 62;
    const std::string token = "token-" + std::to_string(kUid);  // the fake login's
    struct Case {
        const char* name;
        std::string env;
        std::string setting;
        int64_t rid;
        bool setUp;
    };
    const Case cases[] = {
        {"fixed account in dev", "dev", token, 5, true},
        {"registration id 100", "dev", token, 100, false},
        {"another token", "dev", "MORVA", 5, false},
        {"setting empty", "dev", "", 5, false},
        {"not the dev environment", restEnv, token, 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FixedAccountSettings settings(c.setting, {"127.0.0.1:7009"});
        ASSERT_TRUE(service.command({{"role", "rest_api"}, {"cmd", "clear"}}).value("ok", false));
        ASSERT_TRUE(service.restScript(kSessionKeyed, Json::array({{{"status", 867}}})));
        vrltest::TestDataDir dir;
        vrltest::LogCapture log;
        auto factory = std::make_shared<FactoryWithRestEnv>(kUid, restEnv);
        factory->login->setRid(c.rid);
        VRLOption option(kApp, "");
        option.env = c.env;
        auto sdwan = VRLSdwan::createWithEnv(option, factory, dir.path());
        // The handler logs the expired token before it decides.
        ASSERT_TRUE(waitFor([&] { return log.contains("failed by status 867"); }));
        if (c.setUp) {
            ASSERT_TRUE(waitFor([&] { return factory->signal->registrations.load() >= 1; }));
            std::lock_guard<std::mutex> lk(factory->signal->mutex);
            EXPECT_EQ(factory->signal->sessionRelays, (VRLSdwan::RelayList{{"127.0.0.1:7009", ""}}));
        } else {
            sdwan->close();
            EXPECT_EQ(factory->signal->registrations.load(), 0);
        }
        sdwan->close();
    }
    vrltest::clearTestCa();
}

// The three services the screen-share participant plugs into its own
// transport facade, on the real facade and the loopback test service.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <typeinfo>

#include "OXKit/ShareClient/ScreenRecorderLoginManager.h"
#include "OXKit/ShareClient/ScreenRecorderUIApplication.h"
#include "OXKit/ShareClient/screen_sdwan_service_factory.h"
#include "VRLSdwan/Core/VRLUdpTester.h"
#include "VRLSdwan/Http/corbalith/VRLHttpApi.h"
#include "VRLSdwan/Login/VRLLoginCodes.h"
#include "VRLSdwan/Signal/VRLSignalManagerImpl.h"
#include "VRLSdwan/Utils/VRLNetworkState.h"
#include "tests/OXKit/kit/OXKitTestSupport.h"
#include "tests/support/TestWait.h"

using kittest::KitTest;

namespace {

// Runs the screen-share participant's UI application, its service factory and its login manager,
// the last two inside a real facade that talks to a local test service. The fixture configures
// that service, then builds and registers a facade; each fixture test picks the login manager out
// of it and closes the facade at the end. Login results are judged from two sides: what the login
// manager reports and which requests the service recorded.
class ScreenShareAdapters : public KitTest {
protected:
    // A facade made with the screen-share factory, registered with the service.
    std::shared_ptr<VRLSdwan> screenFacade() {
        VRLOption option(kittest::kAppId, kittest::kSecret);
        option.env = startService();
        // The service knows its one user, 1001, before the facade registers, so the later login by
        // the text "1001" has an account to match.
        EXPECT_TRUE(service_->command({{"role", "accounts"}, {"cmd", "config"}, {"enabled", true},
                                       {"users", {{"1001", 1001}}}})
                        .value("ok", false));
        auto facade = VRLSdwan::createWithEnv(option, std::make_shared<screen_sdwan_service_factory>(), dir_.path());
        facade->registerWithOption(option, dir_.path());
        return facade;
    }

    size_t specialLogins() {
        size_t n = 0;
        // A recorded request without an endpoint yields a JSON null, which equals no string, so it
        // is not counted.
        for (const auto& r : service_->restRequests()) n += r.value("endpoint", nlohmann::json()) == "robotLogin";
        return n;
    }
};

}  // namespace

TEST(ScreenRecorderUIApplicationTest, ShowsNoMemberAndAnswersLaterOnAPoolThread) {
    VRLDispatch::sharedInst().init(-1);
    ScreenRecorderUIApplication app;
    std::atomic<bool> answered{false};
    // Starts as true, and the two counts below start at 1, so the expected values can only come
    // from the callback.
    std::atomic<bool> onCaller{true};
    size_t members = 1;
    size_t others = 1;
    const auto caller = std::this_thread::get_id();
    app.getDisplayedUserVideoInfo({11, 12, 13}, [&](std::shared_ptr<std::vector<VRLMemberUIStruct_t>> list,
                                                    std::vector<long long> more) {
        onCaller = std::this_thread::get_id() == caller;
        // A null list becomes 99 and fails the check for 0: the answer must be an empty list, not
        // a missing one.
        members = list ? list->size() : 99;
        others = more.size();
        // Set last: the waiting thread reads the plain counts only after it sees this atomic flag,
        // so their writes are already visible to it.
        answered = true;
    });
    ASSERT_TRUE(vrl::test::waitUntil([&] { return answered.load(); }));
    // Posted, never called inside the query: it ran on another thread.
    EXPECT_FALSE(onCaller.load());
    EXPECT_EQ(members, 0u);
    EXPECT_EQ(others, 0u);
}

TEST_F(ScreenShareAdapters, FactoryChangesOnlyTheLoginManager) {
    const auto facade = screenFacade();
    EXPECT_TRUE(std::dynamic_pointer_cast<ScreenRecorderLoginManager>(facade->loginManager));
    ASSERT_TRUE(facade->uiApp && facade->signalManager && facade->httpApi && facade->networkState);
    // The dynamic types of what the factory made; each object is named
    // first so that typeid reads a plain reference.
    const VRLUIApplication& ui = *facade->uiApp;
    const auto& signals = *facade->signalManager;
    const VRLHttpApi& http = *facade->httpApi;
    const VRLNetworkState& network = *facade->networkState;
    // typeid compares the exact dynamic type, so even a subclass would fail here, whereas the cast
    // above would also accept one.
    EXPECT_EQ(typeid(ui), typeid(VRLUIApplication));
    EXPECT_EQ(typeid(signals), typeid(VRLSignalManagerImpl));
    EXPECT_EQ(typeid(http), typeid(VRLHttpApi));
    EXPECT_EQ(typeid(network), typeid(VRLNetworkState));
    facade->close();
}

TEST_F(ScreenShareAdapters, LoginByUidTextStoresTheIdFirstAndRefusesTextsWithoutANumber) {
    const auto facade = screenFacade();
    const auto login = std::dynamic_pointer_cast<ScreenRecorderLoginManager>(facade->loginManager);
    ASSERT_TRUE(login);

    struct Case {
        const char* text;
        bool sent;
        int64_t stored;
    };
    // The refused texts come first, so the stored id is still 0 and no login request has been
    // counted when they are checked. The second text has 20 digits, beyond the 19 of the largest
    // int64_t, 9223372036854775807.
    const Case cases[] = {
        {"abc", false, 0},
        {"99999999999999999999", false, 0},
        {"1001", true, 1001},
    };
    for (const auto& c : cases) {
        std::atomic<int> calls{0};
        std::atomic<int> code{1};
        login->login(c.text, 7, 7, [&](int rc) {
            // The code is written before the count, since the test reads it as soon as the count
            // leaves 0.
            code = rc;
            ++calls;
        });
        // Stored before the request was answered.
        EXPECT_EQ(login->activeAccount().specialAccountId, c.stored) << c.text;
        ASSERT_TRUE(vrl::test::waitUntil([&] { return calls.load() > 0; }, std::chrono::seconds(20))) << c.text;
        EXPECT_EQ(calls.load(), 1);
        if (!c.sent) {
            EXPECT_EQ(code.load(), VRLLoginCodes::kUnknown) << c.text;
            // A refused text still gets its callback, but no request reaches the service.
            EXPECT_EQ(specialLogins(), 0u) << c.text;
            continue;
        }
        EXPECT_EQ(code.load(), VRLLoginCodes::kSuccess);
        EXPECT_EQ(login->currentAccount(), 1001);
        EXPECT_EQ(specialLogins(), 1u);
    }
    facade->close();
}

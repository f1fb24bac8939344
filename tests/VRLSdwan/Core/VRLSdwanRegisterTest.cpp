// Registration of the transport facade: its start-up sequence against the
// test service (relay lists fetched, tested, ranked and stored, read back by
// a new facade), the shared instance, the demo id, kicks and close.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/VRLSdwan/Core/FacadeTestSupport.h"
#include "VRLSdwan/Core/VRLRelayArchive.h"
#include "VRLSdwan/Core/VRLSdkInfo.h"
#include "VRLSdwan/Core/VRLUdpTester.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLDataDirectory.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLUtils.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SanitizerScale.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestService.h"
#include "tests/support/TestWait.h"
#include "tests/support/TestXRelay.h"
#include "tests/support/TestXServer.h"

using facadetest::ScriptedFactory;

namespace {

constexpr const char* kApp = "reg-app";
constexpr const char* kSecret = "reg-secret";

template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

VRLOption optionFor(int restPort) {
    VRLOption o(kApp, kSecret);
    o.env = "127.0.0.1:" + std::to_string(restPort);
    return o;
}

}  // namespace

TEST(VRLSdwanRegister, StartUpFetchesTestsAndStoresRelayListsThatANewFacadeReadsBack) {
    vrltest::TestService service(vrltest::TestCertificates::shared().serverCert(),
                                 vrltest::TestCertificates::shared().serverKey());
    ASSERT_TRUE(service.ok()) << service.error();
    ASSERT_TRUE(service.restConfig({{"apps", {{kApp, kSecret}}}}));
    vrltest::trustTestCa(vrltest::TestCertificates::shared());
    VRLSdwan::RelayList udp, session;
    nlohmann::json udpReply = nlohmann::json::array(), sessionReply = nlohmann::json::array();
    for (const auto& r : service.relayAdd(5, true)) {
        udp.emplace_back("127.0.0.1:" + std::to_string(r["port"].get<int>()), r["pub"].get<std::string>());
        udpReply.push_back({{"address", udp.back().first}, {"pubkey", udp.back().second}});
    }
    for (const auto& r : service.relayAdd(2, true)) {
        session.emplace_back("127.0.0.1:" + std::to_string(r["port"].get<int>()), r["pub"].get<std::string>());
        sessionReply.push_back({{"address", session.back().first}, {"pubkey", session.back().second}});
    }
    ASSERT_TRUE(service.restDefault("/relaymgr/relay/list/udprelaywithauth", {{"response", udpReply}}));
    ASSERT_TRUE(service.restDefault("/relaymgr/relay/list/sessionrelaywithauth", {{"response", sessionReply}}));

    vrltest::TestDataDir dir;
    std::string dirWithoutSlash = dir.path();
    dirWithoutSlash.pop_back();
    vrltest::LogCapture log;
    auto factory = std::make_shared<ScriptedFactory>(7001);
    auto sdwan = VRLSdwan::createWithEnv(optionFor(service.restPort()), factory, dirWithoutSlash);
    EXPECT_EQ(vrl::DataDirectory::get(), dir.path());
    EXPECT_EQ(sdwan->appDataPath, dir.path());
    EXPECT_EQ(factory->loginCreated.load(), 1);
    EXPECT_EQ(factory->login->inits.load(), 1);
    EXPECT_EQ(factory->login->delegateCount(), 1u);

    // Logged in: the lists are fetched; the session list sets up the
    // signalling, the UDP list is stored and tested.
    ASSERT_TRUE(waitFor([&] { return factory->signal->registrations.load() >= 1; }));
    {
        std::lock_guard<std::mutex> lk(factory->signal->mutex);
        EXPECT_EQ(factory->signal->sessionRelays, session);
        EXPECT_TRUE(factory->signal->handlerTaken);
    }
    ASSERT_TRUE(waitFor([&] { return log.contains("adjusted orderList"); }));
    const auto selected = sdwan->selectedUdpRelays();
    EXPECT_EQ(selected.size(), udp.size());
    for (const auto& s : selected) EXPECT_NE(std::find(udp.begin(), udp.end(), s), udp.end());
    EXPECT_EQ(sdwan->udpRelayListForTesting(), udp);
    EXPECT_EQ(sdwan->getSessionRelays(), session);
    sdwan->close();

    // A new facade over the same directory, nobody logged in: the stored
    // lists come back and the UDP list is tested at once.
    log.clear();
    auto again = std::make_shared<ScriptedFactory>(7001, false);
    auto second = VRLSdwan::createWithEnv(optionFor(service.restPort()), again, dir.path());
    EXPECT_EQ(second->udpRelayListForTesting(), udp);
    EXPECT_EQ(second->getSessionRelays(), session);
    EXPECT_EQ(log.count("to relay test idx"), udp.size());
    second->close();
    vrltest::clearTestCa();
}

TEST(VRLSdwanRegister, EmptyIdRegistersAsDemoOnceAndTheSharedInstanceMovesOnClose) {
    vrltest::TestDataDir dir;
    vrltest::LogCapture log;
    auto unregistered = VRLSdwan::createWithEnv(VRLOption::optionWithAppID(""), std::make_shared<ScriptedFactory>(1), "");
    EXPECT_FALSE(unregistered->isRegisteredForTesting());
    EXPECT_THROW(unregistered->newTransportSession(1, {}, VRLTransportSessionTypeDefault, true), std::runtime_error);

    VRLSdwan::setFallbackUdpRelays({});
    VRLSdwan::setPrivateNetworkFallbackRelay("");
    auto demoFactory = std::make_shared<ScriptedFactory>(11, false);
    auto demo = std::make_shared<VRLSdwan>(demoFactory);
    VRLOption withSecret("", "dropped-secret");
    withSecret.env = "dropped-env";
    demo->registerWithOption(withSecret, dir.path());
    EXPECT_TRUE(demo->isUsingDemoAppID());
    EXPECT_EQ(demo->appSecret(), "");
    EXPECT_NE(g_fn_log_stdout_level.load(), 0);
    // No stored UDP relays and no fallback setting: nothing is invented.
    EXPECT_TRUE(VRLSdwan::fallbackUdpRelays().empty());
    // A refused second registration leaves the data directory where it was.
    const std::string dataDir = vrl::DataDirectory::get();
    vrltest::TestDataDir refusedDir;
    demo->registerWithOption(VRLOption("other", "x"), refusedDir.path());
    EXPECT_TRUE(log.contains("VRLSdwan has already registered, cannot register again!"));
    EXPECT_EQ(vrl::DataDirectory::get(), dataDir);
    EXPECT_EQ(demo->appID(), "demo");
    EXPECT_EQ(demoFactory->loginCreated.load(), 1);

    // The first registered facade is the shared one (unless an earlier test
    // of this process left a registered one there).
    const bool demoIsShared = VRLSdwan::sharedSDK() == demo.get();
    vrltest::TestDataDir dir2;
    VRLSdwan::setPrivateNetworkFallbackRelay("127.0.0.1:9");
    auto second = VRLSdwan::createWithEnv(VRLOption("second", ""), std::make_shared<ScriptedFactory>(12, false),
                                          dir2.path());
    EXPECT_EQ(VRLSdwan::fallbackUdpRelays(), std::vector<std::string>{"127.0.0.1:9"});
    if (demoIsShared) {
        EXPECT_NE(VRLSdwan::sharedSDK(), second.get());
        demo->close();
        ASSERT_NE(VRLSdwan::sharedSDK(), nullptr);
        EXPECT_NE(VRLSdwan::sharedSDK(), demo.get());
        EXPECT_FALSE(VRLSdwan::sharedSDK()->isRegisteredForTesting());
        vrltest::TestDataDir dir3;
        auto third = VRLSdwan::createWithEnv(VRLOption("third", ""), std::make_shared<ScriptedFactory>(13, false),
                                             dir3.path());
        EXPECT_EQ(VRLSdwan::sharedSDK(), third.get());
        third->close();
    }
    // Closing twice only logs the signalling out again.
    demo->close();
    demo->close();
    EXPECT_GE(demoFactory->signal->logouts.load(), 2);
    second->close();
    VRLSdwan::setFallbackUdpRelays({});
    VRLSdwan::setPrivateNetworkFallbackRelay("");
}

TEST(VRLSdwanRegister, KickLogsTheSignallingOutUnlessANewLoginFollowsWithin500Ms) {
    vrl::ScopedManualClock clock;
    vrltest::TestDataDir dir;
    auto factory = std::make_shared<ScriptedFactory>(21, false);
    auto sdwan = VRLSdwan::createWithEnv(VRLOption("kick-app", ""), factory, dir.path());
    auto& logouts = factory->signal->logouts;

    sdwan->onKick(VRLKickInfo{});
    vrl::KitClock::advanceMsForTesting(VRLSdwan::kKickCheckDelayMs - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(logouts.load(), 0);
    vrl::KitClock::advanceMsForTesting(1);
    EXPECT_TRUE(waitFor([&] { return logouts.load() == 1; }));

    sdwan->onKick(VRLKickInfo{});
    factory->login->setAccount(21, "a-new-token");
    vrl::KitClock::advanceMsForTesting(VRLSdwan::kKickCheckDelayMs + 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(logouts.load(), 1);

    // Steps other than a login or a refresh are ignored.
    sdwan->onLogin(VRLLoginStepLoginStarted);
    sdwan->onLogout();
    EXPECT_EQ(logouts.load(), 2);
    sdwan->close();
}

// One thread stores the session relay list while another reads it, and the
// read fills it: a development facade without a list takes the fallback
// relays. The store copies the list under the facade's lock.
TEST(VRLSdwanRegister, SessionListStoredWhileAReadFillsItIsStoredWhole) {
    const std::vector<std::string> fallback{"127.0.0.1:7301", "127.0.0.1:7302"};
    const VRLSdwan::RelayList filled{{fallback[0], ""}, {fallback[1], ""}};
    VRLSdwan::setFallbackUdpRelays(fallback);
    vrltest::TestDataDir dir;
    VRLOption option("store-app", "");
    option.env = "dev";
    // Nobody is logged in: the registration asks the service for nothing.
    auto sdwan = VRLSdwan::createWithEnv(option, std::make_shared<ScriptedFactory>(31, false), dir.path());
    constexpr int kStores = 50;
    std::thread storing([&] {
        for (int i = 0; i < kStores; ++i) sdwan->updateSessionRelayToStore();
    });
    EXPECT_EQ(sdwan->getSessionRelays(), filled);
    storing.join();
    // The storing thread may have ended before the fill.
    sdwan->updateSessionRelayToStore();
    VRLRelayArchive archive;
    archive.setAppDataPathPre(dir.path());
    VRLSdwan::RelayList stored;
    archive.unArchiveSessionRelays(stored);
    EXPECT_EQ(stored, filled);
    sdwan->close();
    VRLSdwan::setFallbackUdpRelays({});
}

// The kit information report at registration, on a healthy X server, with
// no display and with one at $DISPLAY that takes connections and answers
// nothing (a stopped one). The registration asks the screen size once, off
// its own thread, and keeps it for the log headers: the report names the
// size, "0*0" without a display and "unknown" only when the display did not
// answer (it took only a size an earlier query had found, so a healthy
// display read "unknown" too). Neither the registration nor a new log
// file's header waits for the silent server: both once waited for ever.
TEST(VRLSdwanRegister, TheReportNamesTheScreenSizeAndNoSilentXServerHoldsTheRegistrationOrALogHeader) {
    enum class Display { kHealthy, kNone, kSilent };
    struct Row {
        const char* what;
        Display display;
        const char* size;
    };
    // The size each query found is kept for the next header: a silent
    // server after a row that found one still reads "unknown". The first
    // row's registration opens the process's first log file, whose header
    // is written before any query ends: without a display it has the size
    // all the same.
    const std::vector<Row> rows = {
        {"no display", Display::kNone, "0*0"},
        {"a silent X server", Display::kSilent, "unknown"},
        {"a healthy X server", Display::kHealthy, "1234*567"},
    };
    // The registration alone takes some tens of milliseconds, the first in
    // the process; it waits for no X server.
    const auto registersWithin =
        std::chrono::milliseconds(100) + vrl::test::scaledTimeout(std::chrono::milliseconds(500));
    // A bound on the test's own wait for the report, far above the X
    // server's own bounds.
    const auto reportedWithin = vrl::test::scaledTimeout(std::chrono::seconds(20));
    const char* saved = std::getenv("DISPLAY");
    const std::string keep = saved ? saved : "";

    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::unique_ptr<vrltest::TestXServer> healthy;
        std::unique_ptr<vrltest::TestXRelay> silent;
        if (row.display == Display::kHealthy) {
            // Names itself in $DISPLAY while it lives.
            healthy = std::make_unique<vrltest::TestXServer>(1234, 567);
            if (!healthy->started()) GTEST_SKIP() << "Xvfb is not available";
        } else if (row.display == Display::kSilent) {
            silent = std::make_unique<vrltest::TestXRelay>("", nullptr);
            ASSERT_FALSE(silent->display().empty());
            setenv("DISPLAY", silent->display().c_str(), 1);
        } else {
            unsetenv("DISPLAY");
        }
        const std::string line = std::string("\tCurrent screen size:\t") + row.size + "\t";

        vrltest::TestDataDir dir;
        vrltest::LogCapture log;
        auto facade = std::make_shared<VRLSdwan>(std::make_shared<ScriptedFactory>(21, false));
        std::atomic<bool> registered{false};
        std::atomic<bool> headerWritten{false};
        std::string header;
        std::thread registering([&] {
            facade->registerWithOption(VRLOption("screen-size", ""), dir.path());
            registered = true;
            header = getLogHeader();
            headerWritten = true;
        });
        const bool registeredInTime = vrl::test::waitUntil([&] { return registered.load(); }, registersWithin);
        const bool headerInTime = vrl::test::waitUntil([&] { return headerWritten.load(); }, registersWithin);
        std::string firstFileHeader;
        if (&row == &rows.front()) {
            flush_fn_log();
            const std::string file = vrltest::readFile(dir.file(VRLUtils::find_process_name() + ".log"));
            // The header ends with the file's first empty line.
            firstFileHeader = file.substr(0, file.find("\n\n"));
        }
        const bool reported = vrl::test::waitUntil([&] { return log.contains(line); }, reportedWithin);
        // The headers of log files opened from now on take the kept size.
        const std::string laterHeader = getLogHeader();
        // Past the test's waits the silent server goes, which ends any wait on it.
        silent.reset();
        registering.join();
        facade->close();
        healthy.reset();
        if (saved)
            setenv("DISPLAY", keep.c_str(), 1);
        else
            unsetenv("DISPLAY");
        EXPECT_TRUE(registeredInTime) << "the registration waited for the X server";
        EXPECT_TRUE(headerInTime) << "a log header waited for the X server";
        EXPECT_NE(header.find("\tCurrent screen size:\t"), std::string::npos) << header;
        if (&row == &rows.front()) {
            EXPECT_NE(firstFileHeader.find(line), std::string::npos) << firstFileHeader;
        }
        EXPECT_TRUE(reported) << "no report with " << line;
        EXPECT_NE(laterHeader.find(line), std::string::npos) << laterHeader;
        EXPECT_EQ(log.count("\tCurrent screen size:\t"), 1u) << "reports written by the registration";
    }
}

// Keeping the display awake over a private session bus with a scripted
// screen saver, watched by dbus-monitor.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "VRLKit/platform/linux/PowerManager.h"
#include "VRLKit/platform/linux/ScreenSaverInhibitor.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestProcess.h"

namespace {

using namespace std::chrono_literals;
using vrltest::ChildProcess;

constexpr auto kWait = 10000ms;

class PrivateSessionBus : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string socket = dir_.file("bus");
        bus_ = ChildProcess(
            {"dbus-daemon", "--session", "--nofork", "--print-address=1", "--address=unix:path=" + socket});
        std::string line;
        ASSERT_TRUE(bus_.readLine(line, kWait));
        address_ = line;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    }
    void TearDown() override { ::unsetenv("DBUS_SESSION_BUS_ADDRESS"); }

    void startSaver() {
        saver_ = ChildProcess(
            {"/usr/bin/python3", std::string(VRL_TEST_SOURCE_DIR) + "/VRLKit/DeviceUtil/fake_screensaver.py"});
        saver_.waitForLine("READY", kWait);
    }
    // Method calls to the screen saver, one line per call and argument.
    void startMonitor() {
        monitor_ = ChildProcess(
            {"dbus-monitor", "--address", address_, "type='method_call',interface='org.freedesktop.ScreenSaver'"});
        // Its own connection announces itself first: it is listening then.
        monitor_.waitForLine("signal", kWait);
    }
    // Reads the monitor up to the call `member` (and, for a call with a
    // number, that number); returns the calls and numbers seen.
    std::vector<std::string> callsUntil(const std::string& member, bool withNumber) {
        std::vector<std::string> seen;
        std::string line;
        bool inTarget = false;
        while (monitor_.readLine(line, kWait)) {
            if (line.rfind("method call", 0) == 0) {
                const auto at = line.find("member=");
                seen.push_back(at == std::string::npos ? line : line.substr(at + 7));
                inTarget = seen.back() == member;
                if (inTarget && !withNumber) return seen;
                continue;
            }
            const auto n = line.find("uint32 ");
            if (n != std::string::npos && !seen.empty()) {
                seen.push_back(line.substr(n));
                if (inTarget) return seen;
            }
        }
        return seen;
    }

    vrltest::TestDataDir dir_;
    ChildProcess bus_, saver_, monitor_;
    std::string address_;
};

TEST_F(PrivateSessionBus, OneInhibitWhileHeldAndOneUnInhibitWithItsCookie) {
    startSaver();
    startMonitor();
    ASSERT_TRUE(Corbalith::power_manager_setting_keep_screen_on(true));
    EXPECT_EQ(callsUntil("Inhibit", false), std::vector<std::string>{"Inhibit"});
    // Held already: no second call (the next call the monitor sees is the release).
    ASSERT_TRUE(Corbalith::power_manager_setting_keep_screen_on(true));
    ASSERT_TRUE(Corbalith::power_manager_setting_keep_screen_on(false));
    EXPECT_EQ(callsUntil("UnInhibit", true), (std::vector<std::string>{"UnInhibit", "uint32 4242"}));
    EXPECT_FALSE(ScreenSaverInhibitor::shared().held());
    // Releasing again asks nothing.
    EXPECT_TRUE(Corbalith::power_manager_setting_keep_screen_on(false));
    EXPECT_EQ(Corbalith::power_manager_setting_high_performance(true), 0);
    EXPECT_EQ(Corbalith::change_screen_saver(false), 0);
}

TEST_F(PrivateSessionBus, AnUnownedNameGivesOneLineAndFalse) {
    vrltest::LogCapture logs;
    EXPECT_FALSE(Corbalith::power_manager_setting_keep_screen_on(true));
    EXPECT_EQ(logs.count("keep screen on"), 1u);
    EXPECT_FALSE(ScreenSaverInhibitor::shared().held());
}

TEST(NoSessionBus, GivesOneLineAndFalse) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    vrltest::LogCapture logs;
    EXPECT_FALSE(Corbalith::power_manager_setting_keep_screen_on(true));
    EXPECT_EQ(logs.count("keep screen on"), 1u);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace

// Keeping the display awake over a private session bus with a scripted
// screen saver, watched by dbus-monitor.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "VRLKit/platform/linux/PowerManager.h"
#include "VRLKit/platform/linux/ScreenSaverInhibitor.h"
#include "tests/VRLKit/DeviceUtil/PrivateSessionBus.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestDataDir.h"

namespace {

// The fixture shares its name with the helper it wraps, so the helper has to be written with its
// vrltest namespace.
class PrivateSessionBus : public ::testing::Test {
protected:
    void SetUp() override {
        bus_ = std::make_unique<vrltest::PrivateSessionBus>(dir_.file("bus"));
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs without a bus.
        ASSERT_TRUE(bus_->ok());
    }
    void TearDown() override { bus_.reset(); }

    void startSaver() { bus_->startSaver(); }
    void startMonitor() { bus_->startMonitor(); }
    std::vector<std::string> callsUntil(const std::string& member, bool withNumber) {
        return bus_->callsUntil(member, withNumber);
    }

    // Declared before bus_ and so destroyed after it, which keeps the socket's directory in place
    // while the bus runs.
    vrltest::TestDataDir dir_;
    std::unique_ptr<vrltest::PrivateSessionBus> bus_;
};

TEST_F(PrivateSessionBus, OneInhibitWhileHeldAndOneUnInhibitWithItsCookie) {
    startSaver();
    // The monitor has to listen before the first request, or that call would be missed.
    startMonitor();
    ASSERT_TRUE(Corbalith::power_manager_setting_keep_screen_on(true));
    EXPECT_EQ(callsUntil("Inhibit", false), std::vector<std::string>{"Inhibit"});
    // Held already: no second call (the next call the monitor sees is the release).
    ASSERT_TRUE(Corbalith::power_manager_setting_keep_screen_on(true));
    ASSERT_TRUE(Corbalith::power_manager_setting_keep_screen_on(false));
    // Reading continues after the Inhibit seen above, so a repeated Inhibit would appear in this
    // list ahead of the release.
    EXPECT_EQ(callsUntil("UnInhibit", true), (std::vector<std::string>{"UnInhibit", "uint32 4242"}));
    EXPECT_FALSE(ScreenSaverInhibitor::shared().held());
    // Releasing again asks nothing.
    EXPECT_TRUE(Corbalith::power_manager_setting_keep_screen_on(false));
    EXPECT_EQ(Corbalith::power_manager_setting_high_performance(true), 0);
    EXPECT_EQ(Corbalith::change_screen_saver(false), 0);
}

// The bus runs but startSaver is not called, so nobody owns the screen saver's name.
TEST_F(PrivateSessionBus, AnUnownedNameGivesOneLineAndFalse) {
    vrltest::LogCapture logs;
    EXPECT_FALSE(Corbalith::power_manager_setting_keep_screen_on(true));
    EXPECT_EQ(logs.count("keep screen on"), 1u);
    EXPECT_FALSE(ScreenSaverInhibitor::shared().held());
}

// Uses no fixture: the address points to a socket that does not exist, so connecting itself fails.
TEST(NoSessionBus, GivesOneLineAndFalse) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    vrltest::LogCapture logs;
    EXPECT_FALSE(Corbalith::power_manager_setting_keep_screen_on(true));
    EXPECT_EQ(logs.count("keep screen on"), 1u);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace

#include <gtest/gtest.h>

#include <thread>

#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLRateWindow.h"

namespace {

TEST(KitClock, WallAndServerTimeDeriveFromOffsets) {
    // Before any server answer, server-aligned time equals wall-clock time.
    gDeltaOfTimestampWithServer() = 0;
    vrl::ScopedManualClock manual;
    EXPECT_EQ(vrl::KitClock::serverMs(), vrl::KitClock::wallMs());
    const int64_t wallNow = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    EXPECT_NEAR(static_cast<double>(vrl::KitClock::wallMs()), static_cast<double>(wallNow), 1000.0);

    gDeltaOfTimestampWithServer() = 250;
    EXPECT_EQ(vrl::KitClock::serverMs(), vrl::KitClock::wallMs() - 250);
    gDeltaOfTimestampWithServer() = 0;
}

TEST(KitClock, ManualTimeMovesOnlyWhenAdvanced) {
    vrl::ScopedManualClock manual;
    const int64_t t0 = vrl::KitClock::steadyMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(vrl::KitClock::steadyMs(), t0);
    vrl::KitClock::advanceMsForTesting(1500);
    EXPECT_EQ(vrl::KitClock::steadyMs(), t0 + 1500);
}

}  // namespace

// Settable time starts at the real reading each time a test switches it on,
// which may lie inside a window an earlier stretch of settable time opened:
// such a window must not hold back the next test's first event (a sampled
// log line that test looks for, a request it expects).
TEST(KitClock, RateWindowsStartAfreshWhenTheTimeLineChanges) {
    constexpr int64_t kIntervalMs = 1000;
    VRLRateWindow window{1, kIntervalMs};
    {
        vrl::ScopedManualClock clock;
        EXPECT_TRUE(window.admit());
        EXPECT_FALSE(window.admit());
    }
    vrl::ScopedManualClock again;  // the same real reading, give or take
    EXPECT_TRUE(window.admit());
    EXPECT_FALSE(window.admit());
    uint64_t refused = 0;
    vrl::KitClock::advanceMsForTesting(kIntervalMs);
    EXPECT_TRUE(window.admit(&refused));
    EXPECT_EQ(refused, 2u) << "both refusals are still counted";
}

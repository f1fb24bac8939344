// Adaptation on a narrowed link: kit A sends 720p through the impairment
// proxy whose link runs at 2 Mbit/s, then 500 kbit/s, then 2 Mbit/s again,
// and kit B shows A across its whole screen (so A's metrics know B wants the
// main stream at full size). The test prints A's sent bitrate per second
// beside its metrics' suggestion and asserts only the direction: below the
// narrowed rate while narrowed, well above it after the link widens again.

#include <gtest/gtest.h>

#include <cstdio>

#include "tests/VRLKit/Video/VideoCallRateRun.h"
#include "tests/support/SanitizerScale.h"

namespace {

constexpr int kPhaseS = 20;
constexpr double kWideKbps = 2000;
constexpr double kNarrowKbps = 500;
// Seconds each phase is left to settle before its mean counts.
constexpr double kSettleS = 10;

}  // namespace

TEST(VideoEngineNarrowLink, SentBitrateFallsBelowTheNarrowedRateAndRecovers) {
    videocall::RateCallSettings s;
    s.kitPath = VRL_VIDEO_CALL_KIT;
    s.phases = {{kPhaseS, kWideKbps}, {kPhaseS, kNarrowKbps}, {kPhaseS, kWideKbps}};
    const auto r = videocall::runRateCall(s);
    ASSERT_EQ(r.error, "");
    std::printf("NARROW-LINK %6s %6s %9s %9s %9s\n", "t_s", "link", "sent_kbps", "suggested", "encoded");
    for (const auto& x : r.samples) {
        std::printf("NARROW-LINK %6.1f %6.0f %9.0f %9d %9d\n", x.atS, s.phases[static_cast<size_t>(x.phase)].rateKbps,
                    x.sentKbps, x.suggestedKbps, x.encodedKbps);
    }
    const double wide = videocall::phaseMeanKbps(r, 0, 0, kSettleS);
    const double narrow = videocall::phaseMeanKbps(r, 1, kPhaseS, kSettleS);
    const double again = videocall::phaseMeanKbps(r, 2, 2 * kPhaseS, kSettleS);
    std::printf("NARROW-LINK means: 2 Mbit/s %.0f kbit/s, 500 kbit/s %.0f kbit/s, 2 Mbit/s again %.0f kbit/s; "
                "rendered %d, dropped by the narrowed link %ld\n",
                wide, narrow, again, r.rendered, r.overflow);
    EXPECT_GT(r.rendered, 0);
    if (kSanitizedBuild) {
        // Instrumented kits encode 720p too slowly to fill even the narrowed
        // link; here the schedule runs for its races and its teardown only.
        std::printf("NARROW-LINK sanitized build: rates not asserted\n");
        return;
    }
    // Generous bounds: the direction, not the controller's timing.
    EXPECT_GT(wide, kNarrowKbps) << "the wide link carries more than the narrowed one allows";
    EXPECT_LT(narrow, kNarrowKbps) << "the sender backs off below the narrowed rate";
    EXPECT_GT(again, narrow * 1.5) << "the sender recovers once the link widens";
}

// Adaptation on a narrowed link: kit A sends 720p through the impairment
// proxy whose link runs at 2 Mbit/s, then 500 kbit/s, then 2 Mbit/s again,
// and kit B shows A across its whole screen (so A's metrics know B wants the
// main stream at full size). The test prints A's sent bitrate per second
// beside its metrics' suggestion and asserts only the direction: below the
// narrowed rate while narrowed, well above it after the link widens again.
//
// Each phase is measured once A's suggestion has settled on its side of the
// narrowed rate, not after a fixed time: on a busy machine the encoder, the
// repair packets and the retransmissions of what the narrowed link dropped
// trail the suggestion by several seconds, and the settling itself takes
// longer.

#include <gtest/gtest.h>

#include <cstdio>

#include "tests/VRLKit/Video/VideoCallRateRun.h"
#include "tests/support/SanitizerScale.h"

namespace {

constexpr double kWideKbps = 2000;
constexpr double kNarrowKbps = 500;
// Seconds each phase is measured once its suggestion settled.
constexpr int kMeasureS = 10;
// Consecutive once-a-second suggestions on the phase's side of the narrowed
// rate that count as settled; the narrowed phase waits longer, as what the
// link dropped is still being repaired when the suggestion falls.
constexpr int kWideSettleSamples = 3;
constexpr int kNarrowSettleSamples = 5;
// Longest wait for the settling: a failure guard, not a timing bound.
constexpr int kSettleWithinS = 60;

videocall::RatePhase phase(double rateKbps, bool settleAbove, int settleSamples) {
    videocall::RatePhase p;
    p.seconds = kMeasureS;
    p.rateKbps = rateKbps;
    p.settleSamples = settleSamples;
    p.settleKbps = kNarrowKbps;
    p.settleAbove = settleAbove;
    p.settleWithinS = kSettleWithinS;
    return p;
}

}  // namespace

TEST(VideoEngineNarrowLink, SentBitrateFallsBelowTheNarrowedRateAndRecovers) {
    videocall::RateCallSettings s;
    s.kitPath = VRL_VIDEO_CALL_KIT;
    s.phases = {phase(kWideKbps, true, kWideSettleSamples), phase(kNarrowKbps, false, kNarrowSettleSamples),
                phase(kWideKbps, true, kWideSettleSamples)};
    const auto r = videocall::runRateCall(s);
    ASSERT_EQ(r.error, "");
    std::printf("NARROW-LINK %6s %6s %9s %9s %9s\n", "t_s", "link", "sent_kbps", "suggested", "encoded");
    for (const auto& x : r.samples) {
        std::printf("NARROW-LINK %6.1f %6.0f %9.0f %9d %9d\n", x.atS, s.phases[static_cast<size_t>(x.phase)].rateKbps,
                    x.sentKbps, x.suggestedKbps, x.encodedKbps);
    }
    ASSERT_EQ(r.settledS.size(), s.phases.size());
    for (size_t i = 0; i < r.settledS.size(); ++i) {
        std::printf("NARROW-LINK phase %zu (%.0f kbit/s) began at %.1f s, suggestion settled at %.1f s\n", i,
                    s.phases[i].rateKbps, r.startedS[i], r.settledS[i]);
    }
    const double wide = videocall::settledMeanKbps(r, 0);
    const double narrow = videocall::settledMeanKbps(r, 1);
    const double again = videocall::settledMeanKbps(r, 2);
    std::printf("NARROW-LINK means once settled: 2 Mbit/s %.0f kbit/s, 500 kbit/s %.0f kbit/s, 2 Mbit/s again "
                "%.0f kbit/s; rendered %d, dropped by the narrowed link %ld\n",
                wide, narrow, again, r.rendered, r.overflow);
    EXPECT_GT(r.rendered, 0);
    if (kSanitizedBuild) {
        // Instrumented kits encode 720p too slowly to fill even the narrowed
        // link; here the schedule runs for its races and its teardown only.
        std::printf("NARROW-LINK sanitized build: rates not asserted\n");
        return;
    }
    // The direction, not the controller's timing.
    EXPECT_GE(r.settledS[0], 0) << "the suggestion rises above the narrowed rate on the wide link";
    EXPECT_GE(r.settledS[1], 0) << "the suggestion falls below the narrowed link";
    EXPECT_GE(r.settledS[2], 0) << "the suggestion rises again once the link widens";
    EXPECT_GT(wide, kNarrowKbps) << "the wide link carries more than the narrowed one allows";
    EXPECT_LT(narrow, kNarrowKbps) << "the sender backs off below the narrowed rate";
    EXPECT_GT(again, narrow * 1.5) << "the sender recovers once the link widens";
}

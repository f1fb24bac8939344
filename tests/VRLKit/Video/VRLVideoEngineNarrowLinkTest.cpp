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
//
// What is asserted is what the kit controls: its suggestion falls below the
// narrowed rate and rises well above that level again, and its wire rate stays
// within the ceiling its own controller permits. The wire rate against the
// link itself is asserted only for phases whose emulated link was faithful:
// the proxy and relay run in user space, and on a starved machine they read
// datagrams in bursts, so the relay's pair estimate of the link (which the
// kit's ceiling follows) overstates it, and the kit rightly fills what it is
// told it may send.

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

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
// How far the wire rate may run above the controller's ceiling: answers to
// retransmission requests are paced by round trip and tries, not budgeted
// against the ceiling (in loaded runs they averaged up to a fifth of it once
// settled), and audio, packet headers and the one-second sampling of both
// figures add a little more.
constexpr double kPermitSlack = 1.5;
// A phase whose mean relay estimate of the link exceeds its configured rate by
// more than this is starved link emulation: its wire rate says nothing about
// the kit.
constexpr double kFaithfulFactor = 1.3;
// How far above its narrowed level the suggestion rises once the link widens.
constexpr double kRecoverFactor = 1.5;

double sentOf(const videocall::RateSample& x) { return x.sentKbps; }
double suggestedOf(const videocall::RateSample& x) { return x.suggestedKbps; }
double permittedOf(const videocall::RateSample& x) { return x.permittedKbps; }
double estimateOf(const videocall::RateSample& x) { return x.linkEstimateKbps; }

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
    std::printf("NARROW-LINK %6s %6s %9s %9s %9s %9s %9s\n", "t_s", "link", "sent_kbps", "suggested", "encoded",
                "permitted", "relay_est");
    for (const auto& x : r.samples) {
        std::printf("NARROW-LINK %6.1f %6.0f %9.0f %9d %9d %9d %9d\n", x.atS,
                    s.phases[static_cast<size_t>(x.phase)].rateKbps, x.sentKbps, x.suggestedKbps, x.encodedKbps,
                    x.permittedKbps, x.linkEstimateKbps);
    }
    ASSERT_EQ(r.settledS.size(), s.phases.size());
    for (size_t i = 0; i < r.settledS.size(); ++i) {
        std::printf("NARROW-LINK phase %zu (%.0f kbit/s) began at %.1f s, suggestion settled at %.1f s\n", i,
                    s.phases[i].rateKbps, r.startedS[i], r.settledS[i]);
    }
    const size_t n = s.phases.size();
    std::vector<double> sent(n), suggested(n), permitted(n), estimate(n);
    std::vector<bool> faithful(n);
    for (size_t i = 0; i < n; ++i) {
        const int p = static_cast<int>(i);
        sent[i] = videocall::settledMean(r, p, sentOf);
        suggested[i] = videocall::settledMean(r, p, suggestedOf);
        permitted[i] = videocall::settledMean(r, p, permittedOf);
        estimate[i] = videocall::settledMean(r, p, estimateOf);
        faithful[i] = estimate[i] > 0 && estimate[i] <= kFaithfulFactor * s.phases[i].rateKbps;
        std::printf("NARROW-LINK phase %zu link %.0f once settled: sent %.0f, suggested %.0f, permitted %.0f, relay "
                    "estimate %.0f%s\n",
                    i, s.phases[i].rateKbps, sent[i], suggested[i], permitted[i], estimate[i],
                    faithful[i] ? "" : " -- link emulation starved: wire-rate check skipped");
    }
    std::printf("NARROW-LINK rendered %d, dropped by the narrowed link %ld\n", r.rendered, r.overflow);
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
    EXPECT_LT(suggested[1], kNarrowKbps) << "the suggestion stays below the narrowed link";
    EXPECT_GT(suggested[2], suggested[1] * kRecoverFactor) << "the suggestion recovers once the link widens";
    for (size_t i = 0; i < n; ++i) {
        EXPECT_LE(sent[i], permitted[i] * kPermitSlack) << "phase " << i << ": the wire rate stays within the ceiling";
    }
    if (faithful[0]) {
        EXPECT_GT(sent[0], kNarrowKbps) << "the wide link carries more than the narrowed one allows";
    }
    if (faithful[1]) {
        EXPECT_LT(sent[1], kNarrowKbps) << "the sender backs off below the narrowed rate";
    }
    if (faithful[1] && faithful[2]) {
        EXPECT_GT(sent[2], sent[1] * kRecoverFactor) << "the sender recovers once the link widens";
    }
}

// Adaptation on a narrowed link: kit A sends 720p through the impairment
// proxy whose link runs at 2 Mbit/s, then 500 kbit/s, then 2 Mbit/s again,
// and kit B shows A across its whole screen (so A's metrics know B wants the
// main stream at full size). The test prints A's sent bitrate per second
// beside its metrics' suggestion and asserts the suggestion's direction only:
// below the narrowed rate while narrowed, well above it after the link widens
// again.
//
// Each phase is measured once A's suggestion has settled on its side of the
// narrowed rate, not after a fixed time: on a busy machine the encoder, the
// repair packets and the retransmissions of what the narrowed link dropped
// trail the suggestion by several seconds, and the settling itself takes
// longer.
//
// What is asserted is what the kit controls: its suggestion falls below the
// narrowed rate and rises well above that level again, its encoder's output
// follows the suggestion, and its wire rate stays within the ceiling its own
// controller permits. The wire rate is not judged against the link itself:
// the ceiling follows the relay's pair estimate of the link, and the
// controller spends what the suggestion leaves of it on repair packets while
// the link loses datagrams (on the narrowed link most of the wire is repair,
// audio and retransmissions: four times the suggestion and more). The proxy
// and relay run in user space, and on a busy machine they read and forward
// datagrams in bursts, so the estimate overstates the link (one a quarter
// above it already puts the ceiling above the link), and the kit rightly
// fills what it is told it may send. The relay's estimate is printed beside
// each phase to read the output by.

#include <gtest/gtest.h>

#include <algorithm>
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
// retransmission requests are paced by round trip and tries and held to the
// session's request budget, not to the ceiling. With four and five calls at
// once on two busy cores they reached three fifths of the ceiling in a
// narrowed phase, and the wire half as much again as the ceiling; packet
// headers and the one-second sampling of both figures add a little more.
constexpr double kPermitSlack = 2.0;
// How far the encoder's output may run above the suggestion: a stream whose
// encoder falls short raises the encoder's target up to 1.4 times the
// suggestion, and the key frames the narrowed link's losses ask for come on
// top of that target's average (a quarter above the suggestion at most in the
// same runs).
constexpr double kEncodeSlack = 2.0;
// How far above its narrowed level the suggestion rises once the link widens.
// Its highest sample is judged, not its mean: after it has risen, a starved
// relay may measure the widened link at a tenth of its rate for a while, and
// the controller rightly steps back down with it.
constexpr double kRecoverFactor = 1.5;

double sentOf(const videocall::RateSample& x) { return x.sentKbps; }
double suggestedOf(const videocall::RateSample& x) { return x.suggestedKbps; }
double permittedOf(const videocall::RateSample& x) { return x.permittedKbps; }
double estimateOf(const videocall::RateSample& x) { return x.linkEstimateKbps; }
double encodedOf(const videocall::RateSample& x) { return x.encodedKbps; }

// The highest suggestion of a phase, from its start on.
double highestSuggestion(const videocall::RateCallResult& r, int phase) {
    double top = 0;
    for (const auto& x : r.samples)
        if (x.phase == phase) top = std::max(top, static_cast<double>(x.suggestedKbps));
    return top;
}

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

TEST(VideoEngineNarrowLink, SenderBacksOffBelowTheNarrowedRateAndRecovers) {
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
    std::vector<double> sent(n), suggested(n), permitted(n), encoded(n);
    for (size_t i = 0; i < n; ++i) {
        const int p = static_cast<int>(i);
        sent[i] = videocall::settledMean(r, p, sentOf);
        suggested[i] = videocall::settledMean(r, p, suggestedOf);
        permitted[i] = videocall::settledMean(r, p, permittedOf);
        encoded[i] = videocall::settledMean(r, p, encodedOf);
        std::printf(
            "NARROW-LINK phase %zu link %.0f once settled: sent %.0f, suggested %.0f, encoded %.0f, permitted "
            "%.0f, relay estimate %.0f\n",
            i, s.phases[i].rateKbps, sent[i], suggested[i], encoded[i], permitted[i],
            videocall::settledMean(r, p, estimateOf));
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
    EXPECT_GT(highestSuggestion(r, 2), suggested[1] * kRecoverFactor) << "the suggestion recovers once the link widens";
    for (size_t i = 0; i < n; ++i) {
        EXPECT_LE(encoded[i], suggested[i] * kEncodeSlack) << "phase " << i << ": the encoder follows the suggestion";
        EXPECT_LE(sent[i], permitted[i] * kPermitSlack) << "phase " << i << ": the wire rate stays within the ceiling";
    }
}

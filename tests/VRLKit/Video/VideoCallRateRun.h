#pragma once
// One two-process video call (video_call_kit) over the test relay, with the
// impairment proxy's link rate changed on a schedule, sampled once a second:
// what kit A offered to the link (the proxy's byte count of its datagrams
// before the narrowed link) and what A's metrics suggested and its encoder
// produced. Shared by the narrowed-link test and the steady-bitrate benchmark.
// The call ends with its last phase (kit A stops feeding on SIGTERM).

#include <string>
#include <vector>

namespace videocall {

struct RatePhase {
    int seconds = 0;
    double rateKbps = 0;  // 0: unlimited
    // When set, the phase first waits (at most `settleWithinS` seconds) until
    // A's suggestion has stayed on the `settleAbove` side of `settleKbps` for
    // `settleSamples` samples in a row, and only then runs its `seconds`: a
    // busy machine stretches how long the controller takes, not where it ends.
    int settleSamples = 0;
    double settleKbps = 0;
    bool settleAbove = false;
    int settleWithinS = 0;
};

struct RateCallSettings {
    std::string kitPath;
    std::vector<RatePhase> phases;
    int fps = 15;
    int width = 1280;
    int height = 720;
    int maxKbps = 1500;
    // Both kits report a user interface of this size that shows the peer
    // across all of it.
    std::string view = "1280x720";
    // Window of the relay's uplink reports (the sender's bandwidth figure,
    // measured from the spacing of message pairs, so the link's capacity).
    int upReportMs = 1000;
};

struct RateSample {
    double atS = 0;         // seconds since A started
    int phase = 0;          // index into the schedule
    double sentKbps = 0;    // A's datagrams arriving at the proxy, payload bytes
    int suggestedKbps = -1; // A's metrics, last reported
    int encodedKbps = -1;   // A's main stream, last measured second
    int permittedKbps = -1; // A's controller's ceiling, last reported
    long long wallMs = 0;   // wall clock of the sample, to place the relay's reports
    // The relay's last uplink capacity estimate for A up to this sample (the
    // pairs measurement of the emulated link); -1 before the first.
    int linkEstimateKbps = -1;
};

// One frame kit B rendered: when (wall clock) and at what size.
struct RenderedFrame {
    long long wallMs = 0;
    int width = 0;
    int height = 0;
};

struct RateCallResult {
    std::string error;  // empty when the call ran
    std::vector<RateSample> samples;
    // Per phase: seconds since A started at which it began and at which its
    // suggestion settled (its start when it waits for nothing; -1 when the
    // suggestion never settled within the phase's wait).
    std::vector<double> startedS;
    std::vector<double> settledS;
    int rendered = 0;   // frames kit B rendered
    std::vector<RenderedFrame> renderedFrames;  // from B's log, in order
    long overflow = 0;  // datagrams the narrowed link dropped
};

RateCallResult runRateCall(const RateCallSettings& settings);

// Mean sent kbit/s of phase `phase`, leaving out its first `settleS` seconds.
double phaseMeanKbps(const RateCallResult& r, int phase, double phaseStartS, double settleS);

// Mean sent kbit/s of phase `phase` from its settling on; 0 when it never settled.
double settledMeanKbps(const RateCallResult& r, int phase);

// Mean of another per-sample figure over the same seconds (samples where it is
// still unknown, below 0, are left out); 0 when there is none.
double settledMean(const RateCallResult& r, int phase, double (*of)(const RateSample&));

}  // namespace videocall

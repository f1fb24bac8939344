#pragma once
// The arithmetic steps of the bitrate decision, as pure functions so each
// rule can be checked on its own.

namespace vrl {
namespace metrix {

struct BitratePolicy {
    // Permitted maximum from the smaller of the candidate and the uplink.
    static int permittedMaximum(int h);
    // Media share (percent) left by repair rate rr.
    static int payloadPercent(int rr);
    // Target of the media traffic under the permitted maximum.
    static int payloadTarget(int permitted, int rr);
    // Target after `silenceMs` without traffic; `factor` receives the percent kept.
    static int silenceTarget(int target, long long silenceMs, int& factor);
    // Smoothing steps of the total budget.
    static int totalSteps(int total, bool limitedByUp, long long sinceChangeMs);
    // Next total budget from the target; `halved` tells the large-fall case.
    static int nextTotal(int target, int total, int steps, int permitted, bool& halved);
    // Audio after the session's soft limit U.
    static int audioUnderSoftLimit(int audio, int U);
    // Size cap of the main stream for an effective view of V pixels.
    static int sizeCap(int V, int Q);
    // Soft-limit factor X.
    static double softFactor(int U);
};

}  // namespace metrix
}  // namespace vrl

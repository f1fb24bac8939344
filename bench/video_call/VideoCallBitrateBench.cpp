// Holds a 720p video call between two kits on an unimpaired link and reports
// how closely the sender's bitrate stays at the configured maximum average:
// per second the metrics' suggestion, the main stream's measured encoder
// output and what reached the link, then for the held minute the share of
// seconds in which the engine's target, the encoder's output and the wire
// each lie within 10 % of the maximum.
//
//   bench_video_call_bitrate [--hold S] [--ramp S] [--max-kbps K] [--view WxH] [--size WxH] [--fps F]
//
// The ramp (default 20 s) is the sender's climb from its start-up rate and
// is printed but not counted. Takes ramp + hold seconds of real time. At the
// end it prints what the viewer got over the held seconds: frames rendered
// per second and the sizes they had.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "tests/VRLKit/Video/VideoCallRateRun.h"

namespace {

constexpr int kDefaultHoldS = 60;
constexpr int kDefaultRampS = 20;
constexpr double kWithin = 0.10;
constexpr int kPercent = 100;

bool sizeArg(const char* text, int& w, int& h) { return std::sscanf(text, "%dx%d", &w, &h) == 2 && w > 0 && h > 0; }

}  // namespace

int main(int argc, char** argv) {
    videocall::RateCallSettings s;
    s.kitPath = VRL_VIDEO_CALL_KIT;
    s.view = "1920x1080";
    int holdS = kDefaultHoldS, rampS = kDefaultRampS;
    for (int i = 1; i + 1 < argc; i += 2) {
        const char* k = argv[i];
        const char* v = argv[i + 1];
        if (std::strcmp(k, "--hold") == 0) {
            holdS = std::atoi(v);
        } else if (std::strcmp(k, "--ramp") == 0) {
            rampS = std::atoi(v);
        } else if (std::strcmp(k, "--max-kbps") == 0) {
            s.maxKbps = std::atoi(v);
        } else if (std::strcmp(k, "--fps") == 0) {
            s.fps = std::atoi(v);
        } else if (std::strcmp(k, "--view") == 0) {
            s.view = v;
        } else if (std::strcmp(k, "--size") == 0) {
            if (!sizeArg(v, s.width, s.height)) return 2;
        } else {
            std::fprintf(stderr, "unknown argument %s\n", k);
            return 2;
        }
    }
    if (holdS <= 0 || rampS < 0 || s.maxKbps <= 0 || s.fps <= 0) return 2;
    s.phases = {{rampS, 0}, {holdS, 0}};
    const auto r = videocall::runRateCall(s);
    if (!r.error.empty()) {
        std::fprintf(stderr, "call failed: %s\n", r.error.c_str());
        return 1;
    }
    std::printf("BITRATE-HOLD %dx%d at %d fps, maximum %d kbit/s, viewer shows the sender at %s\n", s.width, s.height,
                s.fps, s.maxKbps, s.view.c_str());
    std::printf("BITRATE-HOLD %6s %6s %9s %9s %9s\n", "t_s", "phase", "suggested", "encoded", "sent");
    // Each figure's seconds within 10 % of the maximum: the engine's target
    // (the suggestion, capped at the maximum), the encoder's output and the
    // wire (payload with repair and retransmission, headers left out).
    int held = 0, within = 0, targetWithin = 0, sentWithin = 0;
    double encodedSum = 0, sentSum = 0;
    auto near = [&](double kbps) { return std::fabs(kbps - s.maxKbps) <= kWithin * s.maxKbps; };
    for (const auto& x : r.samples) {
        std::printf("BITRATE-HOLD %6.1f %6s %9d %9d %9.0f\n", x.atS, x.phase == 0 ? "ramp" : "hold", x.suggestedKbps,
                    x.encodedKbps, x.sentKbps);
        if (x.phase != 1) continue;
        ++held;
        encodedSum += x.encodedKbps;
        sentSum += x.sentKbps;
        if (near(x.encodedKbps)) ++within;
        if (near(std::min(x.suggestedKbps, s.maxKbps))) ++targetWithin;
        if (near(x.sentKbps)) ++sentWithin;
    }
    if (held == 0) return 1;
    // What the viewer got over the held seconds.
    long long holdFrom = 0, holdTo = 0;
    for (const auto& x : r.samples) {
        if (x.phase != 1) continue;
        if (holdFrom == 0) holdFrom = x.wallMs;
        holdTo = x.wallMs;
    }
    std::map<std::pair<int, int>, int> sizes;
    int shown = 0;
    for (const auto& f : r.renderedFrames) {
        if (f.wallMs <= holdFrom || f.wallMs > holdTo) continue;
        ++shown;
        ++sizes[{f.width, f.height}];
    }
    constexpr double kMsPerS = 1000.0;
    const double spanS = static_cast<double>(holdTo - holdFrom) / kMsPerS;
    std::string sizeText;
    for (const auto& [wh, n] : sizes)
        sizeText += " " + std::to_string(wh.first) + "x" + std::to_string(wh.second) + ":" + std::to_string(n);
    std::printf("BITRATE-HOLD viewer got %d frames in %.1f s of the hold (%.1f fps of %d); sizes%s\n", shown, spanS,
                spanS > 0 ? shown / spanS : 0.0, s.fps, sizeText.empty() ? " none" : sizeText.c_str());
    std::printf("BITRATE-HOLD held %d s within 10 %% of %d kbit/s: target %d s (%d %%); encoder output %d s (%d %%), "
                "mean %.0f kbit/s; wire %d s (%d %%), mean %.0f kbit/s; rendered %d frames\n",
                held, s.maxKbps, targetWithin, targetWithin * kPercent / held, within, within * kPercent / held,
                encodedSum / held, sentWithin, sentWithin * kPercent / held, sentSum / held, r.rendered);
    return 0;
}

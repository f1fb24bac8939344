#pragma once
// What the viewer of one video call got over a window of the call, from the
// frames the sender fed (counter, wall clock) and the frames the receiver
// showed (counter, wall clock, PSNR, size): the same reading for the kit's
// call and for the GStreamer pair, over the same window of frames.

#include <algorithm>
#include <istream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace videobench {

// A frame whose luma PSNR against its counter's reference is below this
// was a corrupt picture (its counter misread): it does not count as shown.
constexpr double kGoodPsnrDb = 30.0;
constexpr double kMedian = 0.5;
constexpr double kP90 = 0.9;

struct Fed {
    unsigned counter = 0;
    long long wallMs = 0;
};

struct Shown {
    unsigned counter = 0;
    long long wallMs = 0;
    double psnr = 0;
    int width = 0;
    int height = 0;
};

struct CallSettings {
    int width = 640;
    int height = 360;
    int fps = 15;
    int maxKbps = 1500;   // GStreamer's encoder rate (the kit's allowed maximum)
    double loss = 0;      // share of datagrams the proxy drops
    int seconds = 40;     // length of the feed
    int fromS = 20;       // the window starts with the frames fed from this second
    // The window ends this long before the feed does: the frames fed in the
    // last drain interval still go through, uncounted, so every counted frame
    // had as long to arrive on either side. The kit's encoder gives a frame
    // out only when 7 later ones came in: 2.3 s at the 3 frames a second its
    // camera is asked for on a busy machine.
    int drainS = 3;
    std::string view;     // the kits' user interface size ("" = no layout)
    // Window of the test relay's uplink reports to the kit's sender, in ms
    // (0: none, the relay's default: the sender's uplink stays unmeasured).
    int upReportMs = 0;
    // The machine CPU load (percent) imposed on the kits through their
    // override (0: none, each kit reads the machine's own).
    double machineCpu = 0;
    std::string keepLogsDir;  // where the call's logs are kept ("" = nowhere)
    std::string logName;      // the call's name among the kept logs

    int firstCounted() const { return fromS * fps + 1; }
    int lastCounted() const { return (seconds - drainS) * fps; }
    int windowS() const { return seconds - drainS - fromS; }
};

struct CallFigures {
    std::string label;
    std::string error;
    int counted = 0;  // frames fed within the window
    int shown = 0;    // of them, shown with a good picture
    // The camera rate the kit asked for over the window, lowest and highest
    // (0: not a kit, or it never said).
    int wantedFpsLow = 0;
    int wantedFpsHigh = 0;
    // The whole machine's CPU (percent) the kit read over the window, and
    // the load level its engine was at, lowest and highest (-1: not a kit,
    // or it never said). The wanted rate follows that level.
    double machineCpuLow = -1;
    double machineCpuHigh = -1;
    int loadLevelLow = -1;
    int loadLevelHigh = -1;
    double latencyMedianMs = -1;
    double latencyP90Ms = -1;
    std::string sizes;  // "WxH:count ..." of the frames shown
    // The smallest picture shown when it had fewer pixels than the camera's
    // ("" when none had): the sender scaled its frames down.
    std::string smallerShown;
    double wireKbps = 0;
    double encoderKbps = 0;
    // CPU over the window, the test's camera and measuring left out, and the
    // window's measured length (0: not measured).
    long senderCpuMs = -1;
    long receiverCpuMs = -1;
    double cpuWindowS = 0;
};

inline double percentile(std::vector<double> v, double q) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// The frames shown, from the receiver's lines "R counter wall_ms psnr width
// height" (other lines are passed over).
inline std::vector<Shown> readShown(std::istream& lines) {
    std::vector<Shown> shown;
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream l(line);
        std::string tag;
        Shown r;
        if (l >> tag >> r.counter >> r.wallMs >> r.psnr >> r.width >> r.height && tag == "R") shown.push_back(r);
    }
    return shown;
}

// Fills counted, shown, the latencies and the sizes from the window's
// frames: those fed from `fromS` on up to the drain interval before the feed
// ended (the counter starts at 1 at second 0).
inline void readFrames(const std::vector<Fed>& fed, const std::vector<Shown>& shown, const CallSettings& s,
                       CallFigures& out) {
    const auto first = static_cast<unsigned>(s.firstCounted());
    const auto last = static_cast<unsigned>(s.lastCounted());
    std::map<unsigned, long long> fedAt;
    for (const auto& f : fed) {
        if (f.counter >= first && f.counter <= last) fedAt[f.counter] = f.wallMs;
    }
    out.counted = static_cast<int>(fedAt.size());
    std::map<unsigned, bool> seen;
    std::map<std::string, int> sizes;
    std::vector<double> latencies;
    long smallestPixels = static_cast<long>(s.width) * s.height;
    out.smallerShown.clear();
    for (const auto& r : shown) {
        const auto it = fedAt.find(r.counter);
        if (r.psnr < kGoodPsnrDb || it == fedAt.end() || seen[r.counter]) continue;
        seen[r.counter] = true;
        latencies.push_back(static_cast<double>(r.wallMs - it->second));
        const std::string size = std::to_string(r.width) + "x" + std::to_string(r.height);
        ++sizes[size];
        if (static_cast<long>(r.width) * r.height < smallestPixels) {
            smallestPixels = static_cast<long>(r.width) * r.height;
            out.smallerShown = size;
        }
    }
    out.shown = static_cast<int>(latencies.size());
    out.latencyMedianMs = percentile(latencies, kMedian);
    out.latencyP90Ms = percentile(latencies, kP90);
    out.sizes.clear();
    for (const auto& kv : sizes) out.sizes += (out.sizes.empty() ? "" : " ") + kv.first + ":" + std::to_string(kv.second);
    if (out.sizes.empty()) out.sizes = "-";
}

}  // namespace videobench

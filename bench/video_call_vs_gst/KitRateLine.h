#pragma once
// The sending kit's once-a-second "KIT-RATE <ms since start> <suggested
// kbit/s> <encoded kbit/s> <permitted kbit/s> <wanted fps> <machine CPU %>
// <load level>" line, and what a call's figures take from the lines that fall
// in its window. An older kit gives no CPU and level: those stay unread.

#include <algorithm>
#include <sstream>
#include <string>

#include "bench/video_call_vs_gst/VideoCallFigures.h"

namespace videobench {

struct KitRateLine {
    long atMs = 0;
    int suggestedKbps = 0;
    int encodedKbps = 0;
    int permittedKbps = 0;
    int wantedFps = 0;
    double machineCpu = -1;
    int loadLevel = -1;

    // Reads the fields after "KIT-RATE " in `line`; false when it has none.
    bool read(const std::string& line) {
        static const std::string kTag = "KIT-RATE ";
        const auto at = line.find(kTag);
        if (at == std::string::npos) return false;
        std::istringstream in(line.substr(at + kTag.size()));
        if (!(in >> atMs >> suggestedKbps >> encodedKbps >> permittedKbps >> wantedFps)) return false;
        double cpu = -1;
        int level = -1;
        if (in >> cpu >> level) {
            machineCpu = cpu;
            loadLevel = level;
        }
        return true;
    }
};

// Widens the figures' ranges of the wanted rate, the machine CPU and the load
// level by one line of the window.
inline void widenRanges(const KitRateLine& r, CallFigures& f) {
    // The ranges start at -1: nothing read yet.
    auto widen = [](auto v, auto& low, auto& high) {
        low = high < 0 ? v : std::min(low, v);
        high = std::max(high, v);
    };
    if (r.wantedFps > 0) {
        f.wantedFpsLow = f.wantedFpsLow > 0 ? std::min(f.wantedFpsLow, r.wantedFps) : r.wantedFps;
        f.wantedFpsHigh = std::max(f.wantedFpsHigh, r.wantedFps);
    }
    if (r.machineCpu >= 0 && r.loadLevel >= 0) {
        widen(r.machineCpu, f.machineCpuLow, f.machineCpuHigh);
        widen(r.loadLevel, f.loadLevelLow, f.loadLevelHigh);
    }
}

}  // namespace videobench

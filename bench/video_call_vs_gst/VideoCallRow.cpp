#include "bench/video_call_vs_gst/VideoCallRow.h"

#include <cstdio>
#include <vector>

namespace videobench {

namespace {

// A latency over fewer than this share of the counted frames says nothing of
// the call (GStreamer without repair at 10 % loss shows a handful of good
// pictures).
constexpr int kMeaningfulLatencyDivisor = 10;
// CPU per frame shown is inflated by every counted frame that was encoded,
// sent and decoded but never shown well: with fewer than this share shown it
// is more the loss's figure than the endpoint's.
constexpr int kMeaningfulCpuDivisor = 2;

std::string oneDecimal(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f", v);
    return b;
}

std::string whole(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.0f", v);
    return b;
}

// Rates are compared as the table prints them: 14.96 fed is 15.0.
std::string rate(double fps) { return oneDecimal(fps); }

std::string perFrame(long cpuMs, int shown) {
    if (cpuMs < 0 || shown <= 0) return "-";
    return oneDecimal(static_cast<double>(cpuMs) / shown);
}

std::string perSecond(long cpuMs, double windowS) {
    if (cpuMs < 0 || windowS <= 0) return "-";
    return whole(static_cast<double>(cpuMs) / windowS);
}

// "low" or "low-high", in whole numbers as printed.
std::string range(double low, double high) {
    const std::string l = whole(low), h = whole(high);
    return l == h ? l : l + "-" + h;
}

// The camera's frames a second fed over the window, with the range the kit
// asked for.
std::string fedCell(const CallFigures& f, const CallSettings& s) {
    std::string out = rate(fedFps(f, s));
    if (f.wantedFpsHigh > 0) out += " (kit asked " + range(f.wantedFpsLow, f.wantedFpsHigh) + ")";
    return out;
}

std::string machineCell(const CallFigures& f, const CallSettings& s) {
    if (f.machineCpuHigh < 0) return "-";
    return range(f.machineCpuLow, f.machineCpuHigh) + (s.machineCpu > 0 ? " imposed" : "") + " (level " +
           range(f.loadLevelLow, f.loadLevelHigh) + ")";
}

// Why this row's CPU does not compare with its counterpart's ("": it does).
std::string unlike(const CallFigures& f, const CallSettings& s, const Counterpart& other) {
    std::vector<std::string> why;
    const std::string mine = rate(fedFps(f, s));
    if (other.fedFps > 0 && rate(other.fedFps) != mine) why.push_back("fed " + mine + " fps against " + rate(other.fedFps));
    if (!other.picture.empty()) why.push_back(other.picture);
    std::string out;
    for (const auto& w : why) out += (out.empty() ? "" : "; ") + w;
    return out;
}

}  // namespace

double fedFps(const CallFigures& f, const CallSettings& s) {
    return s.windowS() > 0 ? static_cast<double>(f.counted) / s.windowS() : 0;
}

std::string tableHead() {
    return "| size | loss | side | latency median (p90) ms | shown / counted | camera fps fed | machine CPU % the kit "
           "read (load level) | sizes shown | wire kbit/s | encoder kbit/s | CPU ms a second, sender / receiver | "
           "CPU per frame shown, sender / receiver ms |\n"
           "|---|---|---|---|---|---|---|---|---|---|---|---|\n";
}

std::string tableRow(const std::string& size, const std::string& loss, const CallSettings& s, const CallFigures& f,
                     const Counterpart& other) {
    if (!f.error.empty()) return "| " + size + " | " + loss + " % | " + f.label + " | failed: " + f.error + " |\n";
    const bool latencyMeaningful = f.shown > 0 && f.shown * kMeaningfulLatencyDivisor >= f.counted;
    const bool cpuMeaningful = f.shown > 0 && f.shown * kMeaningfulCpuDivisor >= f.counted;
    const std::string latency = latencyMeaningful
                                    ? whole(f.latencyMedianMs) + " (" + whole(f.latencyP90Ms) + ")"
                                    : "not meaningful";
    std::string cpu = cpuMeaningful ? perFrame(f.senderCpuMs, f.shown) + " / " + perFrame(f.receiverCpuMs, f.shown)
                                    : "not meaningful (under half the frames shown)";
    const std::string why = unlike(f, s, other);
    if (!why.empty()) cpu += ", not like for like: " + why;
    const std::string cells[] = {size,
                                 loss + " %",
                                 f.label,
                                 latency,
                                 std::to_string(f.shown) + " / " + std::to_string(f.counted),
                                 fedCell(f, s),
                                 machineCell(f, s),
                                 f.sizes,
                                 whole(f.wireKbps),
                                 whole(f.encoderKbps),
                                 perSecond(f.senderCpuMs, f.cpuWindowS) + " / " + perSecond(f.receiverCpuMs, f.cpuWindowS),
                                 cpu};
    std::string out = "|";
    for (const auto& c : cells) out += " " + c + " |";
    return out + "\n";
}

}  // namespace videobench

// The kits' two-process video call beside a GStreamer RTP H.264 pair
// (x264 in its low-latency tuning, no repair), the same pattern through the
// same impairment proxy (in front of the sender): per size and loss level,
// the kit without and with a viewer's layout, and the GStreamer pair. Per
// side, over the window from --from s to the end of the feed: latency from
// the frame fed to the frame shown (median, p90), frames shown with a good
// picture of those fed, the sizes shown, the wire bitrate (the sender's
// datagrams at the proxy: for the kit video, audio, repair and metrics) and
// the encoder's, and the CPU per endpoint in ms per second of the call (the
// kit's without the test's pattern drawing and measuring).
//
//   bench_video_call_vs_gst [--sizes 640x360,1280x720] [--loss 0,10]
//                           [--seconds 40] [--from 20] [--fps 15]
//                           [--max-kbps 1500] [--view 1920x1080]
//                           [--sides kit,kit-view,gst] [--up-report-ms 0]
//
// --up-report-ms N has the test relay report the kit sender's uplink (loss
// and a bandwidth measured from message pairs) every N ms, as a service relay
// does; by default it reports nothing and the sender's uplink stays
// unmeasured, so its bitrate decisions start from their assumed uplink.
//
// Real time: about --seconds plus set-up per row. Without x264enc and
// avdec_h264 (gstreamer1.0-plugins-ugly, gstreamer1.0-libav) the GStreamer
// rows say so and are skipped. Exits 1 when a call failed.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "bench/video_call_vs_gst/GstH264Call.h"
#include "bench/video_call_vs_gst/KitVideoCall.h"

namespace {

constexpr double kPercent = 100.0;

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (!item.empty()) out.push_back(item);
    }
    return out;
}

void printRow(const std::string& size, const std::string& loss, const videobench::CallFigures& f) {
    if (!f.error.empty()) {
        std::printf("| %s | %s %% | %s | failed: %s |\n", size.c_str(), loss.c_str(), f.label.c_str(), f.error.c_str());
        return;
    }
    std::printf("| %s | %s %% | %s | %.0f (%.0f) | %d / %d | %s | %.0f | %.0f | %.0f / %.0f |\n", size.c_str(),
                loss.c_str(), f.label.c_str(), f.latencyMedianMs, f.latencyP90Ms, f.shown, f.sent, f.sizes.c_str(),
                f.wireKbps, f.encoderKbps, f.senderCpuMsPerS, f.receiverCpuMsPerS);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> sizes = {"640x360", "1280x720"}, losses = {"0", "10"},
                             sides = {"kit", "kit-view", "gst"};
    videobench::CallSettings base;
    std::string view = "1920x1080";
    for (int i = 1; i + 1 < argc; i += 2) {
        const char* k = argv[i];
        const char* v = argv[i + 1];
        if (std::strcmp(k, "--sizes") == 0) {
            sizes = split(v);
        } else if (std::strcmp(k, "--loss") == 0) {
            losses = split(v);
        } else if (std::strcmp(k, "--seconds") == 0) {
            base.seconds = std::atoi(v);
        } else if (std::strcmp(k, "--from") == 0) {
            base.fromS = std::atoi(v);
        } else if (std::strcmp(k, "--fps") == 0) {
            base.fps = std::atoi(v);
        } else if (std::strcmp(k, "--max-kbps") == 0) {
            base.maxKbps = std::atoi(v);
        } else if (std::strcmp(k, "--view") == 0) {
            view = v;
        } else if (std::strcmp(k, "--up-report-ms") == 0) {
            base.upReportMs = std::atoi(v);
        } else if (std::strcmp(k, "--sides") == 0) {
            sides = split(v);
        } else {
            std::fprintf(stderr, "unknown option %s\n", k);
            return 2;
        }
    }
    if (base.seconds <= base.fromS || base.fps <= 0) {
        std::fprintf(stderr, "--from must be below --seconds, --fps above 0\n");
        return 2;
    }
    const std::string missing = videobench::missingGstElements();
    if (!missing.empty()) {
        std::printf("GStreamer elements missing (%s): install gstreamer1.0-plugins-ugly and gstreamer1.0-libav; "
                    "the GStreamer rows are skipped\n",
                    missing.c_str());
    }
    const std::string upReports = base.upReportMs > 0 ? "every " + std::to_string(base.upReportMs) + " ms" : "off";
    std::printf("%d fps, %d s calls, figures over seconds %d-%d, maximum %d kbit/s; viewer layout %s; relay uplink "
                "reports %s\n\n",
                base.fps, base.seconds, base.fromS, base.seconds, base.maxKbps, view.c_str(), upReports.c_str());
    std::printf("| size | loss | side | latency median (p90) ms | shown / fed | sizes shown | wire kbit/s | "
                "encoder kbit/s | CPU sender / receiver ms/s |\n|---|---|---|---|---|---|---|---|---|\n");
    bool failed = false;
    for (const auto& size : sizes) {
        videobench::CallSettings s = base;
        if (std::sscanf(size.c_str(), "%dx%d", &s.width, &s.height) != 2 || s.width <= 0 || s.height <= 0) {
            std::fprintf(stderr, "bad size %s\n", size.c_str());
            return 2;
        }
        for (const auto& loss : losses) {
            s.loss = std::atof(loss.c_str()) / kPercent;
            for (const auto& side : sides) {
                videobench::CallFigures f;
                if (side == "kit" || side == "kit-view") {
                    s.view = side == "kit" ? "" : view;
                    f = videobench::runKitCall(VRL_VIDEO_CALL_KIT, s);
                    f.label = side == "kit" ? "kit, no layout" : "kit, layout " + view;
                } else if (side == "gst") {
                    if (!missing.empty()) continue;
                    f = videobench::runGstCall(s);
                    f.label = "GStreamer x264 zerolatency " + std::to_string(s.maxKbps) + " kbit/s";
                } else {
                    std::fprintf(stderr, "unknown side %s\n", side.c_str());
                    return 2;
                }
                failed = failed || !f.error.empty();
                printRow(size, loss, f);
            }
        }
    }
    return failed ? 1 : 0;
}

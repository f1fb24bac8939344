// The kits' two-process video call beside a GStreamer RTP H.264 pair (x264 in
// its low-latency tuning, no repair) run inside this process, the same
// pattern through the same impairment proxy (in front of the sender): per
// size and loss level, the kit without and with a viewer's layout, GStreamer
// at --max-kbps and GStreamer at the encoder rate and the fed frame rate the
// kit was measured at. Both sides' cameras hand over whole frames made
// beforehand on a thread of their own. Per side, over the same window of
// frames (those fed from --from s up to --drain s before the feed ends; the
// frames of the last drain interval are fed and go through uncounted):
// latency from the frame fed to the frame shown (median, p90), frames shown
// with a good picture of those counted, the camera's frames a second fed, the
// machine CPU the kit read and its engine's load level, the sizes shown, the
// wire bitrate (the sender's datagrams at the proxy: for the kit video,
// audio, repair and metrics) and the encoder's, and the CPU of each endpoint
// a second and per frame shown over the window, the camera and the measuring
// (counter, PSNR) left out. The kit's camera passes on only the frames a
// second the kit asks for, as a real camera's capture does (the kit asks for
// fewer when the whole machine is busy); GStreamer at --max-kbps gets every
// frame. A CPU cell says when its row was fed another rate or sent another
// picture than the side it is set against; notes under the table say which
// rows do not compare.
//
//   bench_video_call_vs_gst [--sizes 640x360,1280x720] [--loss 0,10]
//                           [--seconds 40] [--from 20] [--drain 3] [--fps 15]
//                           [--max-kbps 1500] [--view 1920x1080]
//                           [--sides kit,kit-view,gst,gst-kit-rate]
//                           [--machine-cpu measured] [--up-report-ms 0]
//                           [--repeat 1] [--keep-logs DIR]
//
// --machine-cpu "measured" or P, or a list of them (e.g. measured,10,97),
// runs each kit row once per entry: with the machine's own CPU reading, or
// with P percent imposed on both kits through the kit's machine CPU override,
// so a quiet machine's row and a loaded one's can be had on any machine.
// --up-report-ms N has the test relay report the kit sender's uplink (loss
// and a bandwidth measured from message pairs) every N ms, as a service relay
// does; by default it reports nothing and the sender's uplink stays
// unmeasured, so its bitrate decisions start from their assumed uplink (800
// kbit/s, which caps the layout case at about 330 kbit/s): the table says so.
// --keep-logs DIR keeps each call's logs there: the kits' standard error and
// frame logs, GStreamer's frame log ("C" frames fed, "R" frames shown).
//
// Real time: about --seconds plus set-up per row. Without x264enc and
// avdec_h264 (gstreamer1.0-plugins-ugly, gstreamer1.0-libav) the GStreamer
// rows say so and are skipped. Exits 1 when a call failed.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "bench/video_call_vs_gst/GstH264Call.h"
#include "bench/video_call_vs_gst/KitVideoCall.h"
#include "bench/video_call_vs_gst/VideoCallRow.h"
#include "tests/support/TestDataDir.h"

namespace {

constexpr double kPercent = 100.0;
constexpr const char* kMeasured = "measured";

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (!item.empty()) out.push_back(item);
    }
    return out;
}

std::string loadAverage() {
    std::string l = vrltest::readFile("/proc/loadavg");
    while (!l.empty() && (l.back() == '\n' || l.back() == ' ')) l.pop_back();
    return l;
}

// The machine CPU figures of --machine-cpu: 0 for "measured" (the kit reads
// the machine's own), a percentage above 0 up to 100 to impose; false on any
// other entry.
bool machineCpus(const std::string& list, std::vector<double>& out) {
    out.clear();
    for (const auto& e : split(list)) {
        if (e == kMeasured) {
            out.push_back(0);
            continue;
        }
        char* end = nullptr;
        const double p = std::strtod(e.c_str(), &end);
        if (end == e.c_str() || *end != '\0' || !(p > 0 && p <= kPercent)) return false;
        out.push_back(p);
    }
    return !out.empty();
}

std::string machineCpuName(double p) {
    if (p <= 0) return kMeasured;
    char b[32];
    std::snprintf(b, sizeof b, "%g %%", p);
    return b;
}

void printRow(const std::string& size, const std::string& loss, const videobench::CallSettings& s,
              const videobench::CallFigures& f, const videobench::Counterpart& other) {
    std::fputs(videobench::tableRow(size, loss, s, f, other).c_str(), stdout);
    std::fflush(stdout);
}

void printNotes(bool lossRows, bool gstRows) {
    std::printf("\nNotes:\n"
                "- camera fps fed: the kit's camera runs at the bench's rate and passes on only the frames a second "
                "the kit asks for, as a real camera's capture does. GStreamer at --max-kbps is fed every frame at the "
                "bench's rate; GStreamer at the kit's rate is fed the frames a second its kit row was fed (rounded) "
                "at that row's encoder bitrate. The kit's latency includes its encoder's depth in frames, so it "
                "grows as the rate falls.\n"
                "- machine CPU: the whole machine's load as the kit read it over the window, and its engine's load "
                "level; the level sets the rate the kit asks for (on a busy machine, fewer frames a second). "
                "\"imposed\": set through the kit's override (--machine-cpu), not measured.\n"
                "- latency \"not meaningful\": under a tenth of the counted frames shown; CPU per frame \"not "
                "meaningful\": under half shown (the CPU spent on the frames never shown well is counted against "
                "the few that were).\n"
                "- CPU \"not like for like\", for both CPU columns: \"fed N fps against M\": this row was fed N "
                "frames a second where the side it is set against (a kit row: GStreamer at --max-kbps; GStreamer "
                "at the kit's rate: its kit row) was fed M, and part of each endpoint's cost is per second, not per "
                "frame; \"sent WxH\": the kit sent a smaller picture than the camera's (by its size rules), while "
                "GStreamer encodes and decodes the whole picture.\n");
    if (lossRows && gstRows) {
        std::printf("- The GStreamer pair has no repair (no retransmission, no FEC, no jitter buffer): its rows "
                    "under loss are no reference for the kit's loss rows, and no ratio between them holds.\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> sizes = {"640x360", "1280x720"}, losses = {"0", "10"},
                             sides = {"kit", "kit-view", "gst", "gst-kit-rate"};
    std::vector<double> machines = {0};
    videobench::CallSettings base;
    std::string view = "1920x1080";
    int repeat = 1;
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
        } else if (std::strcmp(k, "--drain") == 0) {
            base.drainS = std::atoi(v);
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
        } else if (std::strcmp(k, "--machine-cpu") == 0) {
            if (!machineCpus(v, machines)) {
                std::fprintf(stderr, "--machine-cpu takes \"measured\" or percentages above 0 up to 100\n");
                return 2;
            }
        } else if (std::strcmp(k, "--repeat") == 0) {
            repeat = std::atoi(v);
        } else if (std::strcmp(k, "--keep-logs") == 0) {
            base.keepLogsDir = v;
        } else {
            std::fprintf(stderr, "unknown option %s\n", k);
            return 2;
        }
    }
    if (!base.keepLogsDir.empty()) {
        // The calls' logs are written into it as they start.
        std::error_code made;
        std::filesystem::create_directories(base.keepLogsDir, made);
        if (made) {
            std::fprintf(stderr, "cannot make %s: %s\n", base.keepLogsDir.c_str(), made.message().c_str());
            return 2;
        }
    }
    if (base.windowS() <= 0 || base.drainS < 0 || base.fps <= 0 || repeat <= 0) {
        std::fprintf(stderr, "--from must be below --seconds less --drain, --fps and --repeat above 0\n");
        return 2;
    }
    const std::string missing = videobench::missingGstElements();
    if (!missing.empty()) {
        std::printf("GStreamer elements missing (%s): install gstreamer1.0-plugins-ugly and gstreamer1.0-libav; "
                    "the GStreamer rows are skipped\n",
                    missing.c_str());
    }
    const std::string uplink = base.upReportMs > 0 ? "uplink reported every " + std::to_string(base.upReportMs) + " ms"
                                                   : "uplink unmeasured";
    std::string machineList;
    for (double m : machines) machineList += (machineList.empty() ? "" : ", ") + machineCpuName(m);
    std::printf("%d fps, %d s calls, counted: frames fed in seconds %d-%d (the last %d s fed uncounted); kit allowed "
                "%d kbit/s; viewer layout %s; kit sender's %s%s; machine CPU the kits read: %s\n"
                "load average at the start: %s\n\n",
                base.fps, base.seconds, base.fromS, base.seconds - base.drainS, base.drainS, base.maxKbps, view.c_str(),
                uplink.c_str(),
                base.upReportMs > 0 ? "" : " (its decisions assume an 800 kbit/s uplink: about 330 kbit/s with a layout)",
                machineList.c_str(), loadAverage().c_str());
    std::fputs(videobench::tableHead().c_str(), stdout);
    // GStreamer at --max-kbps is fed every frame at --fps: the kit's rows
    // are set against that rate when it runs.
    bool gstAtFps = false;
    for (const auto& side : sides) gstAtFps = gstAtFps || side == "gst";
    gstAtFps = gstAtFps && missing.empty();
    bool lossRows = false, gstRows = false;
    bool failed = false;
    int calls = 0;
    for (const auto& size : sizes) {
        videobench::CallSettings s = base;
        if (std::sscanf(size.c_str(), "%dx%d", &s.width, &s.height) != 2 || s.width <= 0 || s.height <= 0) {
            std::fprintf(stderr, "bad size %s\n", size.c_str());
            return 2;
        }
        for (const auto& loss : losses) {
            s.loss = std::atof(loss.c_str()) / kPercent;
            lossRows = lossRows || s.loss > 0;
            for (int r = 0; r < repeat; ++r) {
                // The kit's measured rows of this size and loss: its encoder
                // rate and fed frame rate by layout and machine CPU, with the
                // smaller picture it sent ("" when none).
                struct KitRate {
                    std::string layout;
                    double machineCpu;
                    double kbps;
                    double fedFps;
                    std::string smaller;
                };
                std::vector<KitRate> kitRates;
                for (const auto& side : sides) {
                    auto run = [&](const std::string& name, auto&& one) {
                        s.logName = std::to_string(++calls) + "-" + size + "-" + loss + "-" + name;
                        videobench::CallFigures f = one();
                        failed = failed || !f.error.empty();
                        return f;
                    };
                    if (side == "kit" || side == "kit-view") {
                        s.view = side == "kit" ? "" : view;
                        const std::string layout = side == "kit" ? "no layout" : "layout " + view;
                        for (double machine : machines) {
                            videobench::CallSettings k = s;
                            k.machineCpu = machine;
                            const std::string name =
                                machine > 0 ? side + "-cpu" + std::to_string(static_cast<int>(machine)) : side;
                            videobench::CallFigures f =
                                run(name, [&] { return videobench::runKitCall(VRL_VIDEO_CALL_KIT, k); });
                            f.label = "kit, " + layout + ", " + uplink;
                            const double fed = videobench::fedFps(f, k);
                            if (f.error.empty() && f.encoderKbps > 0 && fed > 0)
                                kitRates.push_back({layout, machine, f.encoderKbps, fed, f.smallerShown});
                            printRow(size, loss, k, f,
                                     {gstAtFps ? static_cast<double>(k.fps) : 0,
                                      f.smallerShown.empty() ? "" : "sent " + f.smallerShown});
                        }
                    } else if (side == "gst") {
                        if (!missing.empty()) continue;
                        gstRows = true;
                        videobench::CallFigures f = run(side, [&] { return videobench::runGstCall(s, s.maxKbps); });
                        f.label = "GStreamer x264 zerolatency " + std::to_string(s.maxKbps) + " kbit/s";
                        printRow(size, loss, s, f, {});
                    } else if (side == "gst-kit-rate") {
                        if (!missing.empty()) continue;
                        gstRows = true;
                        for (const auto& kr : kitRates) {
                            // Both the kit row's bitrate and its fed rate.
                            videobench::CallSettings g = s;
                            g.fps = std::max(1, static_cast<int>(kr.fedFps + 0.5));
                            const int kbps = static_cast<int>(kr.kbps + 0.5);
                            videobench::CallFigures f =
                                run(side + "-" + std::to_string(kbps) + "-" + std::to_string(g.fps) + "fps",
                                    [&] { return videobench::runGstCall(g, kbps); });
                            f.label = "GStreamer at the kit's rates with " + kr.layout +
                                      (kr.machineCpu > 0 ? ", machine CPU " + machineCpuName(kr.machineCpu) : "") +
                                      " (" + std::to_string(kbps) + " kbit/s, " + std::to_string(g.fps) + " fps)";
                            printRow(size, loss, g, f,
                                     {kr.fedFps, kr.smaller.empty() ? "" : "the kit sent " + kr.smaller});
                        }
                    } else {
                        std::fprintf(stderr, "unknown side %s\n", side.c_str());
                        return 2;
                    }
                }
            }
        }
    }
    printNotes(lossRows, gstRows);
    std::printf("\nload average at the end: %s\n", loadAverage().c_str());
    return failed ? 1 : 0;
}

// The kits' two-process audio call (memory devices, the test relay) beside
// a GStreamer Opus/RTP endpoint, both through the test service's impairment
// proxy with the same loss and jitter, the same clip and the kit's Opus
// settings: per clip (speech, music) and loss level, mouth-to-ear latency
// (median, p95), envelope correlation and CPU; then the CPU per thread of
// one endpoint of each.
//
//   bench_audio_call_vs_gst [--loss 0,10,30] [--delay-ms 40] [--jitter-ms 20]
//                           [--bursts 20] [--gst-jitter-buffer-ms 60] [--clips speech,music]
//
// Speech goes with the kit's default capture filters; music with the
// filters off and the encoder in music mode (GStreamer: audio-type voice or
// generic). Real time: about 45 s per clip and loss level. Exits 1 when a
// call failed or a side heard none of the tone bursts.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "bench/audio_call_vs_gst/GstOpusCall.h"
#include "tests/VRLKit/Audio/engine/TwoProcessAudioCall.h"

namespace {

constexpr double kPercent = 100.0;
constexpr double kP95 = 0.95;

// Cuts at commas and drops empty items: "0,,30" gives "0" and "30". An empty string gives an empty
// list, with which the loops in main run no call.
std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (!item.empty()) out.push_back(item);
    }
    return out;
}

// Reads the number right after "total_pct=". atof stops at the first character that does not
// belong to it, so "total_pct=12.5 x" gives 12.5. A line without the key gives -1, which goes into
// the table as it is.
double totalPct(const std::string& cpuLine) {
    const size_t at = cpuLine.find("total_pct=");
    return at == std::string::npos ? -1 : std::atof(cpuLine.c_str() + at + std::strlen("total_pct="));
}

// Looks a key up without inserting it, so a missing figure becomes the caller's fallback and not a
// zero.
long at(const std::map<std::string, long>& m, const char* key, long fallback) {
    const auto it = m.find(key);
    return it == m.end() ? fallback : it->second;
}

// One endpoint's CPU line as its call returned it, kept with a label until the loops are done.
struct EndpointCpu {
    std::string label;
    std::string line;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> losses = {"0", "10", "30"}, clips = {"speech", "music"};
    double delayMs = 40, jitterMs = 20;
    int bursts = 20, gstJitterBufferMs = 60;
    std::string gstJitterMode = "synced";
    // Options come as pairs of name and value, so i steps by two. An unknown name or a value out
    // of range ends the run with 2, which keeps bad arguments apart from the 1 of a run that
    // failed.
    for (int i = 1; i + 1 < argc; i += 2) {
        const char* k = argv[i];
        const char* v = argv[i + 1];
        if (std::strcmp(k, "--loss") == 0) {
            losses = split(v);
        } else if (std::strcmp(k, "--delay-ms") == 0) {
            delayMs = std::atof(v);
        } else if (std::strcmp(k, "--jitter-ms") == 0) {
            jitterMs = std::atof(v);
        } else if (std::strcmp(k, "--bursts") == 0) {
            bursts = std::atoi(v);
        } else if (std::strcmp(k, "--gst-jitter-buffer-ms") == 0) {
            gstJitterBufferMs = std::atoi(v);
        } else if (std::strcmp(k, "--gst-jitter-buffer-mode") == 0) {
            gstJitterMode = v;
        } else if (std::strcmp(k, "--clips") == 0) {
            clips = split(v);
        } else {
            std::fprintf(stderr, "unknown argument %s\n", k);
            return 2;
        }
    }
    // The delay varies by the jitter in both directions, so it may not be smaller than the jitter:
    // 40 +- 20 spans 20 to 60 ms, while 10 +- 20 would start at -10.
    if (bursts <= 0 || delayMs < jitterMs || gstJitterBufferMs <= 0) return 2;
    // The speech clip and both calls of each round use this directory, so it has to live until the
    // loops end.
    vrltest::TestDataDir dir;
    const auto speech = enginecall::speech(dir);
    if (speech.empty()) {
        std::fprintf(stderr, "no speech (espeak-ng and sox)\n");
        return 1;
    }
    const auto music = enginecall::musicClip();

    std::printf("AUDIO-VS-GST link: loss as below, delay %.0f +- %.0f ms each way; gst jitter buffer %d ms\n", delayMs,
                jitterMs, gstJitterBufferMs);
    std::printf("AUDIO-VS-GST %-6s %4s | %-28s | %8s %8s %8s %8s | %6s %6s | %-24s | %9s %8s %8s %8s | %6s %6s %6s\n", "clip",
                "loss", "opus (kit A's, both sides)", "kit_med", "kit_p95", "kit_env", "kit_wenv", "cpu_A", "cpu_B",
                "gst_med/p95 played", "gst_jb_med", "gst_p95", "gst_env", "gst_wenv", "cpu", "-sink", "gst_ms");
    std::vector<EndpointCpu> endpoints;
    // Rounds (a clip at one loss level) that gave no full result. Each adds at most one, since a
    // failed call skips the rest of its round, and the remaining rounds still run.
    int failures = 0;
    for (const auto& clipName : clips) {
        const bool isMusic = clipName == "music";
        // Just the exact name "music" picks the music clip; another name runs the speech clip with
        // the speech settings.
        const auto& clip = isMusic ? music : speech;
        for (const auto& lossText : losses) {
            // Percent on the command line, a fraction for both calls: "30" becomes 0.3. The text
            // itself stays in use for the output and for the comparison with "0" further down.
            const double loss = std::atof(lossText.c_str()) / kPercent;
            enginecall::TwoProcessSettings k;
            k.kitPath = VRL_AUDIO_CALL_KIT;
            k.loss = loss;
            k.delayMs = delayMs;
            k.jitterMs = jitterMs;
            k.bursts = bursts;
            k.senderFilters = !isMusic;
            k.senderMusic = isMusic;
            // The kit's call has to come first: the GStreamer settings below are taken from its
            // result.
            const auto kit = enginecall::runTwoProcessCall(k, clip, dir);
            if (!kit.error.empty()) {
                std::fprintf(stderr, "kit call failed (%s, %s %%): %s\n", clipName.c_str(), lossText.c_str(),
                             kit.error.c_str());
                ++failures;
                continue;
            }
            gstbench::GstSettings g;
            g.loss = loss;
            g.delayMs = delayMs;
            g.jitterMs = jitterMs;
            g.bursts = bursts;
            // Frame length, bitrate, loss percentage and voice mode follow what side A reported,
            // so both encoders are compared at the same settings. A numeric figure missing from
            // the report keeps the GstSettings default, and a missing opus_voice counts as voice.
            g.frameMs = static_cast<int>(at(kit.resultA, "opus_frame_ms", g.frameMs));
            g.bitrate = static_cast<int>(at(kit.resultA, "opus_bitrate", g.bitrate));
            g.lossPercent = static_cast<int>(at(kit.resultA, "opus_loss_pct", g.lossPercent));
            g.voice = at(kit.resultA, "opus_voice", 1) != 0;
            g.jitterBufferMs = gstJitterBufferMs;
            g.jitterBufferMode = gstJitterMode;
            const auto gst = gstbench::runGstCall(g, clip, dir);
            if (!gst.error.empty()) {
                std::fprintf(stderr, "gst call failed (%s, %s %%): %s\n", clipName.c_str(), lossText.c_str(),
                             gst.error.c_str());
                ++failures;
                continue;
            }
            const auto& kf = kit.figures;
            // One GStreamer call gives two sets of latencies: gr fills the "played" column and the
            // dropped count, gj the gst_jb_med, gst_p95 and envelope columns and the burst count.
            const auto& gr = gst.rendered;
            const auto& gj = gst.jitterBufferOnly;
            char opus[64];
            std::snprintf(opus, sizeof(opus), "%d ms %d bit/s fec loss%d%% %s", g.frameMs, g.bitrate, g.lossPercent,
                          g.voice ? "voip" : "audio");
            char played[32];
            std::snprintf(played, sizeof(played), "%.1f / %.1f", gr.medianMs,
                          enginecall::percentile(gr.latenciesMs, kP95));
            // The arguments must keep the order of the header printed before the loops. The
            // "-sink" column is the CPU share less the part in sinkStandInPct: 9.0 with 2.5 of it
            // gives 6.5.
            std::printf("AUDIO-VS-GST %-6s %3s%% | %-28s | %8.1f %8.1f %8.3f %8.3f | %6.1f %6.1f | %-24s | %9.1f %8.1f "
                        "%8.3f %8.3f | %6.1f %6.1f %6.0f\n",
                        clipName.c_str(), lossText.c_str(), opus, kf.medianMs,
                        enginecall::percentile(kf.latenciesMs, kP95), kf.speechCorrelation, kf.windowedCorrelation,
                        totalPct(kit.cpuA), totalPct(kit.cpuB), played, gj.medianMs,
                        enginecall::percentile(gj.latenciesMs, kP95), gj.speechCorrelation, gj.windowedCorrelation,
                        gst.cpuPct, gst.cpuPct - gst.sinkStandInPct, gst.pipelineLatencyMs);
            // front() needs a non-empty vector, so a side without bursts shows 0.0 as its first
            // latency. A jitter_added_ms of -1 means the result had no such figure.
            std::printf("AUDIO-VS-GST-DETAIL %s %s%% kit bursts=%zu first=%.1f dropped=%d jitter_added_ms=%ld | gst "
                        "bursts=%zu first=%.1f dropped=%d\n",
                        clipName.c_str(), lossText.c_str(), kf.latenciesMs.size(),
                        kf.latenciesMs.empty() ? 0.0 : kf.latenciesMs.front(), kf.dropped,
                        at(kit.result, "jitter_added_ms", -1), gj.latenciesMs.size(),
                        gj.latenciesMs.empty() ? 0.0 : gj.latenciesMs.front(), gr.dropped);
            // A side that heard none of the bursts gave no figures.
            if (kf.latenciesMs.empty() || gj.latenciesMs.empty()) ++failures;
            // The loss-free level and the first one listed keep their CPU lines, so a run without
            // "0" still has some: the default list keeps 0, "10,30" keeps 10, and "10,0" keeps
            // both.
            if (lossText == "0" || lossText == losses.front()) {
                const std::string tag = clipName + " loss " + lossText + "%";
                endpoints.push_back({"kit A (sends the clip, filters " + std::string(isMusic ? "off, music mode" : "on") +
                                         "), " + tag,
                                     kit.cpuA});
                endpoints.push_back({"kit B (receives it, filters on), " + tag, kit.cpuB});
                endpoints.push_back({"gst-launch (encodes and decodes the clip), " + tag, gst.cpu});
                if (clipName == clips.front()) std::printf("AUDIO-VS-GST-PIPELINE %s\n", gst.pipeline.c_str());
            }
        }
    }
    std::printf("ENDPOINT-CPU per thread, ms of CPU over the call (total_pct: share of one core)\n");
    // Three lines for each round kept above: the default run keeps loss 0 of two clips, which
    // makes six when no call fails.
    for (const auto& e : endpoints) std::printf("ENDPOINT-CPU %s: %s\n", e.label.c_str(), e.line.c_str());
    return failures == 0 ? 0 : 1;
}

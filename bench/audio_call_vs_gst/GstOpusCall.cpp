/*
 * Plays a prepared mic signal through a gst-launch-1.0 child process, out over RTP through an
 * impairment proxy and back, and turns what was recorded into latency and CPU figures. The mic
 * plan is written to a raw file for the pipeline, which leaves two files behind: the mixed output
 * and a debug log holding the configured latency. CPU is sampled while the pipeline plays; the
 * files are read once the child has been told to finish and waited for, since they may be
 * incomplete before that. The same plan and clip feed both the pipeline and the analysis, so the
 * two must stay in step.
 */
#include "bench/audio_call_vs_gst/GstOpusCall.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/support/TestCertificates.h"
#include "tests/support/TestImpairProxy.h"
#include "tests/support/TestProcess.h"
#include "tests/support/TestService.h"

namespace gstbench {
namespace {

// One value sets the file read size, the mouth's clock offset, the silence source's buffers and
// the mixer's output buffers, so a change here moves all four together.
constexpr int kCaptureBlockMs = 10;
constexpr int kNsPerMs = 1000000;
constexpr int kBytesPerSample = 2;
// After the mic's last sample: the way through the proxy and the jitter
// buffer, with room for a busy machine.
constexpr int kDrainMs = 2500;
constexpr auto kPlayingWait = std::chrono::seconds(30);
// Applied twice after the interrupt: to each line still read, and again to the exit of the
// process.
constexpr auto kEosWait = std::chrono::seconds(15);

std::string num(long v) { return std::to_string(v); }

// Reads "H:MM:SS.nnnnnnnnn" at `text` as ms; negative when it is not there.
double clockTimeMs(const char* text) {
    int h = 0, m = 0;
    double sec = 0;
    if (std::sscanf(text, "%d:%d:%lf", &h, &m, &sec) != 3) return -1;
    // For example "0:01:02.5" gives (0 * 60 + 1) * 60 + 2.5 = 62.5 s, so 62500 ms.
    return ((h * 60.0 + m) * 60.0 + sec) * 1000.0;
}

// The last "configured latency of H:MM:SS.nnnnnnnnn" of the debug log, in ms.
double configuredLatencyMs(const std::string& logPath) {
    std::ifstream in(logPath);
    std::string line;
    // Stays at -1 when the log cannot be opened or holds no such line, which keeps "not found"
    // apart from a real latency of 0.
    double ms = -1;
    const std::string key = "configured latency of ";
    while (std::getline(in, line)) {
        const size_t at = line.find(key);
        if (at == std::string::npos) continue;
        const double t = clockTimeMs(line.c_str() + at + key.size());
        // A later line replaces an earlier one, but a line whose time cannot be parsed leaves the
        // last good value alone.
        if (t >= 0) ms = t;
    }
    return ms;
}

}  // namespace

GstCall runGstCall(const GstSettings& s, const std::vector<int16_t>& clip, const vrltest::TestDataDir& dir) {
    // Each failure below sets `error` and returns early. The late ones come after the CPU fields
    // are filled, so filled fields alone do not mean that the call succeeded.
    GstCall call;
    vrltest::TestService service(vrltest::TestCertificates::shared().serverCert(),
                                 vrltest::TestCertificates::shared().serverKey());
    if (!service.ok()) {
        call.error = "test service";
        return call;
    }
    // Chosen here because both sides need it: the proxy is built with it, and the pipeline's
    // udpsrc listens on it.
    const int rxPort = vrltest::freeLoopbackPort();
    vrltest::Impairment imp;
    imp.loss = s.loss;
    imp.delayMs = s.delayMs;
    imp.jitterMs = s.jitterMs;
    imp.seed = s.seed;
    vrltest::TestImpairProxy proxy(service, rxPort, imp);
    if (!proxy.ok()) {
        call.error = "impairment proxy";
        return call;
    }
    const auto plan = enginecall::buildMic(clip, s.bursts);
    const std::string micFile = dir.file("gst-mic.raw"), outFile = dir.file("gst-played.raw"),
                      logFile = dir.file("gst-debug.log");
    // Headerless samples, so the format given to rawaudioparse below has to match what is written
    // here.
    vrltest::writeFile(micFile, std::string(reinterpret_cast<const char*>(plan.pcm.data()), plan.pcm.size() * 2));
    std::remove(outFile.c_str());
    // A log left from an earlier run would otherwise supply its latency if this run wrote none.
    std::remove(logFile.c_str());

    const std::string raw = "audio/x-raw,format=S16LE,channels=1,rate=" + num(enginecall::kRate);
    // At 48 samples per ms this is 48 * 10 * 2 = 960 bytes.
    const int blockBytes = enginecall::kPerMs * kCaptureBlockMs * kBytesPerSample;
    // The first four entries run the child through env, so the debug settings reach it alone;
    // level 4 on the "bin" category logs the latency line that configuredLatencyMs() looks for.
    // ts-offset is in nanoseconds: 10 * 1000000 is one block.
    const std::vector<std::string> argv = {
        "env", "GST_DEBUG=bin:4", "GST_DEBUG_NO_COLOR=1", "GST_DEBUG_FILE=" + logFile, "gst-launch-1.0", "-e",
        // The mouth: the plan at the pace of the clock, block by block.
        "filesrc", "location=" + micFile, "blocksize=" + num(blockBytes), "!", "rawaudioparse", "format=pcm",
        "pcm-format=s16le", "sample-rate=" + num(enginecall::kRate), "num-channels=1", "!", "clocksync",
        "ts-offset=" + num(static_cast<long>(kCaptureBlockMs) * kNsPerMs), "!", "audioconvert", "!", "opusenc",
        "audio-type=" + std::string(s.voice ? "voice" : "generic"), "bitrate=" + num(s.bitrate),
        "frame-size=" + num(s.frameMs), "bitrate-type=vbr", "complexity=" + num(s.complexity), "dtx=true",
        "inband-fec=true", "packet-loss-percentage=" + num(s.lossPercent), "!", "rtpopuspay", "!", "udpsink",
        "host=127.0.0.1", "port=" + num(proxy.port()), "sync=false", "async=false",
        // The ear.
        "udpsrc", "port=" + num(rxPort),
        "caps=application/x-rtp,media=audio,clock-rate=48000,encoding-name=OPUS,payload=96", "!", "rtpjitterbuffer",
        "latency=" + num(s.jitterBufferMs), "mode=" + s.jitterBufferMode, "do-lost=true", "!", "rtpopusdepay", "!", "opusdec", "plc=true",
        "use-inband-fec=true", "!", "audioconvert", "!",
        raw, "!", "mix.",
        // A live silence beside it, so that the mixer lays the decoded audio
        // out on the running-time grid from 0, as an audio sink does.
        "audiotestsrc", "wave=silence", "is-live=true", "samplesperbuffer=" + num(enginecall::kPerMs * kCaptureBlockMs),
        "!", raw, "!", "mix.", "audiomixer", "name=mix",
        "output-buffer-duration=" + num(static_cast<long>(kCaptureBlockMs) * kNsPerMs), "!", raw, "!", "filesink",
        "location=" + outFile, "sync=true"};
    // Starts at index 4 to leave out env and its three assignments.
    for (size_t i = 4; i < argv.size(); ++i) call.pipeline += (i > 4 ? " " : "") + argv[i];

    vrltest::ChildProcess gst(argv);
    std::string line;
    try {
        gst.waitForLine("Setting pipeline to PLAYING", std::chrono::duration_cast<std::chrono::milliseconds>(kPlayingWait));
    } catch (const std::exception&) {
        call.error = "gst-launch did not start playing";
        return call;
    }
    const auto from = std::chrono::steady_clock::now();
    // Taken only after PLAYING, so that process start and pipeline set-up do not count as call
    // cost.
    const vrltest::CpuSample before = vrltest::sampleCpu(gst.pid());
    // The pipeline is paced by its clock: the mic ends its length after PLAYING.
    const auto end = from + std::chrono::milliseconds(plan.pcm.size() / enginecall::kPerMs + kDrainMs);
    // Reading lines doubles as the wait and keeps the child's output drained; the lines themselves
    // are not used.
    for (auto now = from; now < end; now = std::chrono::steady_clock::now()) {
        if (!gst.readLine(line, std::chrono::duration_cast<std::chrono::milliseconds>(end - now)) &&
            std::chrono::steady_clock::now() < end) {
            call.error = "gst-launch ended before the call";
            return call;
        }
    }
    // Sampled before the interrupt, to keep the shutdown work out of the figures.
    const vrltest::CpuSample after = vrltest::sampleCpu(gst.pid());
    const long wallMs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from).count());
    call.cpu = vrltest::cpuLine(before, after, wallMs);
    call.cpuPct = vrltest::cpuPercent(before, after, wallMs);
    call.sinkStandInPct = vrltest::threadsPercent(before, after, wallMs, {"audiotestsrc", "mix:"});
    ::kill(gst.pid(), SIGINT);  // -e: end of stream, so the file sink finishes
    while (gst.readLine(line, std::chrono::duration_cast<std::chrono::milliseconds>(kEosWait))) {
    }
    gst.waitOrStop(std::chrono::duration_cast<std::chrono::milliseconds>(kEosWait));

    call.pipelineLatencyMs = configuredLatencyMs(logFile);
    if (call.pipelineLatencyMs < 0) {
        call.error = "no pipeline latency in the debug log";
        return call;
    }
    const std::string bytes = vrltest::readFile(outFile);
    // Whole samples only: an odd last byte is dropped by the division, and the copy below uses the
    // rounded size.
    std::vector<int16_t> played(bytes.size() / 2);
    std::memcpy(played.data(), bytes.data(), played.size() * 2);
    if (played.empty()) {
        call.error = "no decoded audio";
        return call;
    }
    // analyse() takes the ear's start minus the mouth's: here the ear's
    // sample i plays the latency after running time i / 48 kHz.
    call.rendered = enginecall::analyse(played, -call.pipelineLatencyMs, plan, clip);
    // Same samples, different offset: with a pipeline latency of 100 ms and a 60 ms jitter buffer
    // the two calls get -100 and -60.
    call.jitterBufferOnly = enginecall::analyse(played, -static_cast<double>(s.jitterBufferMs), plan, clip);
    const auto st = proxy.stats();
    // Losses of both directions are added; a direction without a "dropped" entry counts as 0.
    call.rendered.dropped = st["up"].value("dropped", 0) + st["down"].value("dropped", 0);
    call.jitterBufferOnly.dropped = call.rendered.dropped;
    return call;
}

}  // namespace gstbench

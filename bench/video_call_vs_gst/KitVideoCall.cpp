/*
 * Runs one two-process kit call and turns it into a CallFigures. Kit B is started first and talks
 * to the relay directly, then kit A sends through the impairment proxy. While A runs, one loop
 * follows its output for rate lines and its end-of-feed mark, and samples proxy bytes and CPU at
 * both edges of the counting window. Both kits are then told to end, and their frame logs, read
 * once they have stopped, give latency and pictures shown through readFrames().
 */
#include "bench/video_call_vs_gst/KitVideoCall.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "bench/video_call_vs_gst/EndpointCpu.h"
#include "bench/video_call_vs_gst/KitRateLine.h"
#include "tests/VRLKit/Video/FramesAhead.h"
#include "tests/VRLKit/Video/RenderMeter.h"
#include "tests/support/CallKitProtocol.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestImpairProxy.h"
#include "tests/support/TestProcess.h"
#include "tests/support/TestService.h"

namespace videobench {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kResultWait = std::chrono::seconds(30);
// How long after its last frame was due kit A may take to say so.
constexpr auto kSentGrace = std::chrono::seconds(60);
constexpr double kBitsPerByte = 8.0;
// Used for seconds to milliseconds in the rate-line window and for bits to kilobits in the wire
// rate.
constexpr double kMsPerS = 1000.0;
constexpr int kSeed = 7;

}  // namespace

// Setup failures return before a kit exists. Later ones collect in out.error, and the shutdown and
// log reading below still run, so a failed call can carry partly filled figures.
CallFigures runKitCall(const std::string& kitPath, const CallSettings& s) {
    CallFigures out;
    vrltest::TestDataDir dir;
    vrltest::TestService service(vrltest::TestCertificates::shared().serverCert(),
                                 vrltest::TestCertificates::shared().serverKey());
    if (!service.ok()) {
        out.error = "test service";
        return out;
    }
    const auto relay = service.relayAdd(1, true)[0];
    if (s.upReportMs > 0) {
        service.relayCommand(relay["id"].get<int>(),
                             {{"cmd", "config"}, {"up_report_ms", s.upReportMs}, {"up_report_bandwidth", "pairs"}});
    }
    vrltest::Impairment link;
    link.loss = s.loss;
    link.seed = kSeed;
    vrltest::TestImpairProxy proxy(service, relay["port"].get<int>(), link);
    if (!proxy.ok()) {
        out.error = "impairment proxy";
        return out;
    }
    const std::string pub = relay["pub"];
    std::vector<std::string> bArgs = {kitPath, "--uid", "2", "--peer", "1", "--relay",
                                      "127.0.0.1:" + std::to_string(relay["port"].get<int>()) + "," + pub, "--log",
                                      dir.file("b.log"), "--fps", std::to_string(s.fps)};
    // A is given the whole feed, drain included: 40 s at 15 fps is 600 frames, of which those up
    // to 555 can be counted with a 3 s drain.
    std::vector<std::string> aArgs = {kitPath, "--uid", "1", "--peer", "2", "--relay",
                                      "127.0.0.1:" + std::to_string(proxy.port()) + "," + pub, "--log",
                                      dir.file("a.log"), "--send", std::to_string(s.seconds * s.fps), "--fps",
                                      std::to_string(s.fps), "--width", std::to_string(s.width), "--height",
                                      std::to_string(s.height), "--max-kbps", std::to_string(s.maxKbps),
                                      "--realtime", "1"};
    if (!s.view.empty()) {
        for (auto* v : {&aArgs, &bArgs}) {
            v->push_back("--view");
            v->push_back(s.view);
        }
    }
    if (s.machineCpu > 0) {
        for (auto* v : {&aArgs, &bArgs}) {
            v->push_back("--machine-cpu");
            v->push_back(std::to_string(s.machineCpu));
        }
    }
    const std::string kept = s.keepLogsDir.empty() ? std::string() : s.keepLogsDir + "/" + s.logName;
    // B must be up before A, since A feeds from its start and frames sent with no viewer could not
    // be shown.
    vrltest::ChildProcess b(bArgs, false, kept.empty() ? std::string() : kept + ".b.err");
    callkit::kitLine(b, "STARTED ", callkit::kStartWait, out.error);
    vrltest::ChildProcess a(aArgs, false, kept.empty() ? std::string() : kept + ".a.err");
    callkit::kitLine(a, "STARTED ", callkit::kStartWait, out.error);
    // A feeds its first frame right after it says so.
    const auto start = Clock::now();
    // With the default settings the samples fall due 20 s and 37 s after the start, and the
    // deadline is at 100 s.
    const auto windowStart = start + std::chrono::seconds(s.fromS);
    const auto windowEnd = start + std::chrono::seconds(s.seconds - s.drainS);
    const auto deadline = start + std::chrono::seconds(s.seconds) + kSentGrace;
    struct Sample {
        bool taken = false;
        long wireBytes = 0;
        vrltest::CpuSample a;
        vrltest::CpuSample b;
        Clock::time_point at;
    } atStart, atEnd;
    // The byte count is a running total, so a rate comes from the difference of two samples. The
    // time is the one actually read here, not the one planned.
    auto take = [&](Sample& x) {
        x.wireBytes = proxy.stats()["up"].value("bytes_in", 0L);
        x.a = vrltest::sampleCpu(a.pid());
        x.b = vrltest::sampleCpu(b.pid());
        x.at = Clock::now();
        x.taken = true;
    };
    double encodedSum = 0;
    int encodedN = 0;
    bool sent = false;
    std::string line;
    // A's end-of-feed mark alone is not enough: the closing sample must be taken too, or there is
    // no window to divide by.
    while (out.error.empty() && !(sent && atEnd.taken)) {
        const auto now = Clock::now();
        if (now > deadline) {
            out.error = "kit A did not finish its frames";
            break;
        }
        if (!atStart.taken && now >= windowStart) take(atStart);
        if (!atEnd.taken && now >= windowEnd) take(atEnd);
        if (sent) {
            std::this_thread::sleep_until(windowEnd);
            continue;
        }
        const auto nextSample = atStart.taken ? windowEnd : windowStart;
        // Rounded up so the read does not time out just short of the sample: 250.3 ms left waits
        // 251 ms. The 1000 ms cap brings the loop back to its deadline check, and the 1 ms floor
        // covers a sample already due.
        const auto wait = std::max(std::chrono::milliseconds(1),
                                   std::min(std::chrono::milliseconds(1000),
                                            std::chrono::ceil<std::chrono::milliseconds>(nextSample - now)));
        // No line may just mean the wait ran out; it is a failure once A's output has ended.
        if (!a.readLine(line, atEnd.taken ? std::chrono::milliseconds(1000) : wait)) {
            if (a.outputEnded()) out.error = "kit A's output ended";
            continue;
        }
        if (line.find("KIT-SENT") != std::string::npos) sent = true;
        KitRateLine rate;
        // Uses the kit's own clock, half open: by default 20000 ms is in and 37000 ms is out.
        if (rate.read(line) && rate.atMs >= s.fromS * static_cast<long>(kMsPerS) &&
            rate.atMs < (s.seconds - s.drainS) * static_cast<long>(kMsPerS)) {
            encodedSum += rate.encodedKbps;
            ++encodedN;
            widenRanges(rate, out);
        }
        if (line.find("KIT-ERROR") != std::string::npos) out.error = line;
    }
    // Without both samples the CPU figures keep their -1, which the table prints as "-".
    if (atStart.taken && atEnd.taken) {
        const double windowS = std::chrono::duration<double>(atEnd.at - atStart.at).count();
        // For example 2,125,000 bytes over 17 s are 17,000 kbit, so 1000 kbit/s.
        if (windowS > 0)
            out.wireKbps = static_cast<double>(atEnd.wireBytes - atStart.wireBytes) * kBitsPerByte / kMsPerS / windowS;
        out.cpuWindowS = windowS;
        const std::vector<std::string> measuring = {videocall::kCameraThreadName, videocall::kMeterThreadName};
        out.senderCpuMs = endpointCpuMs(atStart.a, atEnd.a, measuring);
        out.receiverCpuMs = endpointCpuMs(atStart.b, atEnd.b, measuring);
    }
    // A plain mean of the window's rate lines; 0 when none was read, and the bench then sets up no
    // GStreamer run at this row's rates.
    out.encoderKbps = encodedN > 0 ? encodedSum / encodedN : 0;
    ::kill(b.pid(), SIGTERM);
    callkit::kitLine(b, "RESULT", kResultWait, out.error);
    ::kill(a.pid(), SIGTERM);
    callkit::kitLine(a, "RESULT", kResultWait, out.error);
    std::string rest;
    while (b.readLine(rest, std::chrono::seconds(10))) {
    }
    while (a.readLine(rest, std::chrono::seconds(10))) {
    }
    const int bExit = b.stop(), aExit = a.stop();
    // Appended, so an earlier error stays readable; a bad exit code alone also makes the row a
    // failed one.
    if (bExit != 0 || aExit != 0) out.error += " kits exited " + std::to_string(aExit) + "," + std::to_string(bExit);

    // A's log: "C counter wall_ms" per frame fed; B's: "R counter wall_ms
    // psnr width height" per frame shown.
    const std::string aLogText = vrltest::readFile(dir.file("a.log"));
    const std::string bLogText = vrltest::readFile(dir.file("b.log"));
    if (!kept.empty()) {
        vrltest::writeFile(kept + ".a.log", aLogText);
        vrltest::writeFile(kept + ".b.log", bLogText);
    }
    std::vector<Fed> fed;
    std::istringstream aLog(aLogText);
    while (std::getline(aLog, line)) {
        std::istringstream l(line);
        std::string tag;
        Fed f;
        if (l >> tag >> f.counter >> f.wallMs && tag == "C") fed.push_back(f);
    }
    std::istringstream bLog(bLogText);
    // Latency subtracts A's wall clock from B's, which works because both kits run on this
    // machine.
    readFrames(fed, readShown(bLog), s, out);
    return out;
}

}  // namespace videobench

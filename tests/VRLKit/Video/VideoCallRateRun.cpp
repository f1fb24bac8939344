/*
 * Runs a two-process call whose sender, kit A, reaches the relay through a rate-limiting proxy
 * while kit B connects to the relay directly, and gathers what was measured into one result. A
 * single loop reads A's output, takes a sample about once a second and moves the proxy from phase
 * to phase. After the loop both kits are told to end, and only then are the relay's reports merged
 * into the samples and B's log read. The mean functions work on that finished result, using each
 * phase's index to find its samples and its settling time.
 */
#include "tests/VRLKit/Video/VideoCallRateRun.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <sstream>

#include "tests/support/CallKitProtocol.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestImpairProxy.h"
#include "tests/support/TestProcess.h"
#include "tests/support/TestService.h"

namespace videocall {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kResultWait = seconds(30);
constexpr auto kSampleEvery = milliseconds(1000);
constexpr double kBitsPerKbit = 1000.0;
// How long after the schedule's end kit A may take to feed its last frame.
constexpr auto kSentGrace = seconds(60);
// How much earlier than asked a timed read may return.
constexpr auto kEarlyWake = milliseconds(5);
// Kit A's user id (B is 2).
constexpr int kSenderUid = 1;

// Kit B's count of the frames it rendered, 0 when its result line has none.
long renderedOf(const std::string& result) {
    const auto values = callkit::parseResult(result);
    const auto it = values.find("rendered");
    return it == values.end() ? 0 : it->second;
}

}  // namespace

// A failure before the kits start returns at once. A later one only sets error, which ends the
// loop: the kits are still stopped and the logs read, so a result with an error may hold partial
// samples.
RateCallResult runRateCall(const RateCallSettings& s) {
    RateCallResult out;
    if (s.phases.empty()) {
        out.error = "no phases";
        return out;
    }
    vrltest::TestDataDir dir;
    vrltest::TestService service(vrltest::TestCertificates::shared().serverCert(),
                                 vrltest::TestCertificates::shared().serverKey());
    if (!service.ok()) {
        out.error = "test service";
        return out;
    }
    const auto relay = service.relayAdd(1, true)[0];
    service.relayCommand(relay["id"].get<int>(), {{"cmd", "config"}, {"up_report_ms", s.upReportMs}, {"up_report_bandwidth", "pairs"}});
    vrltest::Impairment link;
    link.rateKbps = s.phases[0].rateKbps;
    vrltest::TestImpairProxy proxy(service, relay["port"].get<int>(), link);
    if (!proxy.ok()) {
        out.error = "impairment proxy";
        return out;
    }
    // Enough frames for every phase's longest wait; the call ends with its
    // last phase.
    int totalS = 0;
    // This sum sizes the feed and the deadline. Phases of 20 s with a 30 s wait and 10 s with none
    // give 60 s, which at 15 fps is 900 frames.
    for (const auto& p : s.phases) totalS += p.seconds + p.settleWithinS;
    const std::string pub = relay["pub"];
    const std::string relayPort = std::to_string(relay["port"].get<int>());
    // B is started and waited for first, so that the receiver is running before A feeds its first
    // frame.
    vrltest::ChildProcess b({s.kitPath, "--uid", "2", "--peer", "1", "--relay", "127.0.0.1:" + relayPort + "," + pub,
                             "--log", dir.file("b.log"), "--fps", std::to_string(s.fps), "--view", s.view});
    callkit::kitLine(b, "STARTED ", callkit::kStartWait, out.error);
    // With --realtime 1 a slow A drops late frames instead of stretching the feed, which keeps it
    // close to the totalS that the deadline builds on.
    vrltest::ChildProcess a({s.kitPath, "--uid", std::to_string(kSenderUid), "--peer", "2", "--relay",
                             "127.0.0.1:" + std::to_string(proxy.port()) + "," + pub, "--log", dir.file("a.log"),
                             "--send", std::to_string(totalS * s.fps), "--fps", std::to_string(s.fps), "--width",
                             std::to_string(s.width), "--height", std::to_string(s.height), "--max-kbps",
                             std::to_string(s.maxKbps), "--view", s.view, "--realtime", "1"});
    callkit::kitLine(a, "STARTED ", callkit::kStartWait, out.error);
    const auto start = Clock::now();
    const auto sinceStart = [&start](Clock::time_point t) { return std::chrono::duration<double>(t - start).count(); };
    auto nextSample = start + kSampleEvery;
    size_t phase = 0;
    auto phaseStart = start;
    // The phase's end once it runs its seconds; until then its wait's end.
    std::optional<Clock::time_point> phaseEnd;
    int settledRun = 0;
    // Adds one entry to both startedS and settledS, so a phase's number is also its index there. A
    // phase that asks for no settling samples counts as settled from its start and gets its end
    // time at once.
    const auto beginPhase = [&](Clock::time_point at) {
        phaseStart = at;
        settledRun = 0;
        out.startedS.push_back(sinceStart(at));
        out.settledS.push_back(-1);
        phaseEnd.reset();
        if (s.phases[phase].settleSamples <= 0) {
            out.settledS.back() = out.startedS.back();
            phaseEnd = at + seconds(s.phases[phase].seconds);
        }
    };
    beginPhase(start);
    long lastBytes = 0;
    auto lastAt = start;
    // These hold A's latest figures between its rate lines; -1 means none has arrived yet, and the
    // settling check ignores it.
    int suggested = -1, encoded = -1, permitted = -1;
    bool sent = false, done = false;
    std::string line;
    const auto deadline = start + seconds(totalS) + kSentGrace;
    while (out.error.empty() && !sent && !done) {
        if (Clock::now() > deadline) {
            out.error = "kit A did not finish its frames";
            break;
        }
        // Rounding up turns a remaining 0.4 ms into a 1 ms wait instead of none. When the sample
        // is already due nothing is read, so a stream of output lines cannot hold sampling back.
        const auto wait = std::chrono::ceil<milliseconds>(nextSample - Clock::now());
        if (wait.count() > 0 && a.readLine(line, wait)) {
            if (line.find("KIT-SENT") != std::string::npos) sent = true;
            const auto at = line.find("KIT-RATE ");
            if (at != std::string::npos) {
                long t = 0;
                // The 9 skips the length of "KIT-RATE ". The elapsed time is read only to step
                // over it, and the fields after the permitted rate are left unread.
                std::istringstream(line.substr(at + 9)) >> t >> suggested >> encoded >> permitted;
            }
            if (line.find("KIT-ERROR") != std::string::npos) out.error = line;
            continue;
        }
        if (Clock::now() + kEarlyWake < nextSample) {
            // readLine gave up well before its time: A's output has ended.
            out.error = "kit A's output ended";
            continue;
        }
        const auto now = Clock::now();
        const long bytes = proxy.stats()["up"].value("bytes_in", 0L);
        RateSample sample;
        sample.atS = sinceStart(now);
        sample.phase = static_cast<int>(phase);
        const double spanS = std::chrono::duration<double>(now - lastAt).count();
        // Divides by the time really elapsed, so a late sample does not look like a burst: 125000
        // bytes in 1 s are 1000 kbit/s, in 1.25 s 800.
        sample.sentKbps = spanS > 0 ? static_cast<double>(bytes - lastBytes) * 8 / kBitsPerKbit / spanS : 0;
        sample.suggestedKbps = suggested;
        sample.encodedKbps = encoded;
        sample.permittedKbps = permitted;
        sample.wallMs = std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        out.samples.push_back(sample);
        lastBytes = bytes;
        lastAt = now;
        // Steps from the planned time, not from now, so delays do not add up.
        nextSample += kSampleEvery;
        const RatePhase& p = s.phases[phase];
        if (!phaseEnd) {
            const bool onSide = suggested >= 0 && (p.settleAbove ? suggested > p.settleKbps : suggested < p.settleKbps);
            // Only an unbroken run settles a phase. With a limit of 500 to stay below and 3
            // samples wanted, 480, 470, 510, 490, 480, 470 settles on the last, as 510 restarts
            // the count. A value equal to the limit is off side.
            settledRun = onSide ? settledRun + 1 : 0;
            if (settledRun >= p.settleSamples) {
                out.settledS.back() = sample.atS;
                phaseEnd = now + seconds(p.seconds);
            } else if (now >= phaseStart + seconds(p.settleWithinS)) {
                phaseEnd = now;  // never settled: the caller sees settledS -1
            }
        }
        if (phaseEnd && now >= *phaseEnd) {
            if (phase + 1 >= s.phases.size()) {
                done = true;
                continue;
            }
            ++phase;
            // The sample just taken still belongs to the old phase; the new rate applies from here
            // on.
            link.rateKbps = s.phases[phase].rateKbps;
            proxy.set(link);
            beginPhase(now);
        }
    }
    ::kill(b.pid(), SIGTERM);
    // A kit writes its log before it prints its result, so once this line has arrived b.log can be
    // read.
    out.rendered = static_cast<int>(renderedOf(callkit::kitLine(b, "RESULT", kResultWait, out.error)));
    ::kill(a.pid(), SIGTERM);
    callkit::kitLine(a, "RESULT", kResultWait, out.error);
    // The relay's uplink reports to A, each placed on the first sample after it.
    const auto reports = service.relayCommand(relay["id"].get<int>(), {{"cmd", "sent"}});
    size_t next = 0;
    int estimate = -1;
    for (const auto& rec : reports.value("sent", nlohmann::json::array())) {
        if (!rec.contains("up_report") || rec.value("uid", 0) != kSenderUid) continue;
        const long long at = rec.value("at_ms", 0LL);
        // Both lists are walked once, which needs the reports in time order. Samples at 1000, 2000
        // and 3000 ms with reports of 800 at 1500 and 600 at 2500 get -1, 800 and 600.
        for (; next < out.samples.size() && out.samples[next].wallMs < at; ++next) {
            out.samples[next].linkEstimateKbps = estimate;
        }
        estimate = rec["up_report"].value("bandwidth", -1);
    }
    for (; next < out.samples.size(); ++next) out.samples[next].linkEstimateKbps = estimate;
    const auto st = proxy.stats();
    out.overflow = st["up"].value("overflow", 0L) + st["down"].value("overflow", 0L);
    std::string rest;
    while (b.readLine(rest, seconds(10))) {
    }
    while (a.readLine(rest, seconds(10))) {
    }
    const int bExit = b.stop(), aExit = a.stop();
    // Appended to any earlier error. " kits exited 3,0" means that A could not register and B
    // ended normally.
    if (bExit != 0 || aExit != 0) out.error += " kits exited " + std::to_string(aExit) + "," + std::to_string(bExit);
    // B's log: "R counter wall_ms psnr width height" per rendered frame.
    std::istringstream rendered(vrltest::readFile(dir.file("b.log")));
    while (std::getline(rendered, line)) {
        std::istringstream l(line);
        std::string tag;
        long counter = 0;
        double psnr = 0;
        RenderedFrame f;
        // Counter and PSNR are parsed only to reach the size behind them. Lines that are too short
        // or carry another tag are skipped.
        if (l >> tag >> counter >> f.wallMs >> psnr >> f.width >> f.height && tag == "R") out.renderedFrames.push_back(f);
    }
    return out;
}

// Leaves out the first settleS seconds: with a start of 20 and 5 to settle, samples from 25 s on
// count. Gives 0 when none do.
double phaseMeanKbps(const RateCallResult& r, int phase, double phaseStartS, double settleS) {
    double sum = 0;
    int n = 0;
    for (const auto& x : r.samples) {
        if (x.phase != phase || x.atS < phaseStartS + settleS) continue;
        sum += x.sentKbps;
        ++n;
    }
    return n > 0 ? sum / n : 0;
}

// The sample that settled the phase is left out, since its bytes were sent before that moment. A
// phase that never began or never settled gives 0.
double settledMeanKbps(const RateCallResult& r, int phase) {
    const auto at = static_cast<size_t>(phase);
    if (at >= r.settledS.size() || r.settledS[at] < 0) return 0;
    double sum = 0;
    int n = 0;
    for (const auto& x : r.samples) {
        if (x.phase != phase || x.atS <= r.settledS[at]) continue;
        sum += x.sentKbps;
        ++n;
    }
    return n > 0 ? sum / n : 0;
}

// As settledMeanKbps, for the field that `of` picks. Negative values mean no figure yet and are
// passed over: 400, -1 and 600 average 500.
double settledMean(const RateCallResult& r, int phase, double (*of)(const RateSample&)) {
    const auto at = static_cast<size_t>(phase);
    if (at >= r.settledS.size() || r.settledS[at] < 0) return 0;
    double sum = 0;
    int n = 0;
    for (const auto& x : r.samples) {
        if (x.phase != phase || x.atS <= r.settledS[at] || of(x) < 0) continue;
        sum += of(x);
        ++n;
    }
    return n > 0 ? sum / n : 0;
}

}  // namespace videocall

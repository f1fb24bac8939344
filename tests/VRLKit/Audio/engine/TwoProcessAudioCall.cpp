/*
 * Runs one call between two child processes and turns what the receiver played into figures. The
 * microphone script goes to kit A through a file, kit B writes its playout to another, and the
 * lines the kits print pace the run: STARTED, an optional MARK, SENT, then CPU and RESULT. A
 * failure in any step collects in one error string, and the sound is analysed only while that
 * string is empty.
 */
#include "tests/VRLKit/Audio/engine/TwoProcessAudioCall.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tests/support/CallKitProtocol.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestImpairProxy.h"
#include "tests/support/TestProcess.h"
#include "tests/support/TestService.h"

namespace enginecall {
namespace {

// The outage starts this long into the quiet before the clip and lasts
// kOutageMs.
constexpr int kOutageLeadMs = 50;
// With the 50 ms lead the outage ends 350 ms after the mark, inside the 500 ms of silence that
// buildMic puts before the clip, so about 150 ms of quiet remain.
constexpr int kOutageMs = 300;
// Silence kit A plays after its script before it reports it sent all.
constexpr int kTailMs = 1500;
constexpr int kEndWaitS = 30;
constexpr int kSentWaitS = 60;

using callkit::kitLine;
using callkit::parseResult;

}  // namespace

TwoProcessCall runTwoProcessCall(const TwoProcessSettings& s, const std::vector<int16_t>& clip,
                                 const vrltest::TestDataDir& dir) {
    using std::chrono::seconds;
    TwoProcessCall call;
    vrltest::TestService service(vrltest::TestCertificates::shared().serverCert(),
                                 vrltest::TestCertificates::shared().serverKey());
    if (!service.ok()) {
        call.error = "test service";
        return call;
    }
    const auto relay = service.relayAdd(1, true)[0];
    vrltest::Impairment imp;
    imp.loss = s.loss;
    imp.delayMs = s.delayMs;
    imp.jitterMs = s.jitterMs;
    imp.seed = s.seed;
    vrltest::TestImpairProxy proxy(service, relay["port"].get<int>(), imp);
    if (!proxy.ok()) {
        call.error = "impairment proxy";
        return call;
    }
    const std::string pub = relay["pub"];
    const auto plan = buildMic(clip, s.bursts);
    const std::string micFile = dir.file("mic.raw"), playFile = dir.file("played.raw");
    vrltest::writeFile(micFile, std::string(reinterpret_cast<const char*>(plan.pcm.data()), plan.pcm.size() * 2));
    std::remove(playFile.c_str());
    // The script plays in real time, so its length is added to the fixed wait: 20 bursts and an
    // empty clip make 12000 ms, hence 60 + 12 = 72 s.
    const int sentWaitS = kSentWaitS + static_cast<int>(plan.pcm.size() / kPerMs / 1000);

    // B listens first; A's tail of silence covers the way to B.
    vrltest::ChildProcess b({s.kitPath, "--uid", "2", "--peer", "1", "--relay",
                             "127.0.0.1:" + std::to_string(relay["port"].get<int>()) + "," + pub, "--play-out",
                             playFile});
    const long long bStart = std::atoll(kitLine(b, "STARTED ", callkit::kStartWait, call.error).c_str());
    // The outage starts when A's microphone got there: on a busy machine A's
    // device runs behind the wall clock, and an outage timed from A's start
    // would cut the clip.
    const int64_t gapMs = static_cast<int64_t>(plan.speechAt / kPerMs) - kSpeechGapMs;
    vrltest::ChildProcess a({s.kitPath, "--uid", "1", "--peer", "2", "--relay",
                             "127.0.0.1:" + std::to_string(proxy.port()) + "," + pub, "--mic", micFile,
                             "--mic-tail-ms", std::to_string(kTailMs), "--filters", s.senderFilters ? "on" : "off",
                             "--music", s.senderMusic ? "on" : "off", "--mic-mark-ms",
                             std::to_string(s.outage ? gapMs + kOutageLeadMs : 0)});
    const long long aStart = std::atoll(kitLine(a, "STARTED ", callkit::kStartWait, call.error).c_str());
    // MARK has to be read before SENT, as A reaches that point of its script first. After an
    // earlier error the outage is skipped, so no time goes into waiting for the mark.
    if (s.outage && call.error.empty()) {
        kitLine(a, "MARK", seconds(sentWaitS), call.error);
        // Copying the call's settings changes only the loss; putting `imp` back afterwards
        // restores the configured rate.
        vrltest::Impairment outage = imp;
        outage.loss = 1.0;
        proxy.set(outage);
        std::this_thread::sleep_for(std::chrono::milliseconds(kOutageMs));
        proxy.set(imp);
    }
    // B is signalled only after A has reported its script and tail sent; ending B sooner would cut
    // the clip from its playout.
    kitLine(a, "SENT", seconds(sentWaitS), call.error);
    ::kill(b.pid(), SIGTERM);
    call.cpuB = kitLine(b, "CPU ", seconds(kEndWaitS), call.error);
    call.result = parseResult(kitLine(b, "RESULT", seconds(kEndWaitS), call.error));
    ::kill(a.pid(), SIGTERM);
    call.cpuA = kitLine(a, "CPU ", seconds(kEndWaitS), call.error);
    call.resultA = parseResult(kitLine(a, "RESULT", seconds(kEndWaitS), call.error));
    // Each kit ends by itself once it has reported.
    std::string rest;
    while (b.readLine(rest, std::chrono::seconds(10))) {
    }
    while (a.readLine(rest, std::chrono::seconds(10))) {
    }
    const int bExit = b.stop(), aExit = a.stop();
    if (bExit != 0 || aExit != 0) call.error += " kits exited " + std::to_string(aExit) + "," + std::to_string(bExit);
    // The CPU and RESULT values read so far stay in the returned call, while the figures keep
    // their zero defaults.
    if (!call.error.empty()) return call;

    const std::string raw = vrltest::readFile(playFile);
    // Two bytes make a sample, so an odd last byte is dropped: 5 bytes give 2 samples.
    std::vector<int16_t> played(raw.size() / 2);
    std::memcpy(played.data(), raw.data(), played.size() * 2);
    // If A starts 2000 ms after B, a burst at 1000 ms of A's script heard at 3080 ms of B's
    // playout has a latency of 3080 - 2000 - 1000 = 80 ms.
    call.figures = analyse(played, static_cast<double>(aStart - bStart), plan, clip);
    const auto st = proxy.stats();
    call.figures.dropped = st["up"].value("dropped", 0) + st["down"].value("dropped", 0);
    // Indexing the map inserts 0 for an absent key, so a value missing from B's RESULT line reads
    // as 0.
    call.figures.stallMs = static_cast<int>(call.result["stall_ms"]);
    call.figures.receivedMs = static_cast<int>(call.result["received_ms"]);
    call.figures.repaired = static_cast<int>(call.result["repaired_frames"]);
    return call;
}

}  // namespace enginecall

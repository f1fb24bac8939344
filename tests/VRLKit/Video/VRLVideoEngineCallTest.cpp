// Two kits, each in its own process (video_call_kit), on the test service's
// relay with the impairment proxy in front of the sender: kit A feeds the
// synthetic camera through its engine and the FFmpeg codecs, kit B renders.
// Per loss level the test prints the figures of the closing note (luma PSNR
// against the source aligned by the frame counter, glass-to-glass latency,
// freezes) and asserts only that video flows and looks like the source.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/CallKitProtocol.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestImpairProxy.h"
#include "tests/support/TestProcess.h"
#include "tests/support/TestService.h"

namespace {

using std::chrono::seconds;

constexpr int kFps = 15;
// The picture size; VRL_VIDEO_CALL_SIZE=WxH (for instance 1280x720) changes it for the figures.
struct PictureSize {
    int width = 640;
    int height = 360;
};
PictureSize pictureSize() {
    PictureSize s;
    if (const char* v = std::getenv("VRL_VIDEO_CALL_SIZE")) {
        int w = 0, h = 0;
        if (std::sscanf(v, "%dx%d", &w, &h) == 2 && w > 0 && h > 0) s = {w, h};
    }
    return s;
}
constexpr int kFrames = 8 * kFps;
constexpr int kFreezeGapMs = 200;
constexpr double kMinPsnrDb = 25.0;
constexpr int kOutageAfterMs = 3000;
constexpr int kOutageMs = 1000;

struct Scenario {
    const char* name;
    vrltest::Impairment imp;
    bool outage;
};

struct Figures {
    int sent = 0;
    long thinned = 0;  // camera frames left out at the rate the sender's kit wanted
    int rendered = 0;
    std::vector<double> latencies;
    double psnrMean = 0;
    double psnrMin = 0;
    int freezes = 0;
    int longestGapMs = 0;
    int recoveryMs = -1;
    long dropped = 0;
    double cpuPerSecA = 0;  // CPU ms per second of call, sender
    double cpuPerSecB = 0;  // receiver
};

using callkit::parseResult;

double cpuPerSecond(const std::map<std::string, long>& r) {
    const auto cpu = r.find("cpu_ms"), call = r.find("call_ms");
    if (cpu == r.end() || call == r.end() || call->second <= 0) return 0;
    return 1000.0 * static_cast<double>(cpu->second) / static_cast<double>(call->second);
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = static_cast<size_t>(std::min<double>(v.size() - 1, std::floor(p * (v.size() - 1) + 0.5)));
    return v[i];
}

using callkit::kitLine;

Figures analyse(const std::string& sentLog, const std::string& renderLog, int64_t outageEnd, int64_t outageStart) {
    Figures f;
    std::map<long, long long> captured;
    {
        std::istringstream in(sentLog);
        std::string tag;
        long n;
        long long ms;
        while (in >> tag >> n >> ms) {
            if (tag == "C") captured[n] = ms;
        }
    }
    f.sent = static_cast<int>(captured.size());
    std::istringstream in(renderLog);
    std::string line;
    long long lastRender = -1;
    double psnrSum = 0;
    f.psnrMin = 1e9;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string tag;
        long n;
        long long ms;
        double psnr;
        int w, h;
        if (!(l >> tag >> n >> ms >> psnr >> w >> h) || tag != "R") continue;
        ++f.rendered;
        psnrSum += psnr;
        f.psnrMin = std::min(f.psnrMin, psnr);
        const auto it = captured.find(n);
        if (it != captured.end()) {
            f.latencies.push_back(static_cast<double>(ms - it->second));
            if (outageEnd > 0 && f.recoveryMs < 0 && ms >= outageEnd && it->second >= outageStart) {
                f.recoveryMs = static_cast<int>(ms - outageEnd);
            }
        }
        if (lastRender >= 0) {
            const int gap = static_cast<int>(ms - lastRender);
            f.longestGapMs = std::max(f.longestGapMs, gap);
            if (gap > kFreezeGapMs) ++f.freezes;
        }
        lastRender = ms;
    }
    if (f.rendered > 0) f.psnrMean = psnrSum / f.rendered;
    if (f.rendered == 0) f.psnrMin = 0;
    return f;
}

// What the sender's and the receiver's logs and results hold once a call ended.
struct CallLogs {
    std::string sent;      // A's log: frames fed and encoded
    std::string rendered;  // B's log
    std::map<std::string, long> aResult;
};

// `view`: the user interface both kits report (empty: none, as an
// application that never answers the session's layout questions).
Figures runCall(const Scenario& sc, const vrltest::TestDataDir& dir, std::string& error, const std::string& view = "",
                CallLogs* logs = nullptr) {
    Figures figures;
    vrltest::TestService service(vrltest::TestCertificates::shared().serverCert(),
                                 vrltest::TestCertificates::shared().serverKey());
    if (!service.ok()) {
        error = "test service";
        return figures;
    }
    const auto relay = service.relayAdd(1, true)[0];
    vrltest::TestImpairProxy proxy(service, relay["port"].get<int>(), sc.imp);
    if (!proxy.ok()) {
        error = "impairment proxy";
        return figures;
    }
    const std::string pub = relay["pub"];
    const std::string aLog = dir.file("a.log"), bLog = dir.file("b.log");
    std::remove(aLog.c_str());
    std::remove(bLog.c_str());
    const auto size = pictureSize();
    std::vector<std::string> viewArgs;
    if (!view.empty()) viewArgs = {"--view", view};
    std::vector<std::string> bArgs{VRL_VIDEO_CALL_KIT, "--uid", "2", "--peer", "1", "--relay",
                                   "127.0.0.1:" + std::to_string(relay["port"].get<int>()) + "," + pub, "--log", bLog,
                                   "--fps", std::to_string(kFps)};
    bArgs.insert(bArgs.end(), viewArgs.begin(), viewArgs.end());
    vrltest::ChildProcess b(bArgs);
    kitLine(b, "STARTED ", callkit::kStartWait, error);
    std::vector<std::string> aArgs{VRL_VIDEO_CALL_KIT, "--uid", "1", "--peer", "2", "--relay",
                                   "127.0.0.1:" + std::to_string(proxy.port()) + "," + pub, "--log", aLog, "--send",
                                   std::to_string(kFrames), "--fps", std::to_string(kFps), "--width",
                                   std::to_string(size.width), "--height", std::to_string(size.height)};
    aArgs.insert(aArgs.end(), viewArgs.begin(), viewArgs.end());
    vrltest::ChildProcess a(aArgs);
    const long long aStart = std::atoll(kitLine(a, "STARTED ", callkit::kStartWait, error).c_str());
    int64_t outageStart = 0, outageEnd = 0;
    if (sc.outage && error.empty()) {
        // The link's outage is real time by nature: the kits run on their own.
        std::this_thread::sleep_until(
            std::chrono::system_clock::time_point(std::chrono::milliseconds(aStart + kOutageAfterMs)));
        vrltest::Impairment cut = sc.imp;
        cut.loss = 1.0;
        outageStart = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
        proxy.set(cut);
        std::this_thread::sleep_for(std::chrono::milliseconds(kOutageMs));
        proxy.set(sc.imp);
        outageEnd = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    }
    kitLine(a, "SENT", seconds(120), error);
    // The last frames' way to B; only the figures depend on it.
    std::this_thread::sleep_for(seconds(1));
    ::kill(b.pid(), SIGTERM);
    const auto bResult = parseResult(kitLine(b, "RESULT", seconds(30), error));
    ::kill(a.pid(), SIGTERM);
    const auto aResult = parseResult(kitLine(a, "RESULT", seconds(30), error));
    std::string rest;
    while (b.readLine(rest, seconds(10))) {
    }
    while (a.readLine(rest, seconds(10))) {
    }
    const int bExit = b.stop(), aExit = a.stop();
    if (bExit != 0 || aExit != 0) error += " kits exited " + std::to_string(aExit) + "," + std::to_string(bExit);
    if (!error.empty()) return figures;
    figures = analyse(vrltest::readFile(aLog), vrltest::readFile(bLog), outageEnd, outageStart);
    if (logs) *logs = CallLogs{vrltest::readFile(aLog), vrltest::readFile(bLog), aResult};
    const auto st = proxy.stats();
    figures.dropped = st["up"].value("dropped", 0L) + st["down"].value("dropped", 0L);
    figures.cpuPerSecA = cpuPerSecond(aResult);
    if (const auto t = aResult.find("thinned"); t != aResult.end()) figures.thinned = t->second;
    figures.cpuPerSecB = cpuPerSecond(bResult);
    return figures;
}

}  // namespace

TEST(VideoEngineCall, TwoProcessesOverTheTestRelayUnderLossJitterAndAnOutage) {
    vrltest::TestDataDir dir;
    auto loss = [](double l) {
        vrltest::Impairment i;
        i.loss = l;
        i.seed = 7;
        return i;
    };
    vrltest::Impairment jitter;
    jitter.delayMs = 40;
    jitter.jitterMs = 20;
    jitter.seed = 7;
    const Scenario scenarios[] = {
        {"loss 0%", loss(0), false},     {"loss 10%", loss(0.10), false}, {"loss 30%", loss(0.30), false},
        {"jitter 40+-20ms", jitter, false}, {"outage 1s", loss(0), true},
    };
    const auto size = pictureSize();
    std::printf("VIDEO-CALL-TABLE %dx%d at %d fps; CPU in ms per second of call (100 = one core)\n", size.width,
                size.height, kFps);
    std::printf("VIDEO-CALL-TABLE %-16s %5s %8s %9s %8s %9s %8s %7s %7s %9s %7s %6s %6s\n", "scenario", "sent",
                "rendered", "psnr_avg", "psnr_min", "lat_med", "lat_p99", "freezes", "gap_max", "recovery", "dropped",
                "cpu_A", "cpu_B");
    for (const auto& sc : scenarios) {
        std::string error;
        const auto f = runCall(sc, dir, error);
        ASSERT_EQ(error, "") << sc.name;
        std::printf("VIDEO-CALL-TABLE %-16s %5d %8d %7.1fdB %6.1fdB %7.0fms %6.0fms %7d %5dms %7dms %7ld %6.0f %6.0f\n",
                    sc.name, f.sent, f.rendered, f.psnrMean, f.psnrMin, percentile(f.latencies, 0.5),
                    percentile(f.latencies, 0.99), f.freezes, f.longestGapMs, f.recoveryMs, f.dropped, f.cpuPerSecA,
                    f.cpuPerSecB);
        // Every camera frame is fed, but those the sender's kit asked the
        // camera to leave out (it lowers its wanted rate on a busy machine).
        EXPECT_EQ(f.sent + f.thinned, kFrames) << sc.name << ", thinned " << f.thinned;
        EXPECT_GT(f.rendered, 0) << sc.name;
        EXPECT_FALSE(f.latencies.empty()) << sc.name << ": rendered frames carry counters of sent frames";
        EXPECT_GT(f.psnrMean, kMinPsnrDb) << sc.name;
        if (sc.outage) {
            EXPECT_GE(f.recoveryMs, 0) << "video comes back after the outage";
        }
    }
}

namespace {

// Of the frames A's main stream encoded after B's layout reached A's metrics
// (the last second of feeding left out: those may still be on their way when
// the call ends), how many B rendered looking like their source.
struct AfterLayout {
    int encoded = 0;
    int shown = 0;
};

AfterLayout framesAfterLayout(const CallLogs& logs, long long layoutMs) {
    AfterLayout out;
    std::map<long long, long> counterOfStamp;
    std::vector<long long> encodedStamps;
    long lastFed = 0;
    std::istringstream in(logs.sent);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string tag;
        if (!(l >> tag)) continue;
        long n = 0;
        long long ms = 0;
        if (tag == "C" && (l >> n >> ms)) {
            counterOfStamp[ms] = n;
            lastFed = std::max(lastFed, n);
        } else if (tag == "E" && (l >> ms)) {
            encodedStamps.push_back(ms);
        }
    }
    std::map<long, bool> wanted;  // counter -> shown
    for (long long ms : encodedStamps) {
        const auto it = counterOfStamp.find(ms);
        if (it == counterOfStamp.end() || ms < layoutMs || it->second > lastFed - kFps) continue;
        wanted[it->second] = false;
    }
    std::istringstream r(logs.rendered);
    while (std::getline(r, line)) {
        std::istringstream l(line);
        std::string tag;
        long n = 0;
        long long ms = 0;
        double psnr = 0;
        if (!(l >> tag >> n >> ms >> psnr) || tag != "R" || psnr < kMinPsnrDb) continue;
        const auto it = wanted.find(n);
        if (it != wanted.end()) it->second = true;
    }
    out.encoded = static_cast<int>(wanted.size());
    for (const auto& kv : wanted) out.shown += kv.second ? 1 : 0;
    return out;
}

}  // namespace

// The viewer reports a user interface that shows the sender across all of
// it, as an application does: once that layout reaches the sender, the
// sender keeps capturing and nearly every frame it encodes is shown.
TEST(VideoEngineCall, TheViewersLayoutKeepsTheSenderSending) {
    vrltest::TestDataDir dir;
    const Scenario sc{"view 1920x1080", vrltest::Impairment{}, false};
    std::string error;
    CallLogs logs;
    const auto f = runCall(sc, dir, error, "1920x1080", &logs);
    ASSERT_EQ(error, "");
    const long long layoutMs = logs.aResult["layout_ms"];
    ASSERT_GT(layoutMs, 0) << "the viewer's layout reaches the sender";
    EXPECT_EQ(logs.aResult["capture_off"], 0) << "frames fed while the sender judged that nobody watched";
    const auto after = framesAfterLayout(logs, layoutMs);
    std::printf("VIDEO-CALL-VIEW sent %d rendered %d; after the layout: encoded %d, shown %d\n", f.sent, f.rendered,
                after.encoded, after.shown);
    ASSERT_GT(after.encoded, 0);
    constexpr int kShownPercent = 90;
    EXPECT_GE(after.shown * 100, after.encoded * kShownPercent);
}

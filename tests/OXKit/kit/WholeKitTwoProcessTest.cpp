// The whole kit in two processes, each the example program: against the
// loopback test service, a private X server, a private sound server for each
// kit and a private RTMP server, A calls B with audio and video, shares its
// screen and the machine's sound (the screen-share participant joins as a
// second member), records the call and pushes it live; B receives the call
// and the share; A stops everything and hangs up; both log out. A tone that
// A's machine plays must reach B's speaker through the share. The recording
// and a stream pulled from the RTMP server are probed with ffprobe, and a
// live viewer reads a millisecond counter drawn on the shared screen from
// the pushed pictures as they arrive.
//
// One table of the run's figures and checks is printed (lines tagged
// WHOLE-KIT-TABLE, which the demo script shows); only facts are asserted,
// never timings.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/OXKit/ScreenRecorder/X11TestSupport.h"
#include "tests/OXKit/ffmpeg_native/FFmpegTestMedia.h"
#include "tests/OXKit/ffmpeg_native/PulseMouthEar.h"
#include "tests/OXKit/kit/KitExampleHarness.h"
#include "tests/OXKit/kit/LiveCounterViewer.h"
#include "tests/OXKit/kit/ScreenCounter.h"
#include "tests/OXKit/kit/ShareTone.h"
#include "tests/support/NginxRtmpServer.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/TestXServer.h"

namespace {

using namespace kitexample;

constexpr int kScreenW = 1280;
constexpr int kScreenH = 720;
// How long A stays in the call once the share, recording and push run.
constexpr int kTalkSeconds = 16;
// How much of the live stream is pulled while A pushes, in pictures.
constexpr int kPullPictures = 5;
// A client that waits at the server before the push begins gets it from its
// first picture on, but a starved push can send seconds of sound before that
// picture: the pull's ffmpeg waits up to kFirstPictureWaitUs of the stream
// for it before it settles on the streams it found. Its length is counted in
// pictures; the sound goes on until A is done. kSilentServerUs only ends a
// pull that the server never answers.
constexpr const char* kFirstPictureWaitUs = "15000000";
constexpr const char* kSilentServerUs = "60000000";
// A recording or pulled stream is "near" its expected length within this
// share of it (and at least kNearFloorSeconds): shown in the table only.
constexpr double kNearShare = 0.25;
constexpr double kNearFloorSeconds = 2.0;
constexpr auto kWholeRunTime = std::chrono::seconds(120);
constexpr const char* kOtherMemberWaitSeconds = "120";
constexpr const char* kStream = "whole";
// The live viewer decodes from a key frame on, and key frames of a push at
// a low capture rate are seconds apart: a few pictures with the counter are
// enough to show that the viewer read the push as it came.
constexpr size_t kMinCounterPictures = 3;
constexpr double kMedian = 0.5;
constexpr double kP95 = 0.95;
constexpr int kSquareSide = 96;
constexpr int kSquareStep = 16;
constexpr auto kSquareStepEvery = std::chrono::milliseconds(40);

long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What ffprobe tells of a file or stream: its codecs, audio rate, picture
// size and duration.
struct Probe {
    std::string video, audio;
    int sampleRate = 0, width = 0, height = 0;
    double seconds = 0;

    static Probe of(const std::string& input) {
        Probe p;
        const std::string streams = vrltest::runFfprobe(
            {"-show_entries", "stream=codec_type,codec_name,sample_rate,width,height:format=duration", "-of",
             "compact=p=0:nk=0", input});
        std::istringstream lines(streams);
        std::string line;
        while (std::getline(lines, line)) {
            const auto field = [&](const std::string& key) {
                const size_t at = line.find(key + "=");
                if (at == std::string::npos) return std::string();
                const size_t end = line.find('|', at);
                return line.substr(at + key.size() + 1, end == std::string::npos ? std::string::npos : end - at - key.size() - 1);
            };
            if (field("codec_type") == "video") {
                p.video = field("codec_name");
                p.width = std::atoi(field("width").c_str());
                p.height = std::atoi(field("height").c_str());
            } else if (field("codec_type") == "audio") {
                p.audio = field("codec_name");
                p.sampleRate = std::atoi(field("sample_rate").c_str());
            } else if (!field("duration").empty()) {
                p.seconds = std::atof(field("duration").c_str());
            }
        }
        return p;
    }
    bool h264Aac() const { return video == "h264" && audio == "aac"; }
    bool near(double expected) const {
        return std::fabs(seconds - expected) <= std::max(kNearFloorSeconds, kNearShare * expected);
    }
    std::string facts() const {
        char text[128];
        std::snprintf(text, sizeof text, "%s %dx%d + %s %d Hz, %.1f s", video.empty() ? "-" : video.c_str(), width,
                      height, audio.empty() ? "-" : audio.c_str(), sampleRate, seconds);
        return text;
    }
};

// A white square crossing a grey screen while it lives: the screen changes,
// so the share and the push have pictures to send. Its windows exist once
// it is made, so windows made later lie above them.
class MovingSquare {
public:
    MovingSquare()
        : back_(x_.Window(0, 0, kScreenW, kScreenH, "404040", "back")),
          square_(x_.Window(0, 0, kSquareSide, kSquareSide, "ffffff", "square")),
          thread_([this] { run(); }) {}
    ~MovingSquare() {
        stop_ = true;
        thread_.join();
    }

private:
    void run() {
        for (int step = 0; !stop_; ++step) {
            x_.Do("move " + std::to_string(square_) + " " + std::to_string(step * kSquareStep % (kScreenW - kSquareSide)) +
                  " " + std::to_string(kScreenH / 2));
            std::this_thread::sleep_for(kSquareStepEvery);
        }
    }
    vrltest::XTestClient x_;
    const unsigned long back_, square_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void row(const std::string& name, const std::string& value) {
    std::printf("WHOLE-KIT-TABLE %-34s %s\n", name.c_str(), value.c_str());
}
std::string ms(long long v) { return v < 0 ? std::string("-") : std::to_string(v) + " ms"; }
std::string pass(bool ok) { return ok ? "pass" : "FAIL"; }

}  // namespace

TEST(WholeKit, TwoProcessesCallShareRecordAndPushLive) {
    if (!vrltest::nginxRtmpAvailable()) GTEST_SKIP() << "nginx with the RTMP module is not installed";
    if (!vrltest::PulseAudioServer::available()) GTEST_SKIP() << "PulseAudio is not installed";
    vrltest::TestXServer x(kScreenW, kScreenH);
    if (!x.started()) GTEST_SKIP() << "Xvfb is not available";
    // Each kit plays and records through its own machine's sound server. The
    // children take the X display and the server that PULSE_SERVER names
    // when they start: B's first, with the ear on B's speaker; then A's.
    ::setenv("SDL_AUDIODRIVER", "pulseaudio", 1);
    vrltest::PulseAudioServer pulseB;
    ASSERT_TRUE(pulseB.ready());
    sharetone::ToneEar toneAtB;
    vrltest::PulseMouthEar earB;
    ASSERT_TRUE(earB.startEar("kit_sink.monitor", toneAtB.observer()));
    vrltest::NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.ok());
    ShareService svc;
    ASSERT_NO_FATAL_FAILURE(svc.start());
    const MovingSquare square;
    const ScreenCounter counter(kScreenW, kScreenH);
    // A viewer that waits at the server before the push begins gets it from
    // its first key frame on; one that comes later waits for the next, which
    // may be most of the push away.
    LiveCounterViewer viewer(nginx.url(kStream), counter);
    const std::string recording = svc.mainDir.path() + "/call.mp4";
    // An outside client pulls the live stream, from the push's start as the
    // viewer does, until A is done.
    const std::string pulled = svc.dumpDir.path() + "/pulled.flv";
    vrltest::ChildProcess pull({"ffmpeg", "-hide_banner", "-loglevel", "warning", "-nostdin", "-y", "-rw_timeout",
                                kSilentServerUs, "-analyzeduration", kFirstPictureWaitUs, "-i", nginx.url(kStream),
                                "-frames:v", std::to_string(kPullPictures), "-c", "copy", pulled});

    const long long startBMs = nowMs();
    vrltest::ChildProcess b(svc.example("bob", svc.otherDir, {"--answer", "--wait", kOtherMemberWaitSeconds}));
    ASSERT_EQ(waitForStep(b, "logged in as"), " " + std::to_string(kCallee));
    vrltest::PulseAudioServer pulseA;
    ASSERT_TRUE(pulseA.ready());
    const long long startAMs = nowMs();
    vrltest::ChildProcess a(svc.example(
        "alice", svc.mainDir,
        {"--call", std::to_string(kCallee), "--share-uid", std::to_string(kShareUid), "--record", recording, "--push",
         nginx.url(kStream), "--talk", std::to_string(kTalkSeconds), "--wait", kOtherMemberWaitSeconds}));

    // Both children's output is read all along: a child whose pipe is full
    // stalls in its log calls.
    auto readB = std::async(std::launch::async, [&] {
        auto lines = linesUntil(b, "figures:", kWholeRunTime);
        return std::make_pair(lines, nowMs());
    });
    // Once the share is in the call, A's machine plays a tone, which only
    // the share sends.
    auto linesA = linesUntil(a, "screen share invited", kWholeRunTime);
    std::unique_ptr<sharetone::TonePlayer> tone;
    if (holds(linesA, "screen share invited")) tone = std::make_unique<sharetone::TonePlayer>("kit_sink");
    const auto restA = linesUntil(a, "figures:", kWholeRunTime);
    linesA.insert(linesA.end(), restA.begin(), restA.end());
    const long long endAMs = nowMs();
    viewer.stop();
    const LiveCounterViewer::Figures& seen = viewer.figures();
    // Stopped as a user would, so ffmpeg ends the file properly.
    pull.stop();
    const auto [linesB, endBMs] = readB.get();
    EXPECT_EQ(a.waitOrStop(kRunTime), 0) << stepsOf(linesA);
    EXPECT_EQ(b.waitOrStop(kRunTime), 0) << stepsOf(linesB);
    if (tone) tone->stop();
    earB.stopEars();
    const bool toneAtBOk = toneAtB.heardWithinTolerance();

    const auto fa = figuresOf(linesA);
    const auto fb = figuresOf(linesB);
    const Probe rec = Probe::of(recording);
    const Probe live = Probe::of(pulled);
    // The whole push as the server recorded it (complete once A has gone).
    const Probe served = Probe::of(nginx.recordedFile(kStream));
    const double pushedS = static_cast<double>(figure(fa, "pushed_ms")) / 1000.0;

    // The steps, in order, on each side.
    const bool stepsA = inOrder(linesA, {"logged in as", "screen share ready", "in call", "screen share invited",
                                         "recording to", "pushing live", "push stopped", "recording finished",
                                         "screen share stopped", "call ended", "logged out"});
    const bool stepsB = inOrder(linesB, {"call from 1001", "in call", "call ended", "logged out"});
    const std::string shareAt = after(linesB, "video from " + std::to_string(kShareUid) + " at ");
    const bool shareSeen = !shareAt.empty();
    const bool dataCrossed = holds(linesA, "data from 1002") && holds(linesB, "data from 1001");

    // Across the two processes, on the monotonic clock they share.
    const long long invite = figure(fa, "invite_at"), inA = figure(fa, "incall_at"), inB = figure(fb, "incall_at");
    const long long setupBoth = invite >= 0 && inA >= 0 && inB >= 0 ? std::max(inA, inB) - invite : -1;
    const long long shareInvite = figure(fa, "share_invite_at");
    const long long shareFirstFrame = shareSeen && shareInvite >= 0 ? std::atoll(shareAt.c_str()) - shareInvite : -1;
    const long long hangupAt = figure(fa, "hangup_at"), endedB = figure(fb, "ended_at");
    const long long endReachesB = hangupAt >= 0 && endedB >= 0 ? endedB - hangupAt : -1;
    const auto cpu = [](const std::map<std::string, std::string>& f, long long wallMs) {
        const long long c = figure(f, "cpu_ms");
        if (c < 0 || wallMs <= 0) return std::string("-");
        char text[64];
        std::snprintf(text, sizeof text, "%lld ms (%.0f %% of one core)", c, 100.0 * static_cast<double>(c) / static_cast<double>(wallMs));
        return std::string(text);
    };
    const double recordedS = static_cast<double>(figure(fa, "recorded_ms")) / 1000.0;
    const auto loss = [](const std::map<std::string, std::string>& f) {
        const long long l = figure(f, "loss_down_pct");
        return l < 0 ? std::string("-") : std::to_string(l) + " %";
    };
    char soundText[64];
    std::snprintf(soundText, sizeof soundText, "%.2f Hz (%.0f Hz played)", toneAtB.hz(), sharetone::kHz);
    const bool counterRead = seen.latencyMs.size() >= kMinCounterPictures && seen.inconsistent == 0;
    char latencyText[128];
    std::snprintf(latencyText, sizeof latencyText, "%s / %s (median / p95), %zu of %zu pictures read",
                  ms(seen.percentile(kMedian)).c_str(), ms(seen.percentile(kP95)).c_str(), seen.latencyMs.size(),
                  seen.pictures);

    row("", "A (caller, shares, records, pushes) / B (callee)");
    row("login", ms(figure(fa, "login_ms")) + " / " + ms(figure(fb, "login_ms")));
    row("screen share ready (A)", ms(figure(fa, "share_ready_ms")));
    row("call set-up (A's invite to both in)", ms(setupBoth));
    row("mouth-to-ear audio latency", "not measured in this run (see the audio-call mode)");
    row("share's first frame at B", ms(shareFirstFrame));
    row("video PSNR", "not measured on the share's path (see the video-call mode)");
    row("share's sound at B", toneAtB.heard() ? std::string(soundText) : std::string("absent"));
    row("loss (last status, downlink)", loss(fa) + " / " + loss(fb));
    row("round trip (last status)", ms(figure(fa, "rtt_ms")) + " / " + ms(figure(fb, "rtt_ms")));
    row("live push connected", ms(figure(fa, "push_connect_ms")));
    row("live push end-to-end latency", latencyText);
    char recordedText[32];
    std::snprintf(recordedText, sizeof recordedText, " of %.1f s recorded", recordedS);
    row("recording (ffprobe)", rec.facts() + recordedText);
    row("pulled live stream (ffprobe)", live.facts() + " of " + std::to_string(kPullPictures) + " pictures pulled");
    char pushedText[32];
    std::snprintf(pushedText, sizeof pushedText, " of %.1f s pushed", pushedS);
    row("server's recording of the push", served.facts() + pushedText);
    row("hang-up (A)", ms(figure(fa, "hangup_ms")));
    row("hang-up reaches B", ms(endReachesB));
    row("CPU A", cpu(fa, endAMs - startAMs));
    row("CPU B", cpu(fb, endBMs - startBMs));
    row("run from A's start", ms(endAMs - startAMs));
    row("check: steps at A and B", pass(stepsA && stepsB));
    row("check: data crossed", pass(dataCrossed));
    row("check: B received the share", pass(shareSeen));
    row("check: share's sound at B (1 kHz +- 2 Hz)", pass(toneAtBOk));
    row("check: recording H.264 + AAC", pass(rec.h264Aac()));
    row("check: recording length near", pass(recordedS > 0 && rec.near(recordedS)));
    row("check: pulled stream H.264 + AAC", pass(live.h264Aac()));
    row("check: pulled stream has its picture size", pass(live.width > 0 && live.height > 0));
    row("check: server's recording H.264 + AAC", pass(served.h264Aac()));
    row("check: server's recording length near", pass(pushedS > 0 && served.near(pushedS)));
    row("check: live viewer read the counter", pass(counterRead));

    EXPECT_TRUE(stepsA) << stepsOf(linesA);
    EXPECT_TRUE(stepsB) << stepsOf(linesB);
    EXPECT_TRUE(dataCrossed);
    EXPECT_TRUE(shareSeen) << stepsOf(linesB);
    EXPECT_TRUE(toneAtB.heard()) << "B never played the tone of A's share";
    EXPECT_NEAR(toneAtB.hz(), sharetone::kHz, sharetone::kToleranceHz);
    EXPECT_TRUE(rec.h264Aac()) << rec.facts();
    EXPECT_GT(rec.seconds, 0.0);
    EXPECT_TRUE(live.h264Aac()) << live.facts();
    EXPECT_TRUE(live.width > 0 && live.height > 0) << live.facts();
    EXPECT_GT(live.seconds, 0.0);
    EXPECT_TRUE(served.h264Aac()) << served.facts();
    // Facts of the viewer's pictures, never their latency.
    EXPECT_GE(seen.latencyMs.size(), kMinCounterPictures) << seen.pictures << " pictures decoded";
    EXPECT_EQ(seen.inconsistent, 0u) << "pictures showed a counter never drawn before they arrived, or going back";
}

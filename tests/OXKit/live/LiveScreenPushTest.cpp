// The whole push on a real screen: a private X server's screen, captured,
// encoded and pushed with the call's audio to a real RTMP server for
// kPushSeconds; the server's recording holds both streams. The push's CPU is
// printed, not asserted. And the push of an application view (one of its
// windows) as a player pulling from the server sees it.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "OXKit/LiveBroadcast/LiveMuexer.h"
#include "OXKit/assembly/LiveScreenCapture.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLMutex.h"
#include "tests/OXKit/ScreenRecorder/X11TestSupport.h"
#include "tests/OXKit/ffmpeg_native/FFmpegTestMedia.h"
#include "tests/OXKit/live/RegisteredKit.h"
#include "tests/OXKit/live/ScriptedAudioEngine.h"
#include "tests/support/FakeDeviceFacts.h"
#include "tests/support/NginxRtmpServer.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestProcess.h"
#include "tests/support/TestWait.h"

namespace {

constexpr int kPushSeconds = 30;
constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 720;
constexpr int kPushWidth = 640;
constexpr int kPushHeight = 360;
constexpr int kSquare = 64;
constexpr int kMoveEveryMs = 40;
constexpr int kChunkMs = 10;

using livetest::RegisteredKit;

class Results : public LiveCallback {
public:
    void OnConnectResult(int) override {}
    void OnStartResult(int c) override { started = c == 0; }
    void OnPushState(int c) override {
        if (c == 0) ++connected;
    }
    void OnStopResult(int c) override {
        if (c == 0) stopped = true;
    }
    void OnSendDelay(int) override {}
    std::atomic<bool> started{false};
    std::atomic<int> connected{0};
    std::atomic<bool> stopped{false};
};

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST(LiveScreenPush, TheScreenWithTheCallsAudioIsPushedForHalfAMinute) {
    if (!vrltest::nginxRtmpAvailable()) GTEST_SKIP() << "nginx with the RTMP module is not installed";
    vrltest::TestXServer server(kScreenWidth, kScreenHeight);
    if (!server.started()) GTEST_SKIP() << "Xvfb is not available";
    vrltest::ScopedX11Platform platform;
    vrltest::ScopedDeviceFacts facts(vrltest::FakeDeviceFacts::notLowEnd());
    vrltest::NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.ok());
    VRLDispatch::sharedInst().init(2);

    vrltest::XTestClient x;
    const unsigned long window = x.Window(0, 0, kScreenWidth, kScreenHeight, "303030", "live");
    x.Do("sync");

    auto engine = std::make_shared<livetest::ScriptedAudioEngine>();
    LivePushPorts ports;
    ports.room = std::make_shared<RegisteredKit>();
    ports.audio = engine;
    ports.makeCapture = [] { return LiveScreenCapture::make(); };
    auto m = LiveMuexer::create(ports);
    auto results = std::make_shared<Results>();
    m->RegCallback(results);
    m->setWHBeforePush(kPushWidth, kPushHeight);
    m->setPushUrl(nginx.url("screen"));
    const double cpu0 = cpuSeconds();
    const int64_t wall0 = vrl::KitClock::steadyMs();
    m->StartPushStream(false);
    ASSERT_TRUE(results->started.load());
    ASSERT_TRUE(vrl::test::waitUntil([&] { return results->connected.load() == 1; }, std::chrono::seconds(20)));

    std::atomic<bool> running{true};
    // The call's microphone: a 1 kHz tone on the sample clock.
    std::thread mic([&] {
        const int64_t start = vrl::KitClock::wallMs();
        int64_t sample = 0;
        for (int chunk = 0; running.load(); ++chunk) {
            const int64_t wait = start + chunk * kChunkMs - vrl::KitClock::wallMs();
            if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
            std::vector<int16_t> pcm(48 * kChunkMs);
            for (auto& v : pcm) v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000.0 * sample++ / 48000));
            engine->mic(shared_const_buffer(pcm.data(), pcm.size() * 2), start + chunk * kChunkMs);
        }
    });

    // The screen changes while it is pushed: a square moves across it.
    const int64_t drawStart = vrl::KitClock::wallMs();
    for (int k = 1; k <= kPushSeconds * 1000 / kMoveEveryMs; ++k) {
        const int64_t wait = drawStart + k * kMoveEveryMs - vrl::KitClock::wallMs();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        x.Do("fill " + std::to_string(window) + " 303030");
        x.Do("rect " + std::to_string(window) + " " + std::to_string((k * kSquare) % (kScreenWidth - kSquare)) + " " +
             std::to_string(kScreenHeight / 2) + " " + std::to_string(kSquare) + " " + std::to_string(kSquare) +
             " ffffff");
    }
    running.store(false);
    mic.join();
    const double cpu = cpuSeconds() - cpu0;
    const double wall = static_cast<double>(vrl::KitClock::steadyMs() - wall0) / 1000.0;
    m->StopPushStream();
    ASSERT_TRUE(vrl::test::waitUntil([&] { return results->stopped.load(); }));
    std::cout << "[ figures ] live push of a " << kScreenWidth << "x" << kScreenHeight << " screen as " << kPushWidth
              << "x" << kPushHeight << " with call audio for " << wall << " s: push cpu " << 100.0 * cpu / wall
              << "% of one core\n";

    const std::string recorded = nginx.recordedFile("screen");
    ASSERT_TRUE(vrl::test::waitUntil([&] { return access(recorded.c_str(), R_OK) == 0; }));
    const std::string probe = vrltest::runFfprobe(
        {"-v", "error", "-show_entries", "stream=codec_name,sample_rate,width,height", "-of", "csv=p=0", recorded});
    EXPECT_NE(probe.find("h264,640,360"), std::string::npos) << probe;
    EXPECT_NE(probe.find("aac,48000"), std::string::npos) << probe;
}

// The mean colour of the first picture a player pulls from `url`; -1 in
// each channel when no picture came.
struct Rgb {
    int r = -1, g = -1, b = -1;
};

Rgb pulledColour(const std::string& url, const std::string& file) {
    constexpr int kPullWaitSeconds = 30;
    const int rc = vrltest::runCommand({"timeout", "-s", "INT", std::to_string(kPullWaitSeconds), "ffmpeg",
                                        "-hide_banner", "-loglevel", "error", "-y", "-rw_timeout", "10000000", "-i",
                                        url, "-map", "0:v", "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24",
                                        file});
    const std::string rgb = vrltest::readFile(file);
    if (rc != 0 || rgb.size() < 3) return {};
    int64_t sum[3] = {0, 0, 0};
    const size_t pixels = rgb.size() / 3;
    for (size_t i = 0; i < pixels * 3; ++i) sum[i % 3] += static_cast<uint8_t>(rgb[i]);
    const auto n = static_cast<int64_t>(pixels);
    return Rgb{static_cast<int>(sum[0] / n), static_cast<int>(sum[1] / n), static_cast<int>(sum[2] / n)};
}

bool near(const Rgb& c, int r, int g, int b) {
    // H.264 of a flat picture at the push's bitrate keeps its colour within
    // a few steps; another source's colour is far off.
    constexpr int kTolerance = 12;
    return std::abs(c.r - r) <= kTolerance && std::abs(c.g - g) <= kTolerance && std::abs(c.b - b) <= kTolerance;
}

std::ostream& operator<<(std::ostream& os, const Rgb& c) {
    return os << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}

// Push video type 5 with an application view: the pictures are the view
// window's own, not the screen's around it, and a change of the window
// reaches the player while the push runs (the view is snapshot again and
// again, not pushed once and repeated).
TEST(LiveScreenPush, AViewPushCarriesTheViewWindowsPixelsLive) {
    constexpr int kViewWidth = 320;
    constexpr int kViewHeight = 180;
    constexpr int kPulls = 6;
    if (!vrltest::nginxRtmpAvailable()) GTEST_SKIP() << "nginx with the RTMP module is not installed";
    vrltest::TestXServer server(kScreenWidth, kScreenHeight);
    if (!server.started()) GTEST_SKIP() << "Xvfb is not available";
    vrltest::ScopedX11Platform platform;
    vrltest::ScopedDeviceFacts facts(vrltest::FakeDeviceFacts::notLowEnd());
    vrltest::NginxRtmpServer nginx;
    ASSERT_TRUE(nginx.ok());
    VRLDispatch::sharedInst().init(2);
    vrltest::TestDataDir dir;

    vrltest::XTestClient x;
    // The screen around the view is grey; the view starts red.
    x.Window(0, 0, kScreenWidth, kScreenHeight, "303030", "desk");
    const unsigned long view = x.Window(200, 150, kViewWidth, kViewHeight, "c02020", "view");
    x.Do("sync");

    LivePushPorts ports;
    ports.room = std::make_shared<RegisteredKit>();
    ports.makeCapture = [] { return LiveScreenCapture::make(); };
    auto m = LiveMuexer::create(ports);
    auto results = std::make_shared<Results>();
    m->RegCallback(results);
    // The application finds its view among the windows it could push, and
    // the one screen of this X server.
    std::vector<long> ids;
    std::vector<std::string> titles;
    ASSERT_TRUE(m->GetWindows(ids, titles));
    ASSERT_EQ(ids.size(), titles.size());
    const auto found = std::find(ids.begin(), ids.end(), static_cast<long>(view));
    ASSERT_NE(found, ids.end());
    EXPECT_EQ(titles[static_cast<size_t>(found - ids.begin())], "view");
    std::vector<long> screens;
    std::vector<std::string> names;
    ASSERT_TRUE(m->GetScreens(screens, names));
    EXPECT_EQ(screens.size(), 1u);
    EXPECT_EQ(names.size(), 1u);
    // The application's own sound, of which it writes none: silence.
    m->SwitchPushAudioType(LiveMuexer::kThirdAudio);
    ASSERT_TRUE(m->SelectView(reinterpret_cast<void*>(static_cast<uintptr_t>(view))));
    m->setWHBeforePush(kViewWidth, kViewHeight);
    m->setPushUrl(nginx.url("view"));
    m->StartPushStream(false);
    ASSERT_TRUE(results->started.load());
    ASSERT_TRUE(vrl::test::waitUntil([&] { return results->connected.load() == 1; }, std::chrono::seconds(20)))
        << "no picture of the view was pushed";

    Rgb seen;
    for (int i = 0; i < kPulls && !near(seen, 0xc0, 0x20, 0x20); ++i) seen = pulledColour(nginx.url("view"), dir.file("a.rgb"));
    EXPECT_TRUE(near(seen, 0xc0, 0x20, 0x20)) << "the player saw " << seen << ", not the red view";

    // The view turns blue while it is pushed. Pictures taken before the
    // change may still be on their way to a player that joins now, so the
    // player looks again until the new colour comes (or it never does).
    x.Do("fill " + std::to_string(view) + " 2020c0");
    x.Do("sync");
    for (int i = 0; i < kPulls && !near(seen, 0x20, 0x20, 0xc0); ++i) seen = pulledColour(nginx.url("view"), dir.file("b.rgb"));
    EXPECT_TRUE(near(seen, 0x20, 0x20, 0xc0)) << "the player saw " << seen << ", not the view turned blue";

    m->StopPushStream();
    ASSERT_TRUE(vrl::test::waitUntil([&] { return results->stopped.load(); }));

    // A figure, not a limit: the pictures a second the server recorded.
    const std::string recorded = nginx.recordedFile("view");
    ASSERT_TRUE(vrl::test::waitUntil([&] { return access(recorded.c_str(), R_OK) == 0; }));
    std::string probe = vrltest::runFfprobe({"-v", "error", "-select_streams", "v", "-count_packets",
                                                   "-show_entries", "stream=nb_read_packets:format=duration", "-of",
                                                   "csv=p=0", recorded});
    std::replace(probe.begin(), probe.end(), '\n', ' ');
    std::cout << "[ figures ] view push " << kViewWidth << "x" << kViewHeight
              << ": recorded video packets, duration s: " << probe << "\n";
}

}  // namespace

// The whole push on a real screen: a private X server's screen, captured,
// encoded and pushed with the call's audio to a real RTMP server for
// kPushSeconds; the server's recording holds both streams. The push's CPU is
// printed, not asserted.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <thread>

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

}  // namespace

// The screen-share participant against the loopback test service: ready
// logs its user in by uid and waits for signalling; another process's user
// calling it is refused until the application allows that user, and then
// answered as a video call.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "OXKit/OXKit.h"
#include "OXKit/ScreenShare/ScreenRecorderAudioEngine.h"
#include "OXKit/ScreenShare/ScreenRecorderVideoEngine.h"
#include "OXKit/ShareClient/ScreenRecorder.h"
#include "VRLKit/platform/linux/PulseAudioPort.h"
#include "examples/kit/CallEvents.h"
#include "tests/OXKit/ScreenRecorder/X11TestSupport.h"
#include "tests/OXKit/ffmpeg_native/PulseMouthEar.h"
#include "tests/OXKit/kit/KitExampleHarness.h"
#include "tests/OXKit/kit/ShareTone.h"
#include "tests/VRLKit/DeviceUtil/FakeV4l2Io.h"
#include "VRLKit/Audio/Device/VRLDeviceManager.h"
#include "VRLKit/Call/VRLCallInfo.h"
#include "VRLKit/Call/VRLCallManager.h"
#include "VRLSdwan/Core/VRLRelayArchive.h"
#include "VRLSdwan/Core/VRLSdwan.h"
#include "VRLSdwan/Http/corbalith/VRLHttpSettings.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestProcess.h"
#include "tests/support/TestService.h"
#include "tests/support/TestWait.h"
#include "tests/support/TestXServer.h"

namespace {

using kitexample::kCallee;
using kitexample::kCaller;
using kitexample::kRunTime;
using kitexample::kShareUid;
using kitexample::sawStep;
using ShareService = kitexample::ShareService;
using kitexample::sharetone::ToneEar;
using kitexample::sharetone::TonePlayer;
namespace sharetone = kitexample::sharetone;
// Figures only: never asserted.
constexpr auto kMeasureWindow = std::chrono::seconds(5);
constexpr int kSquareSide = 64;
constexpr int kSquareStep = 8;
constexpr int kSquareTravel = 1200;
constexpr auto kSquareStepEvery = std::chrono::milliseconds(40);
constexpr int kScreenW = 1280;
constexpr int kScreenH = 720;
struct Place {
    int x, y;
};
// Away from the pointer Xvfb leaves in the middle of the screen.
constexpr Place kSquarePlaces[] = {{96, 64}, {1040, 560}, {480, 200}};
// The share sends few frames on a busy machine rated low-end (seconds
// apart): each place waits this long for one, and the other member stays in
// the call long enough for all of them.
constexpr auto kPlaceWait = std::chrono::seconds(15);
constexpr auto kAnySquareWait = std::chrono::seconds(60);
constexpr const char* kOtherMemberWaitSeconds = "240";
// The share sends the caller no data and no whiteboard command, so the
// caller talks until its longest wait of a step has passed: longer than its
// log-in and set-up take on a starved machine, shorter than the default.
constexpr const char* kInviterWaitSeconds = "12";
// Square and place agree within this many pixels of the screen.
constexpr int kPlaceTolerance = 8;
// A row or column of the dumped luma belongs to the square when at least
// this share of the square's side is bright there (the pointer's arms are
// thinner).
constexpr double kSquareRunShare = 0.5;
constexpr int kBright = 128;
// How long the other member's playout may take to bring the share's tone.
constexpr auto kToneWait = std::chrono::seconds(60);

long long monotonicUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Reads the other member's dumped frames of one user ("<uid>-<µs>.pgm", the
// luma halved in each direction) and finds the white square in them.
class SquareFinder {
public:
    SquareFinder(std::string dir, long long uid) : dir_(std::move(dir)), prefix_(std::to_string(uid) + "-") {}

    // The arrival time of the first frame after `afterUs` that shows the
    // square at `at`; -1 when none does yet.
    long long firstShowing(const Place& at, long long afterUs) {
        for (long long us : frames()) {
            if (us <= afterUs) continue;
            if (matches(square(us), at)) return us;
        }
        return -1;
    }
    // Frames arrived in [fromUs, toUs) that show the square.
    size_t squaresBetween(long long fromUs, long long toUs) {
        size_t n = 0;
        for (long long us : frames())
            if (us >= fromUs && us < toUs && square(us).found) ++n;
        return n;
    }
    // Of those, the ones that show it at none of `places`; the first one's
    // place goes to `first`.
    size_t squaresOutside(const std::vector<Place>& places, long long fromUs, long long toUs, std::string* first) {
        size_t n = 0;
        for (long long us : frames()) {
            if (us < fromUs || us >= toUs) continue;
            const Square& sq = square(us);
            if (!sq.found) continue;
            bool known = false;
            for (const Place& p : places) known = known || matches(sq, p);
            if (known) continue;
            if (n++ == 0)
                *first = std::to_string(sq.x) + "," + std::to_string(sq.y) + " side " + std::to_string(sq.side);
        }
        return n;
    }
    size_t framesBetween(long long fromUs, long long toUs) const {
        size_t n = 0;
        for (long long us : frames()) n += us >= fromUs && us < toUs ? 1 : 0;
        return n;
    }
private:
    struct Square {
        bool found = false;
        int x = 0, y = 0, side = 0;
    };
    static bool matches(const Square& sq, const Place& at) {
        return sq.found && std::abs(sq.x - at.x) <= kPlaceTolerance && std::abs(sq.y - at.y) <= kPlaceTolerance &&
               std::abs(sq.side - kSquareSide) <= kPlaceTolerance;
    }
    // Each frame is read once.
    const Square& square(long long us) {
        auto seen = seen_.find(us);
        if (seen == seen_.end()) {
            Square sq;
            sq.found = find(us, &sq.x, &sq.y, &sq.side);
            seen = seen_.emplace(us, sq).first;
        }
        return seen->second;
    }

    std::vector<long long> frames() const {
        std::vector<long long> out;
        DIR* d = ::opendir(dir_.c_str());
        if (!d) return out;
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            const std::string suffix = ".pgm";
            if (name.rfind(prefix_, 0) != 0 || name.size() <= prefix_.size() + suffix.size() ||
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
                continue;
            out.push_back(std::atoll(name.c_str() + prefix_.size()));
        }
        ::closedir(d);
        std::sort(out.begin(), out.end());
        return out;
    }
    // The square's top left and side in screen pixels.
    bool find(long long us, int* x, int* y, int* side) const {
        const std::string bytes = vrltest::readFile(dir_ + "/" + prefix_ + std::to_string(us) + ".pgm");
        int w = 0, h = 0, max = 0, header = 0;
        if (std::sscanf(bytes.c_str(), "P5 %d %d %d%n", &w, &h, &max, &header) != 3 || w <= 0 || h <= 0) return false;
        ++header;  // the one blank after the maximum
        if (bytes.size() < static_cast<size_t>(header) + static_cast<size_t>(w) * static_cast<size_t>(h)) return false;
        const auto* px = reinterpret_cast<const uint8_t*>(bytes.data()) + header;
        const double scale = static_cast<double>(w) / kScreenW;  // dump pixels per screen pixel
        const int run = static_cast<int>(kSquareSide * scale * kSquareRunShare);
        std::vector<int> rows(static_cast<size_t>(h)), cols(static_cast<size_t>(w));
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i)
                if (px[static_cast<size_t>(j) * static_cast<size_t>(w) + static_cast<size_t>(i)] > kBright) {
                    ++rows[static_cast<size_t>(j)];
                    ++cols[static_cast<size_t>(i)];
                }
        int top = -1, bottom = -1, left = -1, right = -1;
        for (int j = 0; j < h; ++j)
            if (rows[static_cast<size_t>(j)] >= run) {
                if (top < 0) top = j;
                bottom = j;
            }
        for (int i = 0; i < w; ++i)
            if (cols[static_cast<size_t>(i)] >= run) {
                if (left < 0) left = i;
                right = i;
            }
        if (top < 0 || left < 0) return false;
        *x = static_cast<int>(left / scale + 0.5);
        *y = static_cast<int>(top / scale + 0.5);
        // The larger side, so a stretched or smeared square does not pass.
        *side = static_cast<int>(std::max(right - left + 1, bottom - top + 1) / scale + 0.5);
        return true;
    }

    std::string dir_, prefix_;
    std::map<long long, Square> seen_;
};

// What the share's stack is made of, watched weakly: once the application
// lets go of the share, nothing of it may be left running (its capture and
// encoders would outlive the X server, its sockets the process's exit).
struct ShareRemains {
    explicit ShareRemains(const std::shared_ptr<ScreenRecorderProtocol>& share) {
        const auto cm = share->getCallManager();
        calls = cm;
        facade = cm ? cm->getSdwan() : nullptr;
        video = std::dynamic_pointer_cast<ScreenRecorder>(share)->videoEngine();
    }
    bool gone() const { return calls.expired() && facade.expired() && video.expired(); }

    std::weak_ptr<VRLCallManager> calls;
    std::weak_ptr<VRLSdwan> facade;
    std::weak_ptr<ScreenRecorderVideoEngine> video;
};

// The share's own video engine gets the kit's platform hooks at ready: its
// camera check answers from the share's device manager.
TEST(ScreenShareInvite, ReadyGivesTheShareEngineTheCameraCheck) {
    vrltest::TestXServer x(kScreenW, kScreenH);
    if (!x.started()) GTEST_SKIP() << "Xvfb is not available";
    VRLDispatch::sharedInst().init(-1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    auto v4l2 = std::make_shared<vrltest::FakeV4l2Io>();
    vrltest::FakeV4l2Node cam;
    cam.path = "/dev/video0";
    cam.card = "Cam";
    cam.stableId = "cam-1";
    cam.formats[V4L2_PIX_FMT_YUYV] = {{640, 480, {{1, 30}}}};
    v4l2->nodes = {cam};
    V4l2Io::installSharedForTesting(v4l2);
    ShareService svc;
    ASSERT_NO_FATAL_FAILURE(svc.start());
    {
        const auto share = ScreenRecorderProtocol::init();
        ASSERT_TRUE(share->ready("", "A1", "app-secret-1", kShareUid, svc.env, svc.shareDir.path(), ""));
        const auto cm = share->getCallManager();
        ASSERT_TRUE(cm);
        const auto engine = cm->getVideoEngine();
        ASSERT_TRUE(engine);
        const auto devices = engine->m_deviceManager.lock();
        ASSERT_TRUE(devices);
        ASSERT_EQ(devices->getCameraList().size(), 1u);
        EXPECT_TRUE(engine->isCameraValid());
    }
    V4l2Io::installSharedForTesting(nullptr);
}

TEST(ScreenShareInvite, StrangerIsRefusedAndAnAllowedInviterIsAnswered) {
    vrltest::TestXServer x(kScreenW, kScreenH);
    if (!x.started()) GTEST_SKIP() << "Xvfb is not available";
    VRLDispatch::sharedInst().init(-1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    ShareService svc;
    ASSERT_NO_FATAL_FAILURE(svc.start());
    const std::string& env = svc.env;
    auto& shareDir = svc.shareDir;
    vrltest::LogCapture logs;
    std::unique_ptr<ShareRemains> remains;
    {
        const auto share = ScreenRecorderProtocol::init();
        ASSERT_TRUE(share->ready("", "A1", "app-secret-1", kShareUid, env, shareDir.path(), ""));
        ASSERT_TRUE(vrl::test::waitUntil([&] { return share->uid() == kShareUid; }, std::chrono::seconds(30)));

        const auto callerArgs = svc.example("alice", svc.otherDir, {"--call", std::to_string(kShareUid), "--wait", kInviterWaitSeconds});
        {
            // Another process's user: nobody allowed it.
            vrltest::ChildProcess caller(callerArgs);
            EXPECT_FALSE(sawStep(caller, "in call"));
            EXPECT_NE(caller.waitOrStop(kRunTime), 0);
            EXPECT_TRUE(logs.contains("screen share refuses the invitation"));
            EXPECT_TRUE(logs.contains("from " + std::to_string(kCaller) + ": not an own login"));
        }
        // The refused call ended the share's call; each call needs a new ready.
        ASSERT_TRUE(share->ready("", "A1", "app-secret-1", kShareUid, env, shareDir.path(), ""));
        share->setAllowedInviters({kCaller});
        {
            vrltest::ChildProcess caller(callerArgs);
            EXPECT_TRUE(sawStep(caller, "in call"));
            EXPECT_TRUE(sawStep(caller, "call ended"));
            EXPECT_EQ(caller.waitOrStop(kRunTime), 0);
        }
        remains = std::make_unique<ShareRemains>(share);
    }
    // The application let go right after its call: the release returned
    // only once the stack had ended.
    ASSERT_TRUE(remains);
    EXPECT_TRUE(remains->gone());
}

// The main client of this process, in a call with another process's user,
// invites its own screen share (the invitation reaches the share from the
// service, naming the main client as its sender): the other user receives
// the share's video as a second member's and plays the sound this machine
// plays as that member's audio, and everybody leaves when the main client
// closes the session.
TEST(ScreenShareInvite, MainClientSharesItsScreenIntoItsCall) {
    vrltest::TestXServer x(kScreenW, kScreenH);
    if (!x.started()) GTEST_SKIP() << "Xvfb is not available";
    if (!vrltest::PulseAudioServer::available()) GTEST_SKIP() << "PulseAudio is not installed";
    VRLDispatch::sharedInst().init(-1);
    // Each machine has its own sound server. The other member's plays what it
    // receives into its default sink, whose monitor the test records; it
    // hears nothing (its microphone is a sink nobody plays into), so nothing
    // comes back.
    vrltest::PulseAudioServer otherPulse;
    ASSERT_TRUE(otherPulse.ready());
    ToneEar toneEar;
    vrltest::PulseMouthEar otherEar;
    ASSERT_TRUE(otherEar.startEar("kit_sink.monitor", toneEar.observer()));
    setenv("SDL_AUDIODRIVER", "pulseaudio", 1);
    V4l2Io::installSharedForTesting(std::make_shared<vrltest::FakeV4l2Io>());
    ShareService svc;
    ASSERT_NO_FATAL_FAILURE(svc.start());
    vrltest::LogCapture logs;
    std::unique_ptr<vrltest::PulseAudioServer> pulse;
    {
        vrltest::ChildProcess other(svc.example("bob", svc.otherDir, {"--answer", "--video-dump", svc.dumpDir.path(), "--wait", kOtherMemberWaitSeconds}));
        ASSERT_TRUE(sawStep(other, "logged in as"));
        // This process's: the main client plays into its default sink, and
        // the share sends that sink's monitor, the machine's sound.
        pulse = std::make_unique<vrltest::PulseAudioServer>();
        ASSERT_TRUE(pulse->ready());
        PulseAudioPort::installSharedForTesting(nullptr);

        OXKit kit;
        kit.registerWithOption("A1", "app-secret-1", svc.env, svc.mainDir.path());
        std::promise<int> login;
        kit.loginDirect(0, "alice", [&login](int code) { login.set_value(code); });
        auto loggedIn = login.get_future();
        ASSERT_EQ(loggedIn.wait_for(kRunTime), std::future_status::ready);
        ASSERT_EQ(loggedIn.get(), 0);

        auto share = ScreenRecorderProtocol::init();
        const auto shareStart = std::chrono::steady_clock::now();
        ASSERT_TRUE(share->ready("", "A1", "app-secret-1", kShareUid, svc.env, svc.shareDir.path(), ""));
        const auto readyMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - shareStart)
                                 .count();
        kit.setExternalAudioFilter(share->getExternalAudioFilter());
        kit.setScreenShareOpened(true, static_cast<uint64_t>(kShareUid));
        // ready leaves the share's sound muted; the application lets it out
        // before any call has opened the share's audio device.
        share->setMute(false);

        const auto calls = std::dynamic_pointer_cast<VRLCallManager>(kit.getCallManager());
        ASSERT_TRUE(calls);
        const auto events = std::make_shared<CallEvents>();
        calls->addDelegate(events);
        calls->callOneOne(kCallee, VRLCallMediaTypeVideo, nullptr, nullptr);
        ASSERT_TRUE(sawStep(other, "in call"));
        ASSERT_TRUE(vrl::test::waitUntil([&] { return events->established.load(); }, kRunTime));
        const auto info = calls->getCurrentCallInfo();
        ASSERT_TRUE(info);

        const auto inviteAt = std::chrono::steady_clock::now();
        calls->inviteMultiparty({kShareUid}, info->sessionId, nullptr);
        EXPECT_TRUE(sawStep(other, "video from " + std::to_string(kShareUid)));
        const auto firstFrameMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - inviteAt)
                                      .count();
        EXPECT_FALSE(logs.contains("screen share refuses the invitation"));
        // The machine's sound from now on: a tone into this process's
        // default sink, which only the share sends.
        const double toneStartMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
        TonePlayer tone("kit_sink");
        // The other member's frames of the share show a white square on a
        // black screen, and only where it was put. Each place is held until a
        // frame that arrived after the move shows it there (the time to that
        // frame is the share's move-to-screen latency) or for kPlaceWait: on
        // a busy machine the share's frames can pause for many seconds, which
        // the figures show rather than fail on.
        auto engine = std::dynamic_pointer_cast<ScreenRecorder>(share)->videoEngine();
        ASSERT_TRUE(engine);
        vrltest::XTestClient painter;
        painter.Window(0, 0, kScreenW, kScreenH, "000000", "back");
        const unsigned long square = painter.Window(0, 0, kSquareSide, kSquareSide, "ffffff", "square");
        std::vector<long long> latencies;
        SquareFinder finder(svc.dumpDir.path(), kShareUid);
        const long long firstMoveUs = monotonicUs();
        for (const auto& at : kSquarePlaces) {
            painter.Do("move " + std::to_string(square) + " " + std::to_string(at.x) + " " + std::to_string(at.y));
            const long long movedUs = monotonicUs();
            long long seenUs = -1;
            vrl::test::waitUntil([&] { return (seenUs = finder.firstShowing(at, movedUs)) >= 0; }, kPlaceWait);
            if (seenUs >= 0) latencies.push_back((seenUs - movedUs) / 1000);
        }
        // At least one frame shows the square, and none shows it elsewhere
        // than at its first place (the top left) or one it was moved to.
        EXPECT_TRUE(vrl::test::waitUntil(
            [&] { return finder.squaresBetween(firstMoveUs, monotonicUs()) > 0; }, kAnySquareWait))
            << "no frame of the share showed the square";
        const long long placesEndUs = monotonicUs();
        std::vector<Place> allowed{{0, 0}};
        allowed.insert(allowed.end(), std::begin(kSquarePlaces), std::end(kSquarePlaces));
        std::string wrong;
        EXPECT_EQ(finder.squaresOutside(allowed, firstMoveUs, placesEndUs, &wrong), 0u)
            << "the square appeared where it never was: " << wrong;
        // A few seconds of sharing while the square keeps moving: the
        // capture's rate, the rate of frames the other member decoded, and
        // this process's CPU time (the main client, the share and the test).
        const int64_t imagesBefore = engine->capturedImagesForTesting();
        const std::clock_t cpuBefore = std::clock();
        const long long windowStartUs = monotonicUs();
        const auto windowStart = std::chrono::steady_clock::now();
        for (int step = 0; std::chrono::steady_clock::now() - windowStart < kMeasureWindow; ++step) {
            painter.Do("move " + std::to_string(square) + " " + std::to_string(step * kSquareStep % kSquareTravel) +
                       " 100");
            std::this_thread::sleep_for(kSquareStepEvery);
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - windowStart).count();
        const long long windowEndUs = monotonicUs();
        const double fps = static_cast<double>(engine->capturedImagesForTesting() - imagesBefore) / seconds;
        const double receivedFps =
            static_cast<double>(finder.framesBetween(windowStartUs, windowEndUs)) / seconds;
        const double cpuPercent = 100.0 * static_cast<double>(std::clock() - cpuBefore) / CLOCKS_PER_SEC / seconds;
        // The other member plays the tone it got from the share.
        const bool toneHeard = vrl::test::waitUntil([&] { return toneEar.heard(); }, kToneWait);
        EXPECT_TRUE(toneHeard) << "the other member never played the tone of the share";
        if (toneHeard) {
            EXPECT_NEAR(toneEar.hz(), sharetone::kHz, sharetone::kToleranceHz);
        }
        // Let out before the call, the sound is echo-cancelled as if let out
        // during it: the main client's playout must not go back to its members.
        const auto shareAudio = std::dynamic_pointer_cast<ScreenRecorder>(share)->audioEngine();
        ASSERT_TRUE(shareAudio);
        EXPECT_TRUE(shareAudio->getDefaultAudioFilterConfig().aec);
        tone.stop();
        otherEar.stopEars();
        const double toneHeardMs = toneHeard ? toneEar.startMs() - toneStartMs : -1;

        std::sort(latencies.begin(), latencies.end());
        const auto latencyAt = [&](size_t i) { return latencies.empty() ? -1LL : latencies[i]; };
        std::printf("SHARE-FIGURES ready_ms=%lld invite_to_first_frame_ms=%lld capture_fps=%.1f received_fps=%.1f "
                    "places_seen=%zu/%zu move_to_screen_ms(min/median/max)=%lld/%lld/%lld process_cpu_pct=%.0f "
                    "tone_found=%d tone_hz=%.2f tone_rms=%.0f tone_start_to_heard_ms=%.0f\n",
                    static_cast<long long>(readyMs), static_cast<long long>(firstFrameMs), fps, receivedFps,
                    latencies.size(), std::size(kSquarePlaces), latencyAt(0), latencyAt(latencies.size() / 2),
                    latencyAt(latencies.empty() ? 0 : latencies.size() - 1), cpuPercent, toneHeard ? 1 : 0,
                    toneEar.hz(), toneEar.rms(), toneHeardMs);

        // Closing the session ends it for every member, the share included.
        calls->hangupAndCloseSession();
        EXPECT_TRUE(sawStep(other, "call ended"));
        EXPECT_EQ(other.waitOrStop(kRunTime), 0);

        // The application lets go of the share at once, while the share may
        // still be taking the call's end: the release ends the stack.
        const ShareRemains remains(share);
        engine.reset();
        share.reset();
        EXPECT_TRUE(remains.gone());
    }
    PulseAudioPort::installSharedForTesting(nullptr);
    V4l2Io::installSharedForTesting(nullptr);
    pulse.reset();
}

}  // namespace

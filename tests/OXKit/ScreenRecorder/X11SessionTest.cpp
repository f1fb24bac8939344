#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "OXKit/ScreenRecorder/screen/ScreenCaptureImpl.h"
#include "OXKit/ScreenRecorder/screen/ScreenCaptureManager.h"
#include "OXKit/ScreenRecorder/screen/ScreenCaptureUtils.h"
#include "VRLSdwan/Utils/VRLThread.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/platform/linux/XSetupWatch.h"
#include "VRLSdwan/platform/linux/XSilentDisplays.h"
#include "tests/OXKit/ScreenRecorder/X11TestSupport.h"
#include "tests/support/FakeDeviceFacts.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SanitizerScale.h"
#include "tests/support/SealedStorage.h"
#include "tests/support/TestProcess.h"
#include "tests/support/TestWait.h"
#include "tests/support/TestXRelay.h"

namespace {

class Owner : public VRLVideoCaptureInternalDelegate {
public:
    void onDidOutputSample(std::shared_ptr<OXVideoImageBuffer> image, void*) override {
        std::lock_guard<std::mutex> l(mutex);
        images.push_back(image);
    }
    void onDidDropSample(std::shared_ptr<OXVideoImageBuffer>, void*) override {}
    size_t count() {
        std::lock_guard<std::mutex> l(mutex);
        return images.size();
    }
    std::shared_ptr<OXVideoImageBuffer> last() {
        std::lock_guard<std::mutex> l(mutex);
        return images.empty() ? nullptr : images.back();
    }
    std::mutex mutex;
    std::vector<std::shared_ptr<OXVideoImageBuffer>> images;
};

// Starts `session` on the primary screen, at `size` and 30 frames a second.
void StartOnPrimaryScreen(ScreenCaptureImpl& session, const OXVideoSize& size) {
    long primary = 0;
    ASSERT_TRUE(GetPrimaryScreen(primary));
    ASSERT_TRUE(session.SelectScreen(primary));
    ASSERT_TRUE(session.createCaptureSession(nullptr));
    ASSERT_TRUE(session.setCaptureVideoSize(size));
    ASSERT_TRUE(session.setCaptureFrameRate(30));
    ASSERT_TRUE(session.startCaptureSession());
}

uint8_t LumaAt(const OXVideoImageBuffer& image, int x, int y) {
    return image.data(0)[static_cast<size_t>(y) * image.stride(0) + x];
}

// The whole road on a real server: the thread grabs the screen, converts to
// I420 at the target size, re-sends while idle and converts again after a
// change; stopping ends the thread.
TEST(X11CaptureSession, ScreenShareOnXvfb) {
    vrltest::TestXServer server(1920, 1080);
    if (!server.started()) GTEST_SKIP() << "Xvfb is not available";
    vrltest::ScopedX11Platform platform;
    vrltest::ScopedDeviceFacts facts(vrltest::FakeDeviceFacts::notLowEnd());
    vrltest::XTestClient client;
    const unsigned long cover = client.Window(0, 0, 1920, 1080, "ffffff", "White");

    Owner owner;
    ScreenCaptureImpl session(&owner, ScreenCaptureImpl::kScreenShare);
    ASSERT_NO_FATAL_FAILURE(StartOnPrimaryScreen(session, OXVideoSize{1280, 720}));
    ASSERT_TRUE(vrl::test::waitUntil([&]() { return owner.count() >= 3; }, std::chrono::seconds(20)));
    auto first = owner.last();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->getPixelFormat(), OX_PIX_FMT_YUV420P);
    EXPECT_EQ(first->getImageSize(), (OXVideoSize{1280, 720}));
    EXPECT_GE(LumaAt(*first, 100, 100), 230);

    // Idle: the same image again.
    EXPECT_GE(session.reuse_countForTesting(), 1);
    EXPECT_EQ(session.frame_count(), 2);

    client.Do("fill " + std::to_string(cover) + " 000000");
    ASSERT_TRUE(vrl::test::waitUntil(
        [&]() {
            auto image = owner.last();
            return image && LumaAt(*image, 100, 100) <= 20;
        },
        std::chrono::seconds(20)));
    EXPECT_GE(session.frame_count(), 3);
    // The pointer sits in the middle of the screen: its image is blended in.
    EXPECT_LT(LumaAt(*first, 640, 360), 100);

    const auto start = std::chrono::steady_clock::now();
    session.stopCaptureSession();
    const auto stop_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    RecordProperty("stop_ms", static_cast<int>(stop_ms));
    std::printf("stop took %lld ms\n", static_cast<long long>(stop_ms));
    const size_t delivered = owner.count();
    EXPECT_FALSE(session.isCaptureSessionStarted());
    session.destroyCaptureSession();
    EXPECT_EQ(owner.count(), delivered);
}

// Exclusion through the session: a red window excluded over a blue one is
// shown blue in the delivered images, and shown again once it is removed
// from the list.
TEST(X11CaptureSession, ExcludedWindowIsPaintedOut) {
    vrltest::TestXServer server(1280, 720);
    if (!server.started()) GTEST_SKIP() << "Xvfb is not available";
    vrltest::ScopedX11Platform platform;
    vrltest::ScopedDeviceFacts facts(vrltest::FakeDeviceFacts::notLowEnd());
    vrltest::XTestClient client;
    client.Window(0, 0, 1280, 720, "2020e0", "Blue");
    const unsigned long red = client.Window(400, 200, 300, 200, "e02020", "Red");
    Owner owner;
    ScreenCaptureImpl session(&owner, ScreenCaptureImpl::kScreenShare);
    long primary = 0;
    ASSERT_TRUE(GetPrimaryScreen(primary));
    ASSERT_TRUE(session.SelectScreen(primary));
    ASSERT_TRUE(session.createCaptureSession(nullptr));
    ASSERT_TRUE(session.setCaptureVideoSize(OXVideoSize{1280, 720}));
    session.SetEnableExcludeWindow(true);
    ASSERT_TRUE(session.IsEnableExcludeWindow());
    ASSERT_TRUE(session.AddExcludeWindow(static_cast<long>(red), false));
    ASSERT_TRUE(session.startCaptureSession());
    // Blue's luma is far below red's; the excluded area shows blue.
    auto luma_at_red = [&]() {
        auto image = owner.last();
        return image ? static_cast<int>(LumaAt(*image, 550, 300)) : -1;
    };
    const int blue_luma = 62;  // BT.601 studio range of 2020e0; red e02020 is 93
    ASSERT_TRUE(vrl::test::waitUntil([&]() { return owner.count() >= 2 && std::abs(luma_at_red() - blue_luma) <= 3; },
                                     std::chrono::seconds(20)))
        << luma_at_red();
    ASSERT_TRUE(session.RemoveExcludeWindow(static_cast<long>(red)));
    // Nothing on the screen changes: the next image is made all the same.
    ASSERT_TRUE(vrl::test::waitUntil([&]() { return luma_at_red() > blue_luma + 20; }, std::chrono::seconds(20)))
        << luma_at_red();
    session.stopCaptureSession();
    session.destroyCaptureSession();
    WindowExcludeInfo::Instance()->ClearExcludeWindows();
}

// An X request cannot be cut short: with the server stalled while the thread
// waits inside a grab, the session still stops and goes, and the thread,
// once the server answers, touches nothing of it and gives the display
// capturer back as its last user.
TEST(X11CaptureSession, AStalledServerNeitherHoldsStopNorReachesTheFreedSession) {
    vrltest::TestXServer server(640, 480);
    if (!server.started()) GTEST_SKIP() << "Xvfb is not available";
    ASSERT_EQ(VRLThread::reapForTesting(std::chrono::seconds(30)), 0u);
    vrltest::ScopedX11Platform platform;
    vrltest::ScopedDeviceFacts facts(vrltest::FakeDeviceFacts::notLowEnd());
    Owner owner;
    // Unreadable once the session is gone: a thread still using it faults.
    vrltest::SealedStorage<ScreenCaptureImpl> storage;
    auto* session = storage.make(&owner, ScreenCaptureImpl::kScreenShare);
    ASSERT_NO_FATAL_FAILURE(StartOnPrimaryScreen(*session, OXVideoSize{320, 240}));
    ASSERT_TRUE(vrl::test::waitUntil([&] { return owner.count() > 0; }, std::chrono::seconds(30)));
    vrltest::StalledProcess stalled(server.pid());
    // No image for a second, many frame intervals: the thread waits for the
    // server inside a grab.
    constexpr auto kQuiet = std::chrono::seconds(1);
    constexpr int kQuietTries = 10;
    bool quiet = false;
    for (int i = 0; i < kQuietTries && !quiet; ++i) {
        const size_t before = owner.count();
        std::this_thread::sleep_for(kQuiet);
        quiet = owner.count() == before;
    }
    ASSERT_TRUE(quiet);
    std::atomic<bool> ended{false};
    std::thread ender([&] {
        session->stopCaptureSession();
        session->~ScreenCaptureImpl();
        ended = true;
    });
    // A bound on the test's own wait, so that a stop held by the server
    // fails here instead of hanging the suite.
    const bool endedWhileStalled = vrl::test::waitUntil([&] { return ended.load(); }, std::chrono::seconds(30));
    if (endedWhileStalled) storage.seal();
    const size_t delivered = owner.count();
    stalled.resume();
    ender.join();
    EXPECT_TRUE(endedWhileStalled) << "the session waited for the stalled server";
    EXPECT_EQ(VRLThread::reapForTesting(std::chrono::seconds(30)), 0u) << "the capture thread never ended";
    EXPECT_EQ(owner.count(), delivered) << "an image reached the owner after the session went";
    EXPECT_FALSE(ScreenCaptureManager::ScreenCapturerForTesting()) << "the display capturer was never given back";
}

// A capture start on a server that answers the opening of each connection
// and then stops: every connection of the start (finding the primary screen,
// the session's source and capturer) waited out the set-up bound before it
// was cut, 4 to 5 in a row. After the first cut the rest of the start gives
// the display up at once, with one line, and a start after that asks the
// display again. Each row stops at one extension of a capture connection's
// set-up. The session object is made before $DISPLAY names the relay in
// front of the server, so that only the start meets the silence.
TEST(X11CaptureSession, AStartGivesUpADisplayThatWentSilentAfterItsFirstCut) {
    using vrltest::TestXRelay;
    const std::vector<const char*> stopsAt = {"MIT-SHM", "RANDR"};
    // The one cut, and room for a busy machine.
    const std::chrono::milliseconds failsWithin =
        vrl::platform::kSetupAnswerBound + vrl::test::scaledTimeout(std::chrono::milliseconds(500));

    vrltest::TestXServer server(640, 480);
    if (!server.started()) GTEST_SKIP() << "Xvfb is not available";
    vrltest::ScopedDeviceFacts facts(vrltest::FakeDeviceFacts::notLowEnd());
    for (const char* extension : stopsAt) {
        SCOPED_TRACE(extension);
        TestXRelay relay(server.display(),
                         [name = std::string(extension)](const TestXRelay::Request& r) { return r.extension == name; });
        ASSERT_FALSE(relay.display().empty());
        {
            vrltest::ScopedX11Platform platform;
            Owner owner;
            ScreenCaptureImpl session(&owner, ScreenCaptureImpl::kScreenShare);
            setenv("DISPLAY", relay.display().c_str(), 1);
            vrltest::LogCapture log;
            const auto start = std::chrono::steady_clock::now();
            long primary = 0;
            const bool found = GetPrimaryScreen(primary);
            if (found) session.SelectScreen(primary);
            EXPECT_FALSE(session.createCaptureSession(nullptr));
            const auto took =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            EXPECT_LT(took.count(), failsWithin.count()) << "ms the failed start took";
            EXPECT_EQ(relay.stalls(), 1) << "connections of the start that waited for the silent display";
            EXPECT_EQ(log.count("did not answer this thread's connection a moment ago"), 1u);

            // A later start, past the span the display is given up for.
            relay.setRule([](const TestXRelay::Request&) { return false; });
            {
                const vrl::ScopedManualClock clock;
                vrl::KitClock::advanceForTesting(vrl::platform::XSilentDisplays::kGiveUpSpan);
                EXPECT_TRUE(GetPrimaryScreen(primary));
                EXPECT_TRUE(session.createCaptureSession(nullptr)) << "the next start did not ask the display again";
                session.destroyCaptureSession();
            }
            setenv("DISPLAY", server.display().c_str(), 1);
        }
    }
}


// The X server killed while several threads make and destroy capture
// sessions. A server lost inside a connection's own set-up reached Xlib's
// default exit (the process ended with status 1), and a thread could stay
// inside libXext's display lists for good while holding the lock of every
// other set-up and close. The scenario runs in a child process per kill
// moment, so that an exit or a crash fails the round instead of ending the
// suite.
constexpr const char* kChurnKillVariable = "VRL_X11_CHURN_KILL_MS";
constexpr const char* kChurnChildFilter =
    "--gtest_filter=X11CaptureSessionChild.DISABLED_ServerKilledWhileSessionsComeAndGo";
constexpr const char* kChurnAllBack = "every thread is back";
constexpr const char* kChurnNoServer = "no Xvfb";
constexpr int kChurnThreads = 4;
constexpr int kChurnRounds = 20;
constexpr int kChurnFirstKillMs = 200;
constexpr int kChurnLastKillMs = 2000;
// Sessions go on being asked for after the kill, each meeting the dead
// server; then every thread is back within a few seconds of the stop. A
// thread held by the dead server never comes back; one back in tens of
// milliseconds on an idle machine took over a second beside other suites
// on the same cores, so the wait leaves a busy machine room.
constexpr auto kChurnAfterKill = std::chrono::seconds(1);
// A refused session is asked for again after a pause, as an application would.
constexpr auto kChurnRefusedPause = std::chrono::milliseconds(30);
constexpr auto kChurnThreadsBack = std::chrono::seconds(5);
// The child's status when a thread did not come back (it cannot be joined).
constexpr int kChurnHeldStatus = 3;
constexpr size_t kChurnOutputShown = 4000;

class DiscardingOwner : public VRLVideoCaptureInternalDelegate {
public:
    void onDidOutputSample(std::shared_ptr<OXVideoImageBuffer>, void*) override {}
    void onDidDropSample(std::shared_ptr<OXVideoImageBuffer>, void*) override {}
};

// Child scenario (run only through the test below).
TEST(X11CaptureSessionChild, DISABLED_ServerKilledWhileSessionsComeAndGo) {
    const char* killAt = std::getenv(kChurnKillVariable);
    ASSERT_NE(killAt, nullptr);
    // The threads go on opening the display the server's name gives after it
    // is killed: no other test's server may take the name over meanwhile. One
    // that did (Xvfb takes the lowest free number) was still starting, or
    // stopped by its own test, and held the threads past their second.
    vrltest::TestXServer server(640, 480, vrltest::TestXServer::OwnNumberRange{});
    if (!server.started()) {
        std::printf("%s\n", kChurnNoServer);
        return;
    }
    vrltest::ScopedX11Platform platform;
    vrltest::ScopedDeviceFacts facts(vrltest::FakeDeviceFacts::notLowEnd());
    DiscardingOwner owner;
    long primary = 0;
    ASSERT_TRUE(GetPrimaryScreen(primary));
    std::atomic<bool> stop{false};
    std::atomic<int> back{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kChurnThreads; ++i) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                ScreenCaptureImpl session(&owner, ScreenCaptureImpl::kScreenShare);
                session.SelectScreen(primary);
                if (!session.createCaptureSession(nullptr)) {
                    std::this_thread::sleep_for(kChurnRefusedPause);
                    continue;
                }
                session.setCaptureVideoSize(OXVideoSize{160, 90});
                session.startCaptureSession();
            }
            ++back;
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(killAt)));
    ::kill(server.pid(), SIGKILL);
    std::this_thread::sleep_for(kChurnAfterKill);
    stop = true;
    if (!vrl::test::waitUntil([&] { return back.load() == kChurnThreads; }, kChurnThreadsBack)) {
        std::printf("threads back %d of %d\n", back.load(), kChurnThreads);
        std::fflush(stdout);
        std::_Exit(kChurnHeldStatus);
    }
    for (auto& t : threads) t.join();
    std::printf("%s\n", kChurnAllBack);
    std::fflush(stdout);
}

TEST(X11CaptureSession, AServerKilledWhileSessionsComeAndGoEndsNoProcessAndHoldsNoThread) {
    for (int round = 0; round < kChurnRounds; ++round) {
        const int killAt = kChurnFirstKillMs + round * (kChurnLastKillMs - kChurnFirstKillMs) / (kChurnRounds - 1);
        SCOPED_TRACE("server killed " + std::to_string(killAt) + " ms in");
        setenv(kChurnKillVariable, std::to_string(killAt).c_str(), 1);
        std::string out;
        const int status =
            vrltest::runCommand({"/proc/self/exe", "--gtest_also_run_disabled_tests", kChurnChildFilter}, &out);
        if (out.find(kChurnNoServer) != std::string::npos) {
            unsetenv(kChurnKillVariable);
            GTEST_SKIP() << "Xvfb is not available";
        }
        const std::string shown = out.size() > kChurnOutputShown ? out.substr(out.size() - kChurnOutputShown) : out;
        EXPECT_EQ(status, 0) << "the process ended (128 + N: by signal N) or a thread stayed away\n" << shown;
        EXPECT_NE(out.find(kChurnAllBack), std::string::npos) << shown;
    }
    unsetenv(kChurnKillVariable);
}

// A display started to end with its last client (Xvfb -terminate, as one
// started on demand for a share), with the kit as its only client. The
// answer check before each of the kit's connections was a client of its
// own whose leaving ended the server: no capture could start there, and the
// server the kit did not own was gone.
TEST(X11CaptureSession, ACaptureStartsOnAServerThatEndsWithItsLastClientAndKeepsItRunning) {
    vrltest::TestXServer server(640, 480, vrltest::TestXServer::OwnNumberRange{}, {"-terminate"});
    if (!server.started()) GTEST_SKIP() << "Xvfb is not available";
    vrltest::ScopedX11Platform platform;
    vrltest::ScopedDeviceFacts facts(vrltest::FakeDeviceFacts::notLowEnd());
    Owner owner;
    ScreenCaptureImpl session(&owner, ScreenCaptureImpl::kScreenShare);
    ASSERT_NO_FATAL_FAILURE(StartOnPrimaryScreen(session, OXVideoSize{320, 240}));
    EXPECT_TRUE(vrl::test::waitUntil([&] { return owner.count() >= 3; }, std::chrono::seconds(30)));
    EXPECT_TRUE(server.lives()) << "the server ended while the capture ran";
    session.stopCaptureSession();
}

}  // namespace

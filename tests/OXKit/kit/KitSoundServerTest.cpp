// The kit made over a private sound server of each kind a machine can have,
// SDL's audio started as the product starts it: the kit is made, and
// prepareDevices answers for the devices the server has.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "OXKit/OXKit.h"
#include "OXKit/ffmpeg_native/FFmpegVideoDecoderImpl.h"
#include "OXKit/ffmpeg_native/HardwareDeviceProbe.h"
#include "VRLKit/Call/VRLCallManagerProtocol.h"
#include "VRLKit/Video/VRLVideoEngine.h"
#include "VRLKit/platform/linux/PulseAudioPort.h"
#include "VRLKit/platform/linux/V4l2Io.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "VRLSdwan/platform/linux/XServerCheck.h"
#include "tests/VRLKit/DeviceUtil/FakeV4l2Io.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/SanitizerScale.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestProcess.h"
#include "tests/support/TestWait.h"
#include "tests/support/TestXRelay.h"
#include "tests/support/TestXServer.h"
#include "tests/support/TestXStoppingRelay.h"

namespace {

using vrltest::PulseAudioServer;

constexpr const char* kDriverVariable = "SDL_AUDIODRIVER";
constexpr const char* kPulseDriver = "pulseaudio";
constexpr const char* kTempVariable = "TMPDIR";
constexpr const char* kTermChildFilter =
    "--gtest_filter=KitSoundServerTest.DISABLED_ChildMakesAKitAndSendsItselfSigterm";
constexpr const char* kTermChildKitLine = "kit made";
constexpr const char* kTermChildOutlivedLine = "outlived SIGTERM";
// Generous for a busy machine: the child makes one kit and ends.
constexpr std::chrono::seconds kTermChildLife{60};
// A child's exit code when a signal ended it.
constexpr int kSignalledExitBase = 128;

class KitSoundServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PulseAudioServer::available()) GTEST_SKIP() << "PulseAudio is not installed";
        VRLDispatch::sharedInst().init(-1);
        const char* driver = std::getenv(kDriverVariable);
        hadDriver_ = driver != nullptr;
        if (hadDriver_) savedDriver_ = driver;
        // SDL chooses its back-end itself, as in the product.
        ::unsetenv(kDriverVariable);
        quitSdlAudio();
        PulseAudioPort::installSharedForTesting(nullptr);
        V4l2Io::installSharedForTesting(std::make_shared<vrltest::FakeV4l2Io>());
    }
    void TearDown() override {
        quitSdlAudio();
        if (hadDriver_) {
            ::setenv(kDriverVariable, savedDriver_.c_str(), 1);
        } else {
            ::unsetenv(kDriverVariable);
        }
        V4l2Io::installSharedForTesting(nullptr);
    }

    // SDL's audio is process-wide and counted, and the kit leaves it started:
    // each case starts it the way a new process does.
    static void quitSdlAudio() {
        while (SDL_WasInit(SDL_INIT_AUDIO) != 0) SDL_QuitSubSystem(SDL_INIT_AUDIO | SDL_INIT_EVENTS);
        while (SDL_WasInit(SDL_INIT_EVENTS) != 0) SDL_QuitSubSystem(SDL_INIT_EVENTS);
    }
    static std::string sdlDriver() {
        const char* name = SDL_GetCurrentAudioDriver();
        return name != nullptr ? name : "";
    }

    struct Answers {
        bool mic = false, spk = false;
    };
    static Answers prepare(OXKit& kit) {
        Answers a;
        bool cam = false;
        kit.getCallManager()->prepareDevices(a.mic, a.spk, cam, true);
        return a;
    }
    void registerKit(OXKit& kit) {
        // No service named: nothing leaves the machine.
        kit.registerWithOption("", "", "", dir_.path());
    }

    vrltest::TestDataDir dir_;
    bool hadDriver_ = false;
    std::string savedDriver_;
};

// SDL's PulseAudio back-end reads the server's default sink and source names
// without checking them; on a server without an output it must not start, and
// the kit reaches the server over ALSA's default device instead. A server
// with an output, and a driver the user chose, are left as they are.
TEST_F(KitSoundServerTest, TheKitIsMadeOnEveryServerAndAnswersForItsDevices) {
    struct Case {
        const char* what;
        PulseAudioServer::Layout layout;
        const char* userDriver;  // SDL_AUDIODRIVER, nullptr for none
        bool mic, spk;
        bool pulseBackEnd;  // whether SDL runs its PulseAudio back-end
    };
    const Case cases[] = {
        {"microphone only", PulseAudioServer::Layout::microphoneOnly, nullptr, true, false, false},
        {"nothing", PulseAudioServer::Layout::nothing, nullptr, false, false, false},
        {"microphone and speaker", PulseAudioServer::Layout::kitDevices, nullptr, true, true, true},
        {"microphone only, SDL's driver chosen by the user", PulseAudioServer::Layout::microphoneOnly, "dummy", true,
         false, false},
        // The user's own choice of SDL's PulseAudio back-end: the server keeps
        // a (null) sink for it before it starts.
        {"microphone only, SDL's PulseAudio back-end chosen by the user", PulseAudioServer::Layout::microphoneOnly,
         "PulseAudio", true, true, true},
        // SDL's other name for it, in any case, and in a list.
        {"microphone only, pulse", PulseAudioServer::Layout::microphoneOnly, "pulse", true, true, true},
        {"microphone only, PULSE", PulseAudioServer::Layout::microphoneOnly, "PULSE", true, true, true},
        {"microphone only, pulse,alsa", PulseAudioServer::Layout::microphoneOnly, "pulse,alsa", true, true, true},
        {"nothing, pulse", PulseAudioServer::Layout::nothing, "pulse", false, true, true},
        {"nothing, PULSE", PulseAudioServer::Layout::nothing, "PULSE", false, true, true},
        {"nothing, pulse,alsa", PulseAudioServer::Layout::nothing, "pulse,alsa", false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PulseAudioServer server(c.layout);
        ASSERT_TRUE(server.ready());
        if (c.userDriver != nullptr) ::setenv(kDriverVariable, c.userDriver, 1);
        {
            OXKit kit;
            registerKit(kit);
            if (c.userDriver != nullptr && !c.pulseBackEnd) {
                EXPECT_EQ(sdlDriver(), c.userDriver);
            }
            EXPECT_EQ(sdlDriver() == kPulseDriver, c.pulseBackEnd) << sdlDriver();
            const Answers a = prepare(kit);
            EXPECT_EQ(a.mic, c.mic);
            EXPECT_EQ(a.spk, c.spk);
            kit.getCallManager()->stopDevicesWhenNotInCall();
        }
        ::unsetenv(kDriverVariable);
        quitSdlAudio();
    }
}

// SDL's PulseAudio back-end asks the server for its defaults again on every
// change of a device: the server must not lose its default sink under it
// when the only speaker goes while the device runs.
TEST_F(KitSoundServerTest, TheOnlySpeakerUnloadedWhileTheDeviceRunsLeavesTheKitRunning) {
    PulseAudioServer server(PulseAudioServer::Layout::microphoneOnly);
    ASSERT_TRUE(server.ready());
    const int speaker = server.loadNullSink("kit_sink", PulseAudioServer::kSinkDescription);
    ASSERT_GE(speaker, 0);
    {
        OXKit kit;
        registerKit(kit);
        ASSERT_EQ(sdlDriver(), kPulseDriver);
        const Answers before = prepare(kit);
        EXPECT_TRUE(before.mic);
        EXPECT_TRUE(before.spk);

        ASSERT_TRUE(server.unloadModule(speaker));
        // Changes SDL's back-end is told of: the microphone's volume, and its
        // stream closed and opened again.
        EXPECT_EQ(server.pactl({"set-source-volume", "kit_src", "50%"}), 0);
        kit.getCallManager()->stopDevicesWhenNotInCall();
        const Answers after = prepare(kit);
        EXPECT_TRUE(after.mic);
        EXPECT_EQ(server.pactl({"set-source-volume", "kit_src", "60%"}), 0);
        kit.getCallManager()->stopDevicesWhenNotInCall();
    }
    // The server still answers, and this process is still here to ask it.
    EXPECT_EQ(server.pactl({"info"}), 0);
}

// SDL's events part takes SIGINT and SIGTERM while they have their default
// dispositions and turns them into quit events nobody reads: the kit starts
// it without, unless the application asked SDL for them through the hint.
TEST_F(KitSoundServerTest, TheKitLeavesSigintAndSigtermAsTheApplicationHasThem) {
    struct Case {
        const char* what;
        const char* applicationHint;  // SDL_HINT_NO_SIGNAL_HANDLERS, nullptr for none
        bool sdlHandlers;             // whether SDL's handlers replace the defaults
    };
    const Case cases[] = {
        {"the application chose nothing", nullptr, false},
        {"the application asked for SDL's handlers", "0", true},
    };
    constexpr int signals[] = {SIGINT, SIGTERM};
    constexpr size_t kSignals = std::size(signals);
    struct sigaction saved[kSignals];
    for (size_t i = 0; i < kSignals; ++i) {
        // As an application that keeps the defaults (a shell may start the
        // test with SIGINT ignored).
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ASSERT_EQ(::sigaction(signals[i], &dfl, &saved[i]), 0);
    }
    PulseAudioServer server(PulseAudioServer::Layout::kitDevices);
    ASSERT_TRUE(server.ready());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.applicationHint != nullptr) SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, c.applicationHint);
        {
            OXKit kit;
            registerKit(kit);
            for (int sig : signals) {
                struct sigaction now {};
                ASSERT_EQ(::sigaction(sig, nullptr, &now), 0);
                EXPECT_EQ(now.sa_handler != SIG_DFL, c.sdlHandlers) << "signal " << sig;
            }
            // The application's own choice is as it left it.
            const char* hint = SDL_GetHint(SDL_HINT_NO_SIGNAL_HANDLERS);
            EXPECT_EQ(std::string(hint != nullptr ? hint : ""),
                      std::string(c.applicationHint != nullptr ? c.applicationHint : ""));
        }
        SDL_ResetHint(SDL_HINT_NO_SIGNAL_HANDLERS);
        quitSdlAudio();
    }
    for (size_t i = 0; i < kSignals; ++i) ::sigaction(signals[i], &saved[i], nullptr);
}

// FFmpeg's hardware device probe, which the device preparation's codec
// probe asks, opens an X display of its own. With $DISPLAY at a server that
// stops answering, from its opening on or after it, the codec probe ends
// and the kit ends at once after the preparation.
TEST_F(KitSoundServerTest, AnXServerThatStopsAnsweringHoldsNeitherTheCodecProbeNorTheKitsEnd) {
    constexpr int kScreenSide = 64;
    // A bound on the test's own waits only.
    constexpr auto kReachWait = std::chrono::seconds(60);
    const auto probeWithin = vrl::test::scaledTimeout(std::chrono::seconds(3));
    const auto endWithin = vrl::test::scaledTimeout(std::chrono::seconds(1));
    vrltest::TestXServer x(kScreenSide, kScreenSide);
    if (!x.started()) GTEST_SKIP() << "Xvfb is not available";
    // SDL's own driver without a server: closing a sound server's streams
    // takes its own time on a busy machine, which is not what is measured.
    ::setenv(kDriverVariable, "dummy", 1);
    const auto probeIdle = [] { return HardwareDeviceProbe::shared().idleForTesting(); };
    for (const bool fromItsOpening : {true, false}) {
        SCOPED_TRACE(fromItsOpening ? "a server that answers no connection"
                                    : "a server that answers the opening and then stops");
        std::unique_ptr<vrltest::TestXRelay> silent;
        std::unique_ptr<vrltest::TestXStoppingRelay> stopping;
        if (fromItsOpening) {
            silent = std::make_unique<vrltest::TestXRelay>("", nullptr);
        } else {
            stopping = std::make_unique<vrltest::TestXStoppingRelay>(
                x.display(), x.pid(), vrltest::TestXStoppingRelay::StopAt::kXlibsOwnConnection);
        }
        const std::string display = silent ? silent->display() : stopping->display();
        ASSERT_FALSE(display.empty());
        auto kit = std::make_unique<OXKit>();
        // Made on the server that answers: only the preparation meets the
        // other one, with nothing known about the machine yet.
        vrltest::LogCapture header;
        registerKit(*kit);
        // The registration's log header reads $DISPLAY on a thread of its
        // own: it has done so before the test names the other server.
        EXPECT_TRUE(vrl::test::waitUntil([&] { return header.contains("Current screen size:"); }, kReachWait));
        setenv("DISPLAY", display.c_str(), 1);
        vrl::decoder::setHardwareDeviceProbeForTesting(nullptr);
        VRLVideoEngine::resetProcessStateForTesting();
        prepare(*kit);
        EXPECT_TRUE(vrl::test::waitUntil([] { return VRLVideoEngine::allPreChecked(); }, probeWithin))
            << "the codec probe waited for the X server";
        if (silent) {
            EXPECT_TRUE(vrl::test::waitUntil([&] { return silent->stalls() > 0; }, kReachWait));
        }
        if (stopping) {
            EXPECT_TRUE(vrl::test::waitUntil([&] { return stopping->stopped(); }, kReachWait));
        }
        const auto start = std::chrono::steady_clock::now();
        kit.reset();
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, endWithin) << "the kit's end waited for the X server";
        if (stopping) stopping->resume();
        EXPECT_TRUE(vrl::test::waitUntil(probeIdle, kReachWait));
        silent.reset();
        stopping.reset();
        setenv("DISPLAY", x.display().c_str(), 1);
        quitSdlAudio();
    }
    vrl::decoder::setHardwareDeviceProbeForTesting(nullptr);
}

// The registration watches the display for changes from the application's
// thread: with $DISPLAY at a server that answers the opening of every
// connection and then stops, Xlib's open of the watch's connection waited
// for its first answer for ever, and the registration with it. The answer
// check asks the same question first, within its bounds. The kit is made
// here before any other of this process's, so that its registration is the
// one that starts the watch.
TEST_F(KitSoundServerTest, AnXServerThatStopsAfterItsOpeningHoldsNeitherTheRegistrationNorTheKitsEnd) {
    constexpr int kScreenSide = 64;
    // A bound on the test's own waits only.
    constexpr auto kReachWait = std::chrono::seconds(60);
    using vrl::platform::XServerCheck;
    const auto registeredWithin = 3 * XServerCheck::kStepBound + vrl::test::scaledTimeout(std::chrono::milliseconds(500));
    const auto endWithin = vrl::test::scaledTimeout(std::chrono::seconds(1));
    vrltest::TestXServer x(kScreenSide, kScreenSide);
    if (!x.started()) GTEST_SKIP() << "Xvfb is not available";
    ::setenv(kDriverVariable, "dummy", 1);
    vrltest::TestXStoppingRelay stopping(x.display(), x.pid(), vrltest::TestXStoppingRelay::StopAt::kTheAnswerCheck);
    ASSERT_FALSE(stopping.display().empty());
    setenv("DISPLAY", stopping.display().c_str(), 1);
    vrl::decoder::setHardwareDeviceProbeForTesting(nullptr);
    VRLVideoEngine::resetProcessStateForTesting();
    auto kit = std::make_unique<OXKit>();
    std::atomic<bool> registered{false};
    std::thread registering([&] {
        registerKit(*kit);
        registered = true;
    });
    const auto start = std::chrono::steady_clock::now();
    const bool back = vrl::test::waitUntil([&] { return registered.load(); }, kReachWait);
    const auto took = std::chrono::steady_clock::now() - start;
    const bool met = stopping.stopped();
    // Past the test's own bound the server answers again, which lets the
    // registration end.
    stopping.resume();
    registering.join();
    EXPECT_TRUE(met) << "the registration never met the stopped server";
    EXPECT_TRUE(back) << "the registration waited for the X server";
    EXPECT_LT(took, registeredWithin) << "the registration waited past the answer check's bounds";
    const auto endStart = std::chrono::steady_clock::now();
    kit.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - endStart, endWithin) << "the kit's end waited for the X server";
    EXPECT_TRUE(vrl::test::waitUntil([] { return HardwareDeviceProbe::shared().idleForTesting(); }, kReachWait));
    setenv("DISPLAY", x.display().c_str(), 1);
    quitSdlAudio();
    vrl::decoder::setHardwareDeviceProbeForTesting(nullptr);
}

// Run only as the child of the test below: an application with the default
// disposition of SIGTERM makes a kit and is sent SIGTERM.
TEST_F(KitSoundServerTest, DISABLED_ChildMakesAKitAndSendsItselfSigterm) {
    ASSERT_NE(std::signal(SIGTERM, SIG_DFL), SIG_ERR);
    OXKit kit;
    registerKit(kit);
    std::printf("%s\n", kTermChildKitLine);
    std::fflush(stdout);
    std::raise(SIGTERM);
    std::printf("%s\n", kTermChildOutlivedLine);
    std::fflush(stdout);
}

TEST_F(KitSoundServerTest, AnApplicationThatMadeAKitEndsBySigterm) {
    PulseAudioServer server(PulseAudioServer::Layout::kitDevices);
    ASSERT_TRUE(server.ready());
    // The child's own data folders, which it cannot remove when the signal
    // ends it, go under this test's.
    const char* temp = std::getenv(kTempVariable);
    const std::string savedTemp = temp != nullptr ? temp : "";
    ::setenv(kTempVariable, dir_.path().c_str(), 1);
    vrltest::ChildProcess child({"/proc/self/exe", "--gtest_also_run_disabled_tests", kTermChildFilter});
    if (temp != nullptr) {
        ::setenv(kTempVariable, savedTemp.c_str(), 1);
    } else {
        ::unsetenv(kTempVariable);
    }
    // The kit's log lines share the child's output (a colour reset may lead
    // a line).
    bool made = false, outlived = false;
    std::string line;
    while (child.readLine(line, kTermChildLife)) {
        made = made || line.find(kTermChildKitLine) != std::string::npos;
        outlived = outlived || line.find(kTermChildOutlivedLine) != std::string::npos;
    }
    EXPECT_TRUE(made);
    EXPECT_FALSE(outlived);
    EXPECT_EQ(child.waitOrStop(kTermChildLife), kSignalledExitBase + SIGTERM);
}

}  // namespace

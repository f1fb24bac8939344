// The system monitor and its sources: display reconfigurations (scripted and
// from a private X server), hot-plug events through a scripted source, the
// video adapter, the event monitors' fan-out and safe teardown.

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "VRLKit/DeviceUtil/DeviceEventMonitors.h"
#include "VRLKit/DeviceUtil/SystemMonitorLinux.h"
#include "VRLKit/platform/linux/PulseEventFanout.h"
#include "VRLKit/platform/linux/XRandrDisplaySource.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/platform/linux/XConnection.h"
#include "VRLSdwan/platform/linux/XSilentDisplays.h"
#include "tests/VRLKit/DeviceUtil/FakePulseAudio.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SanitizerScale.h"
#include "tests/support/TestProcess.h"
#include "tests/support/TestWait.h"
#include "tests/support/TestXServer.h"

// Last: Xlib defines macros that other headers' names would meet.
#include <X11/Xlib.h>

namespace {

// Events pushed by the test on its own thread.
class ScriptedSource final : public DeviceEventSource {
public:
    bool start(Callback cb) override {
        cb_ = std::move(cb);
        return true;
    }
    void stop() override { cb_ = nullptr; }
    void push(DeviceEventKind kind, uint32_t display = 0, uint32_t flags = 0) {
        DeviceEvent e;
        e.kind = kind;
        e.display = display;
        e.flags = flags;
        if (cb_) cb_(e);
    }

private:
    Callback cb_;
};

struct Recorder : SystemMonitor::DevicesChangedObserver {
    std::mutex m;
    std::vector<int> types;
    std::function<void()> during;
    void OnDevicesChange(SystemMonitor::DeviceType t) override {
        if (during) during();
        std::lock_guard<std::mutex> lock(m);
        types.push_back(t);
    }
    std::vector<int> take() {
        std::lock_guard<std::mutex> lock(m);
        std::vector<int> out;
        out.swap(types);
        return out;
    }
};

std::unique_ptr<SystemMonitorLinux> monitorWith(ScriptedSource*& source) {
    auto s = std::make_unique<ScriptedSource>();
    source = s.get();
    std::vector<std::unique_ptr<DeviceEventSource>> sources;
    sources.push_back(std::move(s));
    return std::make_unique<SystemMonitorLinux>(std::move(sources));
}

TEST(SystemMonitor, DisplayReconfigurationsAreToldAfterTheLastEnd) {
    struct Step {
        uint32_t display, flags;
        int notified;  // display notifications after this step
    };
    const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
        {"two begin, one ends, then the other", {{1, 1, 0}, {2, 1, 0}, {1, 0, 0}, {2, 0, 1}}},
        {"an end without a begin notifies at once", {{5, 0, 1}}},
        {"every end with nothing pending notifies again", {{5, 0, 1}, {5, 0, 1}}},
        {"a begin twice needs one end", {{3, 1, 0}, {3, 1, 0}, {3, 0, 1}}},
    };
    for (const auto& [what, steps] : cases) {
        SCOPED_TRACE(what);
        ScriptedSource* source = nullptr;
        auto monitor = monitorWith(source);
        auto recorder = std::make_shared<Recorder>();
        std::shared_ptr<SystemMonitor::DevicesChangedObserver> observer = recorder;
        monitor->AddDevicesChangedObserver(observer, SystemMonitor::display);
        for (const auto& s : steps) {
            source->push(DeviceEventKind::display, s.display, s.flags);
            const auto got = recorder->take();
            EXPECT_EQ(got, std::vector<int>(static_cast<size_t>(s.notified), SystemMonitor::display));
        }
    }
}

struct CameraCounter : VideoDeviceNotification {
    std::atomic<int> changes{0};
    void onCameraChanged() override { ++changes; }
};

TEST(SystemMonitor, HotplugReachesObserversAndOnlyVideoMakesACameraChange) {
    ScriptedSource* source = nullptr;
    auto monitor = monitorWith(source);
    auto recorder = std::make_shared<Recorder>();
    auto cameras = std::make_shared<CameraCounter>();
    std::shared_ptr<SystemMonitor::DevicesChangedObserver> a = recorder;
    std::shared_ptr<SystemMonitor::DevicesChangedObserver> b = cameras;
    monitor->AddDevicesChangedObserver(a, 1);
    monitor->AddDevicesChangedObserver(a, 1);  // stored once
    monitor->AddDevicesChangedObserver(b, 2);
    source->push(DeviceEventKind::video);
    source->push(DeviceEventKind::audio);
    source->push(DeviceEventKind::display);
    EXPECT_EQ(recorder->take(), (std::vector<int>{2, 1, 3}));
    EXPECT_EQ(cameras->changes.load(), 1);
    // An observer that died without leaving is skipped; removal works.
    b.reset();
    cameras.reset();
    source->push(DeviceEventKind::video);
    EXPECT_EQ(recorder->take(), (std::vector<int>{2}));
    monitor->RemoveDevicesChangedObserver(a);
    source->push(DeviceEventKind::video);
    EXPECT_TRUE(recorder->take().empty());
}

TEST(SystemMonitor, ASlowObserverIsLoggedAsAnErrorAndTheNextStillRuns) {
    vrl::ScopedManualClock manual;
    ScriptedSource* source = nullptr;
    auto monitor = monitorWith(source);
    auto slow = std::make_shared<Recorder>();
    slow->during = [] { vrl::KitClock::advanceMsForTesting(300); };
    auto next = std::make_shared<Recorder>();
    std::shared_ptr<SystemMonitor::DevicesChangedObserver> a = slow, b = next;
    monitor->AddDevicesChangedObserver(a, 2);
    monitor->AddDevicesChangedObserver(b, 2);
    vrltest::LogCapture logs;
    source->push(DeviceEventKind::video);
    EXPECT_EQ(next->take().size(), 1u);
    size_t errors = 0;
    for (const auto& r : logs.records()) {
        if (r.text.find("process time: 300") != std::string::npos && r.priority == 4) ++errors;
    }
    EXPECT_EQ(errors, 1u);
}

struct AudioCounter : AudioDeviceNotification {
    std::atomic<int> defaultIn{0}, defaultOut{0}, in{0}, out{0};
    void onDefaultInputChange() override { ++defaultIn; }
    void onDefaultOutputChange() override { ++defaultOut; }
    void onAudioInputChanged() override { ++in; }
    void onAudioOutputChanged() override { ++out; }
};

TEST(EventMonitors, FanOutFollowsRegistrationsAndTheVideoMonitorRepeatsCameraChanges) {
    auto fake = std::make_shared<vrltest::FakePulseAudio>();
    AudioEventMonitor audio(fake);
    AudioCounter a, b;
    audio.registerNotify(&a);
    audio.registerNotify(&b);
    audio.registerNotify(&b);  // twice: hears twice
    fake->emit(PulseEvent::outputListChanged);
    fake->emit(PulseEvent::defaultInputChanged);
    EXPECT_EQ(a.out.load(), 1);
    EXPECT_EQ(b.out.load(), 2);
    EXPECT_EQ(b.defaultIn.load(), 2);
    audio.unregistNotify(&b);
    audio.unregistNotify(&a);
    audio.unregistNotify(&a);  // not there: nothing changes
    fake->emit(PulseEvent::inputListChanged);
    EXPECT_EQ(a.in.load(), 0);
    EXPECT_EQ(b.in.load(), 1);

    CameraCounter cam;
    VideoEventMonitor::getInstance()->registerNotify(&cam);
    VideoEventMonitor::getInstance()->virtualCameraChanged();
    EXPECT_EQ(cam.changes.load(), 1);
    VideoEventMonitor::getInstance()->unregistNotify(&cam);
    VideoEventMonitor::getInstance()->virtualCameraChanged();
    EXPECT_EQ(cam.changes.load(), 1);
}

// A source's port switch (internal microphone to line input) arrives from the
// server only as a change of that source: the manager compares the default
// source's active port with the one it saw last, and announces a move as a
// default-input change. Other changes of a source are not one.
TEST(EventMonitors, APortSwitchOfTheDefaultSourceIsADefaultInputChange) {
    struct Step {
        const char* what;
        std::function<void(vrltest::FakePulseAudio&)> change;
        PulseEvent event;
        int announced;  // default-input changes after this step
    };
    auto portOf = [](vrltest::FakePulseAudio& f, const std::string& name) -> PulseDeviceInfo& {
        for (auto& d : f.sources) {
            if (d.name == name) return d;
        }
        throw std::runtime_error("no source " + name);
    };
    const std::vector<Step> steps = {
        {"the default source moves to line input",
         [&](auto& f) { portOf(f, "mic").activePort = "line"; }, PulseEvent::inputChanged, 1},
        {"a change that leaves the port (volume, state)", [](auto&) {}, PulseEvent::inputChanged, 0},
        {"another source moves its port", [&](auto& f) { portOf(f, "usb").activePort = "rear"; },
         PulseEvent::inputChanged, 0},
        {"the default moves to the other source", [](auto& f) { f.defaultSource = "usb"; },
         PulseEvent::defaultInputChanged, 1},
        {"the new default's port, seen with the default change, is not a move", [](auto&) {},
         PulseEvent::inputChanged, 0},
        {"the new default moves back to its front port", [&](auto& f) { portOf(f, "usb").activePort = "front"; },
         PulseEvent::inputChanged, 1},
        {"the old default moves: no longer watched", [&](auto& f) { portOf(f, "mic").activePort = "mic"; },
         PulseEvent::inputChanged, 0},
    };
    auto fake = std::make_shared<vrltest::FakePulseAudio>();
    fake->sources = {vrltest::FakePulseAudio::device(1, "mic", "Built-in Audio"),
                     vrltest::FakePulseAudio::device(2, "usb", "USB Audio")};
    fake->sources[0].activePort = "mic";
    fake->sources[1].activePort = "front";
    fake->defaultSource = "mic";
    AudioCounter counter;
    AudioDeviceNotificationManager manager(counter, fake);
    manager.registerNotification();
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        const int before = counter.defaultIn.load();
        s.change(*fake);
        fake->emit(s.event);
        EXPECT_EQ(counter.defaultIn.load() - before, s.announced);
    }

    // A move while forwarding is off is not told, nor later as a stale one.
    manager.stopNotify();
    portOf(*fake, "usb").activePort = "rear";
    fake->emit(PulseEvent::inputChanged);
    manager.registerNotification();
    fake->emit(PulseEvent::inputChanged);
    EXPECT_EQ(counter.defaultIn.load(), 3);
    // A server that does not answer announces nothing.
    fake->serverUp = false;
    fake->emit(PulseEvent::inputChanged);
    EXPECT_EQ(counter.defaultIn.load(), 3);
}

// A subscriber removed while its handler runs: removal returns only after
// the handler, so the handler's owner can go right away.
TEST(EventMonitors, RemovalWaitsForAHandlerInFlight) {
    struct Owner {
        std::atomic<int> touched{0};
    };
    PulseEventFanout fanout;
    auto* owner = new Owner;
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    const int token = fanout.add([&, owner](PulseEvent) {
        {
            std::unique_lock<std::mutex> lock(m);
            entered = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
        }
        owner->touched++;  // after the remover was let go
    });
    fanout.post(PulseEvent::outputListChanged);
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return entered; });
    }
    std::thread remover([&] {
        fanout.remove(token);
        delete owner;
    });
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    remover.join();
}

// The test's own X server, and xrandr run against it.
class PrivateXServer {
public:
    const std::string& display() const { return x_.display(); }
    int xrandr(std::vector<std::string> args) {
        args.insert(args.begin(), {"xrandr", "-d", x_.display()});
        return vrltest::runCommand(args);
    }

private:
    static constexpr int kWidth = 1280;
    static constexpr int kHeight = 800;
    vrltest::TestXServer x_{kWidth, kHeight};
};

TEST(XRandrDisplays, EachScreenChangeWithANewTimestampIsOneDisplayNotification) {
    PrivateXServer x;
    ASSERT_FALSE(x.display().empty());
    auto source = std::make_unique<XRandrDisplaySource>(x.display());
    std::vector<std::unique_ptr<DeviceEventSource>> sources;
    sources.push_back(std::move(source));
    SystemMonitorLinux monitor(std::move(sources));
    auto recorder = std::make_shared<Recorder>();
    std::shared_ptr<SystemMonitor::DevicesChangedObserver> observer = recorder;
    monitor.AddDevicesChangedObserver(observer, SystemMonitor::display);
    auto count = [&] {
        std::lock_guard<std::mutex> lock(recorder->m);
        return recorder->types.size();
    };
    // This server keeps only its one mode: the new mode line is refused, so
    // these two change nothing.
    x.xrandr({"--newmode", "kit800", "38.25", "800", "832", "912", "1024", "600", "603", "607", "624"});
    x.xrandr({"--addmode", "screen", "kit800"});
    // Turning the output off and setting its mode again are real
    // configurations, each with a new timestamp. The first one is reported
    // twice under one timestamp, which counts once. Events come in order, so
    // once the last step's notification is in, every earlier one is too.
    constexpr size_t kSteps = 6;
    for (size_t step = 1; step <= kSteps; ++step) {
        if (step % 2 == 1) {
            x.xrandr({"--output", "screen", "--off"});  // refused with an error, yet reconfigures
        } else {
            ASSERT_EQ(x.xrandr({"--output", "screen", "--mode", "1280x800"}), 0);
        }
        ASSERT_TRUE(vrl::test::waitUntil([&] { return count() >= step; })) << "step " << step;
    }
    EXPECT_EQ(recorder->take(), std::vector<int>(kSteps, SystemMonitor::display));
}

// The process-wide monitor may outlive the X server it watches (a test's
// private server, a session that ends). Xlib's default answer to a lost
// connection is to end the process, here at the latest when the source
// closes its connection.
TEST(XRandrDisplays, AServerThatGoesAwayEndsTheWatchAndNotTheProcess) {
    vrltest::TestXServer x(640, 480);
    if (!x.started()) GTEST_SKIP() << "Xvfb is not available";
    auto source = std::make_unique<XRandrDisplaySource>(x.display());
    ASSERT_TRUE(source->start([](const DeviceEvent&) {}));
    x.kill();
    EXPECT_TRUE(vrl::test::waitUntil([&] { return source->connectionLostForTesting(); }));
    source.reset();
}

// Names the test's X server's process to the child below.
constexpr char kServerPidVariable[] = "VRL_TEST_X_SERVER_PID";
constexpr char kChildReturnsLine[] = "the child's test returns";

// Run only as the child of the test below: the process's monitor watches
// $DISPLAY from the main thread, a set-up on that thread meets the server
// stopped past the bound (the display is then recorded as silent for the
// thread), and the server is stopped again as the child ends, so that the
// monitor's exit hook closes the watch's connection on a silent server.
TEST(SystemMonitorChild, DISABLED_WatchesADisplayCutOnItsThreadAndStoppedAtExit) {
    const char* pid = std::getenv(kServerPidVariable);
    ASSERT_NE(pid, nullptr);
    const pid_t server = static_cast<pid_t>(std::atol(pid));
    ASSERT_TRUE(SystemMonitor::getInstance());
    {
        auto connection = vrl::platform::XConnection::open("");
        ASSERT_TRUE(connection);
        vrltest::StalledProcess stalled(server);
        {
            const vrl::platform::XConnection::Setup setup(connection->display());
            XSync(connection->display(), False);
        }
        EXPECT_TRUE(connection->lost());
    }
    EXPECT_TRUE(vrl::platform::XSilentDisplays::givesUp(std::getenv("DISPLAY")));
    ASSERT_EQ(kill(server, SIGSTOP), 0);
    // On a line of its own: a coloured log line ends on the next one.
    std::printf("\n%s\n", kChildReturnsLine);
    std::fflush(stdout);
}

// The monitor's exit hook closes its watch's connection on the main thread,
// after glibc destroyed that thread's thread-local objects: with the server
// stopped, the close cut the connection and wrote into the thread's
// destroyed record of silent displays, and the process ended on a double or
// invalid free instead of its exit code.
TEST(SystemMonitor, TheDisplayWatchEndsAtExitOnAStoppedServerAfterACutOnTheMainThread) {
    constexpr auto kChildWait = std::chrono::seconds(60);
    const auto exitWithin = vrl::test::scaledTimeout(std::chrono::seconds(2));
    vrltest::TestXServer x(640, 480, vrltest::TestXServer::OwnNumberRange{});
    if (!x.started()) GTEST_SKIP() << "Xvfb is not available";
    setenv(kServerPidVariable, std::to_string(x.pid()).c_str(), 1);
    vrltest::ChildProcess child({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                 "--gtest_filter=SystemMonitorChild.DISABLED_WatchesADisplayCutOnItsThreadAndStoppedAtExit"});
    bool returned = true;
    try {
        child.waitForLine(kChildReturnsLine, kChildWait);
    } catch (const std::runtime_error&) {
        returned = false;
    }
    const auto start = std::chrono::steady_clock::now();
    const int status = child.waitOrStop(std::chrono::duration_cast<std::chrono::milliseconds>(kChildWait));
    const auto took = std::chrono::steady_clock::now() - start;
    kill(x.pid(), SIGCONT);
    unsetenv(kServerPidVariable);
    ASSERT_TRUE(returned);
    EXPECT_EQ(status, 0);
    EXPECT_LT(took, exitWithin);
}

TEST(XRandrDisplays, NoDisplayMeansTheSourceDoesNotStart) {
    XRandrDisplaySource source(":9999");
    EXPECT_FALSE(source.start([](const DeviceEvent&) {}));
}

}  // namespace

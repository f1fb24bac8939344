// Connections to a private Xvfb kept by the process-wide rules: connections
// opened, set up and closed on several threads at once, a server that goes
// away while one thread holds the connection and another closes it, a
// stopped or silent server while another server is used, and the
// application's own Xlib handlers beside the kit's.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/platform/linux/XConnection.h"
#include "VRLSdwan/platform/linux/XScreen.h"
#include "VRLSdwan/platform/linux/XSetupWatch.h"
#include "VRLSdwan/platform/linux/XSilenceScope.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestProcess.h"
#include "tests/support/TestWait.h"
#include "tests/support/TestXRelay.h"
#include "tests/support/TestXServer.h"

// Xlib's default error handler, which ends the process.
extern "C" int _XDefaultError(Display* display, XErrorEvent* event);

namespace {

using vrl::platform::XConnection;

constexpr int kScreenW = 640;
constexpr int kScreenH = 480;
// Enough rounds for the unguarded set-up and close to meet on every run.
constexpr int kRounds = 100;
// A bound on a wait that is otherwise for ever.
constexpr std::chrono::seconds kBound{30};
// More than a close waits for a silent server.
constexpr std::chrono::seconds kPastCloseWait{1};

// Bytes this end of a local socket sent that the peer has not read yet.
int unreadBySocketsPeer(int socket) {
    int unread = 0;
    if (ioctl(socket, SIOCOUTQ, &unread) != 0) return -1;
    return unread;
}

// The screen-size query (its own short connection) on some threads while
// others set RandR up on connections of their own and close them, as the
// display watch and the capture connections do. libXext's process-wide
// table of the Generic Event extension, freed by the last close and made
// again by the next set-up, was written after it was freed: the heap broke
// within a few rounds.
TEST(XConnection, ConnectionsSetUpAndClosedOnSeveralThreadsAtOnceLeaveTheHeapWhole) {
    vrltest::TestXServer x(kScreenW, kScreenH);
    if (!x.started()) GTEST_SKIP() << "Xvfb is not available";
    std::atomic<int> wrongSizes{0};
    std::atomic<int> refused{0};
    const auto askSize = [&] {
        for (int i = 0; i < kRounds; ++i) {
            const auto size = vrl::platform::mainScreenSize();
            if (!size || size->width != kScreenW || size->height != kScreenH) ++wrongSizes;
        }
    };
    const auto setUpRandr = [&] {
        for (int i = 0; i < kRounds; ++i) {
            const auto connection = XConnection::open(x.display());
            if (!connection) {
                ++refused;
                continue;
            }
            const XConnection::Setup setup(connection->display());
            int eventBase = 0, errorBase = 0;
            if (!XRRQueryExtension(connection->display(), &eventBase, &errorBase)) ++refused;
        }
    };
    std::vector<std::thread> threads;
    threads.emplace_back(askSize);
    threads.emplace_back(askSize);
    threads.emplace_back(setUpRandr);
    threads.emplace_back(setUpRandr);
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrongSizes.load(), 0);
    EXPECT_EQ(refused.load(), 0);
}

// A server started without -noreset resets as its last client leaves and
// drops the connections that arrive meanwhile. The check of whether a server
// answers, made before each open, must not count as that last client: the
// open right after it was dropped in about one round in seven.
TEST(XConnection, TheAnswerCheckBeforeAnOpenLeavesAServerThatResetsUntouched) {
    vrltest::ChildProcess xvfb;
    try {
        xvfb = vrltest::ChildProcess({"Xvfb", "-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"});
    } catch (const std::exception& e) {
        GTEST_SKIP() << "Xvfb is not available: " << e.what();
    }
    std::string number;
    if (!xvfb.readLine(number, std::chrono::seconds(10)) || number.empty()) GTEST_SKIP() << "Xvfb did not start";
    const std::string display = ":" + number;
    int refused = 0;
    for (int i = 0; i < kRounds; ++i) {
        if (!XConnection::open(display)) ++refused;
    }
    EXPECT_EQ(refused, 0);
    xvfb.stop();
}

// Xlib leaves a lost connection locked for every thread but the one that
// met the loss: another thread's call, and its close, waited for ever while
// that thread lived. Each now returns at once, and the loss is told.
TEST(XConnection, ALostConnectionAnswersEveryThreadAndClosesFromAnother) {
    vrltest::TestXServer x(kScreenW, kScreenH);
    if (!x.started()) GTEST_SKIP() << "Xvfb is not available";
    auto connection = XConnection::open(x.display());
    ASSERT_TRUE(connection);
    Display* const d = connection->display();
    XSync(d, False);
    EXPECT_FALSE(connection->lost());
    x.kill();

    std::promise<void> met;
    std::promise<void> release;
    std::thread meeting([&] {
        XSync(d, False);
        met.set_value();
        release.get_future().wait();
    });
    met.get_future().wait();
    EXPECT_TRUE(connection->lost());

    // A thread left waiting inside Xlib cannot be joined: it is let go, with
    // the connection it holds.
    XConnection* const held = connection.release();
    const auto returned = std::make_shared<std::atomic<bool>>(false);
    std::thread other([held, d, returned] {
        XSync(d, False);
        XPending(d);
        delete held;
        *returned = true;
    });
    const bool answered = vrl::test::waitUntil([&] { return returned->load(); }, kBound);
    release.set_value();
    meeting.join();
    if (answered) {
        other.join();
    } else {
        other.detach();
    }
    EXPECT_TRUE(answered) << "another thread's call on the lost connection waited for the thread that met the loss";
}


// A close talks to its server inside the process-wide lock of set-ups and
// closes; a stopped server held it, and a thread working only on another,
// healthy server waited for as long as the stopped one stayed silent. The
// close now asks its server outside the lock and, once its wait (on the
// kit's clock, moved here by the test) has passed, cuts the silent one off.
TEST(XConnection, AStoppedServersCloseHoldsNoOtherServersSetUp) {
    vrltest::TestXServer healthy(kScreenW, kScreenH);
    if (!healthy.started()) GTEST_SKIP() << "Xvfb is not available";
    vrltest::TestXServer stopping(kScreenW, kScreenH);
    ASSERT_TRUE(stopping.started());
    auto connection = XConnection::open(stopping.display());
    ASSERT_TRUE(connection);
    XSync(connection->display(), False);
    const int socket = ConnectionNumber(connection->display());
    ASSERT_EQ(unreadBySocketsPeer(socket), 0);

    vrl::ScopedManualClock clock;
    vrltest::StalledProcess stalled(stopping.pid());
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        connection.reset();
        closed = true;
    });
    // What the close sent waits unread by the stopped server: the close now
    // waits for its answer.
    ASSERT_TRUE(vrl::test::waitUntil([&] { return unreadBySocketsPeer(socket) > 0; }, kBound));

    std::atomic<bool> setUp{false};
    std::thread other([&] {
        const auto onHealthy = XConnection::open(healthy.display());
        if (onHealthy) {
            const XConnection::Setup setup(onHealthy->display());
            int eventBase = 0, errorBase = 0;
            XRRQueryExtension(onHealthy->display(), &eventBase, &errorBase);
        }
        setUp = true;
    });
    // A bound on the test's own wait only: without it a held lock hangs the suite.
    const bool setUpWhileStopped = vrl::test::waitUntil([&] { return setUp.load(); }, kBound);
    vrl::KitClock::advanceForTesting(kPastCloseWait);
    const bool closedWhileStopped = vrl::test::waitUntil([&] { return closed.load(); }, kBound);
    stalled.resume();
    closer.join();
    other.join();
    EXPECT_TRUE(setUpWhileStopped) << "the healthy server's set-up waited for the stopped server's close";
    EXPECT_TRUE(closedWhileStopped) << "the close waited for the stopped server";
}


// Work on a healthy server while another server has stopped answering one
// connection at a point where the kit waits for it: an open, a set-up and a
// close there returned only when the silent server was cut or went away,
// and never while it stayed silent. Each row stops the connection at one
// such point (through a relay in front of the test's server) and times the
// healthy server's open, set-up and close from another thread.
TEST(XConnection, AStalledServerHoldsNoOtherServersOpenSetUpOrClose) {
    using vrltest::TestXRelay;
    constexpr uint8_t kGetInputFocus = 43;
    // What the healthy server's work may take: the silent one's bound and
    // room for a busy machine.
    const auto healthyWithin = vrl::platform::kSetupAnswerBound + std::chrono::milliseconds(500);
    const auto extensionNamed = [](const std::string& prefix) -> TestXRelay::Rule {
        return [prefix](const TestXRelay::Request& r) { return r.extension.rfind(prefix, 0) == 0; };
    };
    struct Row {
        const char* where;
        // Null: the relay answers no connection from its opening on.
        TestXRelay::Rule rule;
        // The work on the silent server, on a thread of its own.
        std::function<void(TestXRelay& relay)> work;
    };
    const std::vector<Row> rows = {
        {"the opening of the connection", nullptr,
         [](TestXRelay& relay) { EXPECT_FALSE(XConnection::open(relay.display())); }},
        {"the Generic Event query of the open", extensionNamed("Generic Event"),
         [](TestXRelay& relay) { EXPECT_FALSE(XConnection::open(relay.display())); }},
        {"MIT-SHM of a capture display's set-up", extensionNamed("MIT-SHM"),
         [](TestXRelay& relay) {
             const auto c = XConnection::open(relay.display());
             ASSERT_TRUE(c);
             const XConnection::Setup setup(c->display());
             int major = 0, minor = 0;
             Bool pixmaps = False;
             EXPECT_FALSE(XShmQueryVersion(c->display(), &major, &minor, &pixmaps));
         }},
        {"RANDR of the screen-size query", extensionNamed("RANDR"),
         // Past the cut, the size the connection's opening gave.
         [](TestXRelay&) { vrl::platform::mainScreenSize(); }},
        {"the close, after its own check was answered", [](const TestXRelay::Request&) { return false; },
         [](TestXRelay& relay) {
             auto c = XConnection::open(relay.display());
             ASSERT_TRUE(c);
             XSync(c->display(), False);
             // The check's GetInputFocus passes; what comes after it does not.
             relay.setRule([checked = std::make_shared<bool>(false)](const TestXRelay::Request& r) {
                 if (*checked) return true;
                 *checked = r.opcode == kGetInputFocus;
                 return false;
             });
             c.reset();
         }},
    };

    vrltest::TestXServer x(kScreenW, kScreenH);
    if (!x.started()) GTEST_SKIP() << "Xvfb is not available";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.where);
        auto relay = std::make_unique<TestXRelay>(row.rule ? x.display() : "", row.rule);
        ASSERT_FALSE(relay->display().empty());
        // The screen-size query asks $DISPLAY.
        setenv("DISPLAY", relay->display().c_str(), 1);
        std::atomic<bool> back{false};
        std::thread silent([&] {
            row.work(*relay);
            back = true;
        });
        ASSERT_TRUE(vrl::test::waitUntil([&] { return relay->stalls() > 0; }, kBound));

        std::atomic<bool> healthyDone{false};
        std::chrono::steady_clock::duration healthyTook{};
        std::thread healthy([&] {
            const auto start = std::chrono::steady_clock::now();
            {
                const auto c = XConnection::open(x.display());
                if (c) {
                    const XConnection::Setup setup(c->display());
                    int eventBase = 0, errorBase = 0;
                    XRRQueryExtension(c->display(), &eventBase, &errorBase);
                }
            }
            healthyTook = std::chrono::steady_clock::now() - start;
            healthyDone = true;
        });
        // Bounds on the test's own waits: past them the relay goes, which
        // lets every wait on it end.
        const bool healthyReturned = vrl::test::waitUntil([&] { return healthyDone.load(); }, 2 * healthyWithin);
        const bool silentReturned = vrl::test::waitUntil([&] { return back.load(); }, 2 * healthyWithin);
        relay.reset();
        healthy.join();
        silent.join();
        setenv("DISPLAY", x.display().c_str(), 1);
        EXPECT_TRUE(healthyReturned) << "the healthy server's work waited for the silent server";
        EXPECT_LT(healthyTook, healthyWithin);
        EXPECT_TRUE(silentReturned) << "the work on the silent server waited for it without bound";
    }
}

// What a piece of work (a capture start) keeps of a display that went silent
// under it: a set-up cut there makes the work give that display up, and only
// that display, only on the thread that holds the scope (a step opened
// inside it shares its record), and only until the scope ends. A record
// that leaked past any of these would turn away a server that answers.
TEST(XConnection, ASilenceScopeGivesUpOnlyTheDisplayItsOwnConnectionWasCutOn) {
    using vrl::platform::XSilenceScope;
    vrltest::TestXServer x(kScreenW, kScreenH);
    if (!x.started()) GTEST_SKIP() << "Xvfb is not available";
    vrltest::TestXRelay relay(x.display(),
                              [](const vrltest::TestXRelay::Request& r) { return r.extension == "MIT-SHM"; });
    ASSERT_FALSE(relay.display().empty());
    vrltest::LogCapture log;
    {
        const XSilenceScope work("test work");
        EXPECT_FALSE(XSilenceScope::givesUp(relay.display())) << "given up before any cut";
        {
            const auto c = XConnection::open(relay.display());
            ASSERT_TRUE(c);
            const XConnection::Setup setup(c->display());
            int major = 0, minor = 0;
            Bool pixmaps = False;
            EXPECT_FALSE(XShmQueryVersion(c->display(), &major, &minor, &pixmaps));
        }
        ASSERT_EQ(relay.stalls(), 1);
        {
            const XSilenceScope step("test step");
            EXPECT_TRUE(XSilenceScope::givesUp(relay.display())) << "a step inside the work asked again";
        }
        EXPECT_TRUE(XSilenceScope::givesUp(relay.display()));
        EXPECT_FALSE(XSilenceScope::givesUp(x.display())) << "a display that answers was given up";
        bool elsewhere = true;
        std::thread other([&] { elsewhere = XSilenceScope::givesUp(relay.display()); });
        other.join();
        EXPECT_FALSE(elsewhere) << "another thread's work was turned away";
        EXPECT_EQ(log.count("did not answer earlier in this test work"), 1u);
    }
    EXPECT_FALSE(XSilenceScope::givesUp(relay.display())) << "the record outlived the work";
}

// The application's handlers, installed before the kit's first connection,
// are kept: an error on the application's own display reaches its handler
// (the kit had replaced it, and logged the error instead), while an error on
// a connection of the kit still goes to that connection's sink.
std::atomic<int> gApplicationErrors{0};
int countApplicationError(Display*, XErrorEvent*) {
    ++gApplicationErrors;
    return 0;
}
int applicationIOError(Display*) { return 0; }

// Whether the kit's handlers are in place yet: each case runs in a process
// of its own under ctest; a run of the whole suite in one process has them
// from an earlier case.
bool kitHandlersInstalled() {
    const XErrorHandler current = XSetErrorHandler(nullptr);
    XSetErrorHandler(current);
    return current != &_XDefaultError;
}

// A window id no client owns.
constexpr XID kNoSuchWindow = 0x1fffff0;

TEST(XConnection, TheApplicationsHandlerInstalledFirstGetsItsOwnDisplaysErrors) {
    vrltest::TestXServer x(kScreenW, kScreenH);
    if (!x.started()) GTEST_SKIP() << "Xvfb is not available";
    if (kitHandlersInstalled()) GTEST_SKIP() << "an earlier case of this process installed the kit's handlers";
    XInitThreads();
    XSetErrorHandler(&countApplicationError);
    XSetIOErrorHandler(&applicationIOError);
    Display* mine = XOpenDisplay(x.display().c_str());
    ASSERT_NE(mine, nullptr);
    auto kit = XConnection::open(x.display());
    ASSERT_TRUE(kit);
    std::atomic<int> sunk{0};
    kit->setErrorSink([&](int code) {
        if (code == BadWindow) ++sunk;
        return true;
    });

    XMapWindow(mine, kNoSuchWindow);
    XSync(mine, False);
    EXPECT_EQ(gApplicationErrors.load(), 1);
    XMapWindow(kit->display(), kNoSuchWindow);
    XSync(kit->display(), False);
    EXPECT_EQ(sunk.load(), 1);
    EXPECT_EQ(gApplicationErrors.load(), 1);
    kit.reset();
    XCloseDisplay(mine);
}

// With no handler of the application's, Xlib's default would end the
// process at the first error on the application's own display: the kit
// logs it and the process goes on.
TEST(XConnection, WithoutAnApplicationHandlerAnErrorOnItsOwnDisplayEndsNothing) {
    vrltest::TestXServer x(kScreenW, kScreenH);
    if (!x.started()) GTEST_SKIP() << "Xvfb is not available";
    if (kitHandlersInstalled()) GTEST_SKIP() << "an earlier case of this process installed the kit's handlers";
    XInitThreads();
    Display* mine = XOpenDisplay(x.display().c_str());
    ASSERT_NE(mine, nullptr);
    auto kit = XConnection::open(x.display());
    ASSERT_TRUE(kit);
    XMapWindow(mine, kNoSuchWindow);
    XSync(mine, False);
    // Still here, and the display still answers.
    XWindowAttributes root{};
    EXPECT_TRUE(XGetWindowAttributes(mine, DefaultRootWindow(mine), &root));
    kit.reset();
    XCloseDisplay(mine);
}

}  // namespace

// Connections to a private Xvfb kept by the process-wide rules: connections
// opened, set up and closed on several threads at once, a server that goes
// away while one thread holds the connection and another closes it, and a
// stopped server whose connection is closed while another server is used.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/platform/linux/XConnection.h"
#include "VRLSdwan/platform/linux/XScreen.h"
#include "tests/support/TestProcess.h"
#include "tests/support/TestWait.h"
#include "tests/support/TestXServer.h"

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
            const XConnection::Setup setup;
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
            const XConnection::Setup setup;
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

}  // namespace

// Connections to a private Xvfb kept by the process-wide rules: connections
// opened, set up and closed on several threads at once, and a server that
// goes away while one thread holds the connection and another closes it.

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "VRLSdwan/platform/linux/XConnection.h"
#include "VRLSdwan/platform/linux/XScreen.h"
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

}  // namespace

/*
 * Tests the periodic screen monitor on a private X server: start schedules rounds, a round writes
 * a thumbnail and a full image and reports both paths to the delegate, and stop or the loss of the
 * test's reference ends the sequence. RecordingDelegate turns the callbacks into an ordered list
 * of strings that the tests index and count, and it can freeze a round inside its callback. Rounds
 * run beside the test's thread, so the tests wait for events with a time limit. MonitorHandler is
 * process-wide, and the fixture resets it before and after a test.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "OXKit/monitor/MonitorHandler.h"
#include "OXKit/ScreenRecorder/screen/ScreenHandler.h"
#include "OXKit/monitor/ScreenMonitorManagerProtocol.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "tests/OXKit/ScreenRecorder/X11TestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestDataDir.h"
#include "tests/support/TestWait.h"

namespace {

constexpr auto kWait = std::chrono::seconds(30);

// Records the delegate's calls in order; a snapshot can be held until released.
class RecordingDelegate : public ScreenMonitorManagerDelegate {
public:
    void onMonitorStarted(int32_t code) override { add("started " + std::to_string(code)); }
    void onMonitorStopped(int32_t code) override { add("stopped " + std::to_string(code)); }
    void onMonitorSnapshot(const std::string& full, const std::string& thumb) override {
        // add takes and releases the mutex itself, so it has to come before the lock below; one
        // thread cannot take a std::mutex twice. It also makes the event countable while the
        // callback is still held.
        add("snapshot " + full + " " + thumb);
        std::unique_lock<std::mutex> l(mutex_);
        in_snapshot_ = true;
        changed_.notify_all();
        // This wait is the one place that gives up the mutex between setting and clearing
        // in_snapshot_. waitInSnapshot can therefore see the flag only if hold was called before
        // the callback got here.
        changed_.wait(l, [this] { return !hold_; });
        in_snapshot_ = false;
    }
    std::vector<std::string> events() {
        // The list is returned as a copy, so callers can walk and index it while further events
        // are added.
        std::lock_guard<std::mutex> l(mutex_);
        return events_;
    }
    size_t count(const std::string& prefix) {
        size_t n = 0;
        // compare looks at no more than the prefix's length, so "snapshot" counts the reports
        // whatever paths follow.
        for (const auto& e : events()) n += e.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
        return n;
    }
    void hold() {
        std::lock_guard<std::mutex> l(mutex_);
        hold_ = true;
    }
    bool waitInSnapshot() {
        std::unique_lock<std::mutex> l(mutex_);
        return changed_.wait_for(l, kWait, [this] { return in_snapshot_; });
    }
    void release() {
        std::lock_guard<std::mutex> l(mutex_);
        hold_ = false;
        changed_.notify_all();
    }

private:
    void add(const std::string& e) {
        std::lock_guard<std::mutex> l(mutex_);
        events_.push_back(e);
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
    bool hold_ = false;
    bool in_snapshot_ = false;
};

std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            // Leaves out . and .. along with hidden files. A directory that cannot be opened gives
            // an empty list.
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        }
        closedir(d);
    }
    return names;
}

std::string ImageSize(const std::string& path) {
    std::string out;
    vrltest::runCommand({"identify", "-format", "%m %wx%h", path}, &out);
    return out;
}

TEST(ScreenHandlerSizes, RequestedSizeAndThumbnail) {
    struct Row {
        int sw, sh, w, h;
        int want_w, want_h, thumb_w, thumb_h;
    };
    const Row rows[] = {
        {1920, 1080, 1280, 720, 1920, 1080, 240, 135},
        {1920, 1080, 4000, 3000, 4000, 3000, 250, 187},  // kept as requested, with a warning
        {640, 480, 640, 480, 640, 480, 320, 240},
        {2880, 1800, 100, 100, 2880, 1800, 360, 225},
        {100, 100, 0, 0, 100, 100, 50, 50},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.sw << "x" << r.sh << " for " << r.w << "x" << r.h);
        // w and h go in as the requested size and come back as the size to use: 1280x720 is below
        // the 1920x1080 source and is replaced by it, while 4000x3000 stays. The thumbnail follows
        // the result: 4000x3000 over 16 is 250x187, with the half cut off.
        int w = r.w, h = r.h, tw = 0, th = 0;
        ScreenHandler::CalcImageSize(r.sw, r.sh, w, h, tw, th);
        EXPECT_EQ(w, r.want_w);
        EXPECT_EQ(h, r.want_h);
        EXPECT_EQ(tw, r.thumb_w);
        EXPECT_EQ(th, r.thumb_h);
    }
}

class MonitorOnXvfb : public ::testing::Test {
protected:
    static void SetUpTestSuite() { VRLDispatch::sharedInst().init(2); }
    void SetUp() override {
        server_ = std::make_unique<vrltest::TestXServer>(1920, 1080);
        // A skip here still leads to TearDown, with platform_ and client_ left null; hence the
        // check before Stop there.
        if (!server_->started()) GTEST_SKIP() << "Xvfb is not available";
        platform_ = std::make_unique<vrltest::ScopedX11Platform>();
        client_ = std::make_unique<vrltest::XTestClient>();
        client_->Window(0, 0, 1920, 1080, "3060a0", "Back");
        MonitorHandler::ResetForTesting();
    }
    void TearDown() override {
        // The handler is process-wide: leave none with a capturer on this server.
        MonitorHandler::ResetForTesting();
        // Taken down in the reverse of SetUp's order, so that the server outlives the client that
        // draws on it.
        if (client_) client_->Stop();
        client_.reset();
        platform_.reset();
        server_.reset();
    }
    std::unique_ptr<vrltest::TestXServer> server_;
    std::unique_ptr<vrltest::ScopedX11Platform> platform_;
    std::unique_ptr<vrltest::XTestClient> client_;
    vrltest::TestDataDir dir_;
};

TEST_F(MonitorOnXvfb, WritesNumberedPairsAfterEachPeriod) {
    // Drops the last character of the path, because the expected names below add their own slash.
    const std::string dir = dir_.path().substr(0, dir_.path().size() - 1);
    auto delegate = std::make_shared<RecordingDelegate>();
    auto monitor = ScreenMonitorManagerProtocol::init(delegate);
    monitor->start("", dir, 1, 1280, 720, 0);
    // The first round only schedules the next one.
    EXPECT_TRUE(FilesIn(dir).empty());
    EXPECT_EQ(delegate->events(), std::vector<std::string>{"started 1"});

    ASSERT_TRUE(vrl::test::waitUntil([&] { return delegate->count("snapshot") >= 2; }, kWait));
    monitor->stop();
    const auto events = delegate->events();
    // The start, two snapshots and the stop at least; more rounds may have run before the stop.
    // One counter serves both names: the first round takes 0 for the thumbnail and 1 for the full
    // image, the second takes 2 and 3.
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events[1], "snapshot " + dir + "/monitor1.jpg " + dir + "/thumb_monitor0.jpg");
    EXPECT_EQ(events[2], "snapshot " + dir + "/monitor3.jpg " + dir + "/thumb_monitor2.jpg");
    EXPECT_EQ(events.back(), "stopped 3");
    EXPECT_EQ(ImageSize(dir + "/monitor1.jpg"), "JPEG 1920x1080");
    EXPECT_EQ(ImageSize(dir + "/thumb_monitor0.jpg"), "JPEG 240x135");

    // Started again, the numbers go on.
    const size_t before = delegate->count("snapshot");
    monitor->start("", dir, 0, 1280, 720, 0);
    ASSERT_TRUE(vrl::test::waitUntil([&] { return delegate->count("snapshot") > before; }, kWait));
    monitor->stop();
    // Skips the first start, the earlier snapshots, the stop and the second start. With two
    // earlier snapshots this is index 5, and the next full image is monitor5.jpg.
    const std::string first_again = delegate->events()[before + 3];
    EXPECT_EQ(first_again.find("snapshot " + dir + "/monitor" + std::to_string(2 * before + 1) + ".jpg"), 0u)
        << first_again;
}

TEST_F(MonitorOnXvfb, LinkedFileNameIsNotFollowed) {
    const std::string dir = dir_.path().substr(0, dir_.path().size() - 1);
    const std::string victim = dir_.file("victim.txt");
    ASSERT_TRUE(vrltest::writeFile(victim, "keep"));
    // The first round names its full image monitor1.jpg, so the link sits exactly where that round
    // writes.
    ASSERT_EQ(symlink(victim.c_str(), (dir + "/monitor1.jpg").c_str()), 0);
    auto delegate = std::make_shared<RecordingDelegate>();
    auto monitor = ScreenMonitorManagerProtocol::init(delegate);
    monitor->start("", dir, 0, 640, 360, 0);
    // The refused round still uses up 0 and 1, so the first report comes from the second round and
    // names monitor3.jpg.
    ASSERT_TRUE(vrl::test::waitUntil([&] { return delegate->count("snapshot") >= 1; }, kWait));
    monitor->stop();
    EXPECT_EQ(vrltest::readFile(victim), "keep");
    EXPECT_EQ(delegate->events()[1].find("snapshot " + dir + "/monitor3.jpg"), 0u)
        << "the round whose file was refused tells the delegate nothing";
}

TEST_F(MonitorOnXvfb, ManagerReleasedDuringARoundEndsAfterIt) {
    const std::string dir = dir_.path().substr(0, dir_.path().size() - 1);
    auto delegate = std::make_shared<RecordingDelegate>();
    // Has to precede start: with a period of 0 the first report may arrive before a later call to
    // hold.
    delegate->hold();
    auto monitor = ScreenMonitorManagerProtocol::init(delegate);
    std::weak_ptr<ScreenMonitorManagerProtocol> weak = monitor;
    monitor->start("", dir, 0, 640, 360, 0);
    ASSERT_TRUE(delegate->waitInSnapshot());
    monitor.reset();
    EXPECT_FALSE(weak.expired()) << "the running round still holds it";
    delegate->release();
    ASSERT_TRUE(vrl::test::waitUntil([&] { return delegate->count("stopped 3") == 1; }, kWait));
    // The stop report can arrive before the last reference is dropped on the round's side, so the
    // expiry is waited for as well.
    ASSERT_TRUE(vrl::test::waitUntil([&] { return weak.expired(); }, kWait));
    EXPECT_EQ(delegate->count("snapshot"), 1u);
}

TEST_F(MonitorOnXvfb, ZeroWidthRunsRoundsWithoutFiles) {
    const std::string dir = dir_.path().substr(0, dir_.path().size() - 1);
    vrltest::LogCapture logs;
    auto delegate = std::make_shared<RecordingDelegate>();
    auto monitor = ScreenMonitorManagerProtocol::init(delegate);
    // With a width of 0 no grabber can be made. Waiting for four messages and not just one shows
    // that the rounds go on regardless.
    monitor->start("", dir, 0, 0, 720, 0);
    // Every round tries to make the grabber again.
    ASSERT_TRUE(vrl::test::waitUntil([&] { return logs.count("invalid param") >= 4; }, kWait));
    monitor->stop();
    EXPECT_TRUE(FilesIn(dir).empty());
    EXPECT_EQ(delegate->count("snapshot"), 0u);
}

TEST_F(MonitorOnXvfb, HandlerFollowsTheLastName) {
    auto screen = MonitorHandler::GetInstance("", 640, 360);
    ASSERT_TRUE(screen);
    EXPECT_TRUE(screen->hasGrabberForTesting());
    EXPECT_EQ(MonitorHandler::GetInstance("", 1280, 720), screen) << "the size is not compared";
    auto window = MonitorHandler::GetInstance("Back", 640, 360);
    EXPECT_NE(window, screen);
    EXPECT_TRUE(window->hasGrabberForTesting()) << "a window found by its title";
    EXPECT_FALSE(MonitorHandler::GetInstance("No such title", 640, 360)->hasGrabberForTesting())
        << "a missing window is not replaced by the screen";
    // Makes the screen current again, so that the Stop below names a handler other than the
    // current one and has to switch to it.
    MonitorHandler::GetInstance("", 640, 360);

    ASSERT_TRUE(MonitorHandler::Stop("Back", 640, 360));
    // Without arguments GetInstance hands back the current handler, so its name and missing
    // grabber show what Stop left behind.
    auto current = MonitorHandler::GetInstance();
    ASSERT_TRUE(current);
    EXPECT_EQ(current->name(), "Back");
    EXPECT_FALSE(current->hasGrabberForTesting());
    EXPECT_FALSE(MonitorHandler::SelectScreen(0)) << "no grabber to select with";
}

}  // namespace

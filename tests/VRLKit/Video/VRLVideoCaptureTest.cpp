/*
 * Checks how the capture object picks frame rates, lowers the wanted rate after repeated sample
 * drops and passes samples to its delegate. A scripted platform part, created through the factory
 * given to init, records what reaches it and returns answers set by the test. The drop tests run
 * on a manual clock, so each drop lands in an exact second, and their capture must be created
 * after SetUp has installed that clock. Other cases cover running without a factory and the
 * virtual background manager that does nothing.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "tests/VRLKit/Video/TestImages.h"
#include "VRLKit/Video/VRLVideoCapture.h"
#include "VRLKit/Video/VirtualBackgroundManager.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "tests/support/LogCapture.h"

namespace {

// A platform part whose answers the test scripts.
class ScriptedNative : public VRLVideoCaptureNativeImpl {
public:
    using VRLVideoCaptureNativeImpl::VRLVideoCaptureNativeImpl;

    std::vector<int32_t> getSupportedFrameRate() const override { return rates; }
    bool setCaptureFrameRate(int r) override {
        lastRate = r;
        return true;
    }
    int getCaptureFrameRate() override { return lastRate; }
    bool setWanttedFrameRate(int r) override {
        // Recorded before the callback runs, so the request is already in the list if onWanted
        // calls back into the capture object.
        wanted.push_back(r);
        if (onWanted) onWanted();
        return true;
    }
    bool selectDevice(VRLVideoCameraPosition) override {
        ++selects;
        return true;
    }
    bool startCaptureSession() override {
        running = true;
        return true;
    }
    bool isRunning() const override { return running; }
    bool createCaptureSession(const std::function<void()>& done) override {
        // The object stands in for its own platform session, and session_ is set before the base
        // method runs.
        session_ = this;
        return VRLVideoCaptureNativeImpl::createCaptureSession(done);
    }

    // The 0 stands for an unusable entry, which the rate choice must pass over.
    std::vector<int32_t> rates{30, 15, 0};
    int lastRate = 30;
    std::vector<int> wanted;
    // Runs inside setWanttedFrameRate, as a platform that calls back would.
    std::function<void()> onWanted;
    int selects = 0;
    bool running = false;
};

// Overwritten at each factory call, so it refers to the platform part of the most recently created
// capture. Tests read it right after init.
ScriptedNative* gLastNative = nullptr;
void* scriptedFactory(VRLVideoCapture* owner) {
    gLastNative = new ScriptedNative(owner);
    return gLastNative;
}

// Keeps shared references to everything delivered, so images and contexts stay valid for checks
// after the callback has returned.
class Receiver : public VRLVideoCaptureDelegate {
public:
    void onNewVideoCaptureData(std::shared_ptr<OXVideoImageBuffer> image,
                               std::shared_ptr<VRLVideoFrameContext> context) override {
        images.push_back(image);
        contexts.push_back(context);
    }
    std::vector<std::shared_ptr<OXVideoImageBuffer>> images;
    std::vector<std::shared_ptr<VRLVideoFrameContext>> contexts;
};

TEST(VRLVideoCapture, RateChoiceFromTheSupportedList) {
    // With 30 and 15 usable, a request may miss the ends of the list by at most 2: 32 gives 30 and
    // 13 gives 15, while 33 and 12 are refused. Between the two rates, 20 gives 15.
    const struct {
        int asked;
        bool ok;
        int chosen;
    } rows[] = {{20, true, 15}, {31, true, 30}, {32, true, 30}, {33, false, 0},
                {13, true, 15}, {12, false, 0}, {30, true, 30}, {15, true, 15}};
    for (const auto& r : rows) {
        auto capture = VRLVideoCapture::init(&scriptedFactory, nullptr);
        ScriptedNative* native = gLastNative;
        // No row chooses -1, so a matching value afterwards proves that the call reached the
        // platform part.
        native->lastRate = -1;
        EXPECT_EQ(capture->setCaptureFrameRate(r.asked), r.ok) << r.asked;
        if (r.ok) {
            EXPECT_EQ(native->lastRate, r.chosen) << r.asked;
            EXPECT_EQ(capture->getCaptureFrameRate(), r.chosen);
            // Choosing a capture rate also sets the wanted rate to the same value.
            EXPECT_EQ(capture->getWanttedFrameRate(), r.chosen);
        }
    }
    vrltest::LogCapture log;
    auto capture = VRLVideoCapture::init(&scriptedFactory, nullptr);
    gLastNative->rates = {};
    EXPECT_FALSE(capture->setCaptureFrameRate(30));
    EXPECT_TRUE(log.contains("supported frame rate list is empty."));
    // A list with only zero or negative entries is refused like an empty one, but with its own
    // message.
    gLastNative->rates = {0, -5};
    EXPECT_FALSE(capture->setCaptureFrameRate(30));
    EXPECT_TRUE(log.contains("supported frame rate list isn't empty but all <=0."));
}

class DropWalk : public ::testing::Test {
protected:
    void SetUp() override {
        clock_ = std::make_unique<vrl::ScopedManualClock>();
        // Start on a whole second, so drop seconds are exact.
        vrl::KitClock::advanceMsForTesting(1000 - ((vrl::KitClock::wallMs() % 1000) + 1000) % 1000);
        // Drop seconds count from this point. The advance above always moves forward: a clock at
        // 5300 ms gains 700, and one already on a whole second gains a full 1000.
        start_ = vrl::KitClock::wallMs();
    }
    void dropAtSecond(int64_t s) {
        // Works from an absolute target, so repeating a second advances by 0. Within one test the
        // seconds must not go down, or the clock would be asked to move backwards.
        const int64_t target = start_ + s * 1000;
        vrl::KitClock::advanceMsForTesting(target - vrl::KitClock::wallMs());
        capture->onDidDropSample(nullptr, nullptr);
    }
    void TearDown() override { clock_.reset(); }

    std::unique_ptr<vrl::ScopedManualClock> clock_;
    int64_t start_ = 0;
    std::shared_ptr<VRLVideoCapture> capture;
};

TEST_F(DropWalk, FiveDropSecondsWithinTenLowerTheWantedRate) {
    capture = VRLVideoCapture::init(&scriptedFactory, nullptr);
    ASSERT_TRUE(capture->setCaptureFrameRate(30));
    vrltest::LogCapture log;
    // Five different seconds spanning 9, which is inside the window, so the fifth drop lowers the
    // rate from 30 to 20.
    for (int s : {100, 101, 103, 105, 109}) dropAtSecond(s);
    EXPECT_EQ(capture->getWanttedFrameRate(), 20);
    EXPECT_TRUE(log.contains("帧率由30降到20 (暂不执行)"));
    // Spread over 100..110 (relative): nothing changes, and the record starts over.
    for (int s : {200, 201, 203, 205, 210}) dropAtSecond(s);
    // The span from 200 to 210 is 10, one more than in the run that lowered the rate.
    EXPECT_EQ(capture->getWanttedFrameRate(), 20);
    // Drops within one second count once.
    for (int s : {300, 300, 300, 301, 302, 303}) dropAtSecond(s);
    // Six drops but only four different seconds, 300 to 303, so the count is one short.
    EXPECT_EQ(capture->getWanttedFrameRate(), 20);
    // The fifth different second, still close to 300, triggers the next step down.
    dropAtSecond(304);
    EXPECT_EQ(capture->getWanttedFrameRate(), 14);
    // This total includes every drop, even several in one second or those that changed nothing: 5
    // + 5 + 6 + 1.
    EXPECT_EQ(capture->droppedCountForTesting(), 17);
}

// Lowering the rate calls into the platform part under the control lock; a
// session start holds that lock and then resets the drop record. The drop
// path must not still hold the record's lock at that point (two threads
// taking the pair in opposite orders deadlock): a platform that starts the
// session from inside the call shows it on one thread.
TEST_F(DropWalk, LoweringTheRateHoldsNoDropRecordLock) {
    capture = VRLVideoCapture::init(&scriptedFactory, nullptr);
    ASSERT_TRUE(capture->setCaptureFrameRate(15));
    int starts = 0;
    gLastNative->onWanted = [&] {
        gLastNative->onWanted = nullptr;
        // Starts the session from inside the platform call, on the same thread. If the drop
        // record's lock were still held, the reset during the start would block here.
        EXPECT_TRUE(capture->CaptureSessionStart());
        ++starts;
    };
    for (int s = 10; s < 15; ++s) dropAtSecond(s);
    // Confirms that the callback really ran; without it the test could pass without touching the
    // lock order.
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(capture->getWanttedFrameRate(), 12);
    // The record the start reset counts again from the next drop.
    for (int s = 40; s < 45; ++s) dropAtSecond(s);
    // It takes a full five new drops to get from 12 to 10, since nothing from before the reset
    // counts.
    EXPECT_EQ(capture->getWanttedFrameRate(), 10);
}

TEST_F(DropWalk, LowRateWalksDownToThree) {
    capture = VRLVideoCapture::init(&scriptedFactory, nullptr);
    ASSERT_TRUE(capture->setCaptureFrameRate(15));
    std::vector<int> walk;
    int second = 10;
    for (int run = 0; run < 10; ++run) {
        // Each run is five consecutive seconds, enough for exactly one step down.
        for (int i = 0; i < 5; ++i) dropAtSecond(second++);
        walk.push_back(capture->getWanttedFrameRate());
        // The gap puts the next run outside the previous window: the first covers seconds 10 to
        // 14, the second starts at 35.
        second += 20;
    }
    // Eight runs lead from 15 down to 3; the last two show that further drops do not go below that
    // floor.
    EXPECT_EQ(walk, (std::vector<int>{12, 10, 8, 7, 6, 5, 4, 3, 3, 3}));
    EXPECT_EQ(gLastNative->wanted.back(), 3);
}

TEST(VRLVideoCapture, SamplesCarryAFreshContext) {
    auto capture = VRLVideoCapture::init(&scriptedFactory, nullptr);
    auto receiver = std::make_shared<Receiver>();
    capture->setDelegate(receiver);
    capture->setCameraOrientation(3);
    auto image = vrltest::makeI420(16, 16, 123456);
    capture->onDidOutputSample(image, nullptr);
    // The position starts at 0, so the first sample is taken as front camera and the second, after
    // this change, as not.
    ASSERT_TRUE(capture->setCameraPosition(1));
    capture->onDidOutputSample(image, nullptr);
    ASSERT_EQ(receiver->contexts.size(), 2u);
    EXPECT_TRUE(receiver->contexts[0]->isFrontCamera()) << "position 0 is a front camera";
    EXPECT_FALSE(receiver->contexts[1]->isFrontCamera());
    // The orientation set as 3 comes back from the context as 0x60, which is 3 << 5, so the two
    // values cannot be compared directly.
    EXPECT_EQ(receiver->contexts[0]->cameraOrientation(), 0x60);
    EXPECT_EQ(receiver->contexts[0]->timestamp, 123456);
    // The same image was delivered twice, yet each delivery has its own context, so changing one
    // cannot affect the other.
    EXPECT_NE(receiver->contexts[0], receiver->contexts[1]);
    EXPECT_EQ(capture->outputCountForTesting(), 2);
    // The same position again does not reach the platform part.
    const int selects = gLastNative->selects;
    EXPECT_TRUE(capture->setCameraPosition(1));
    EXPECT_EQ(gLastNative->selects, selects);
}

TEST(VRLVideoCapture, WithoutFactoryTheSessionStartsAndNothingArrives) {
    auto capture = VRLVideoCapture::init(nullptr, nullptr);
    EXPECT_TRUE(capture->CaptureSessionStart());
    // With no platform part to ask, both rates report the default of 30.
    EXPECT_EQ(capture->getCaptureFrameRate(), 30);
    EXPECT_EQ(capture->getWanttedFrameRate(), 30);
    // There is no list of supported rates to choose from, so a change is refused.
    EXPECT_FALSE(capture->setCaptureFrameRate(15));
    EXPECT_EQ(capture->outputCountForTesting(), 0);
    // Stopping and destroying must also work when no platform part was ever created.
    capture->CaptureSessionStop();
    capture->CaptureSessionDestroy();
}

TEST(VRLVideoCapture, WantedRateAboveTheCaptureRateIsRefused) {
    vrltest::LogCapture log;
    auto capture = VRLVideoCapture::init(&scriptedFactory, nullptr);
    ASSERT_TRUE(capture->setCaptureFrameRate(15));
    // The wanted rate may not exceed the capture rate, which is 15 here; a lower value such as 10
    // is accepted.
    EXPECT_FALSE(capture->setWanttedFrameRate(20));
    EXPECT_TRUE(log.contains("set want frame rate 20 larger than framerate:15"));
    EXPECT_TRUE(capture->setWanttedFrameRate(10));
    EXPECT_EQ(capture->getWanttedFrameRate(), 10);
}

TEST(OXNoopVirtualBgrMgr, TakesNoFrame) {
    auto mgr = createOXNoopVirtualBgrMgr();
    std::shared_ptr<OXVideoImageBuffer> image = vrltest::makeI420(4, 4);
    auto ctx = std::make_shared<VRLVideoFrameContext>();
    // A false result means that the manager did not take the frame.
    EXPECT_FALSE(mgr->Process(image, ctx));
    EXPECT_FALSE(mgr->Start(nullptr));
    EXPECT_EQ(mgr->GetAlgorithm(), 0);
    EXPECT_EQ(mgr->GetBackground(), "");
}

}  // namespace

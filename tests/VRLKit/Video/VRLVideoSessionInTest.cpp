/*
 * Drives a receiving video session from both ends and checks what it lets through, counts and
 * releases. Frames enter through processReceiveVideoData, or further along through
 * readyToRenderVideoFrame and decodeOutput, and shown images come back to a recording delegate. A
 * fake decoder stands in for the real one, and time moves only when a test moves the manual clock,
 * so limits in milliseconds can be tested exactly. Decoded images can arrive on another thread, so
 * tests poll for them instead of reading once. The running decoder count is shared by all
 * sessions, so it is compared with a value taken beforehand.
 */
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <vector>

#include "tests/VRLKit/Video/FakeVideoDecoder.h"
#include "tests/VRLKit/Video/VideoOutTestSupport.h"
#include "VRLKit/Video/VRLVideoSessionIn.h"
#include "VRLSdwan/Utils/VRLThread.h"
#include "tests/support/LogCapture.h"

namespace {

using vrltest::FakeVideoDecoderImpl;
using vrltest::waitUntil;

// Records what the session hands to its owner. Deliveries can come on the decoder's thread while
// the test thread polls, so the list is guarded by the mutex and the key frame requests are an
// atomic count.
class Engine : public VRLVideoSessionInDelegate {
public:
    void receiveVideoFrame(std::shared_ptr<OXVideoImageBuffer>, std::shared_ptr<VRLVideoFrameContext> ctx,
                           unsigned long long) override {
        std::lock_guard<std::mutex> lk(mutex);
        shown.push_back(ctx);
    }
    void askForIFrame(long long) override { askedForKey.fetch_add(1); }
    // Takes the lock, so it can be polled during deliveries. Tests that index shown directly first
    // wait for, or assert, the count they need.
    size_t shownCount() {
        std::lock_guard<std::mutex> lk(mutex);
        return shown.size();
    }
    std::mutex mutex;
    std::vector<std::shared_ptr<VRLVideoFrameContext>> shown;
    std::atomic<int> askedForKey{0};
};

// timeLow is 16 bits of the sender's clock and wraps past 65535; differences between frames
// matter, not the value itself.
std::shared_ptr<VRLVideoFrameContext> ctx(uint16_t timeLow, bool key) {
    auto c = std::make_shared<VRLVideoFrameContext>();
    c->timeLow = timeLow;
    if (key) c->setFlag(VRLVideoFrameFlagIFrame);
    return c;
}

class VRLVideoSessionInTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { VRLDispatch::sharedInst().init(2); }
    void SetUp() override {
        // Installed before the session exists and removed in TearDown only after the wait for the
        // session's end, so the session does not run on two different clocks.
        clock_ = std::make_unique<vrl::ScopedManualClock>();
        engine = std::make_shared<Engine>();
        audio = std::make_shared<vrltest::FakeAudioPort>();
        session = VRLVideoSessionIn::initWithFrom(7, VRLVideoDecoder::init(&FakeVideoDecoderImpl::factory), audio, nullptr);
        session->delegate = engine;
        // The count is static and may include sessions other than this one, hence a baseline and
        // not an assumed 0.
        before = VRLVideoSessionIn::runningDecoderCount();
    }
    // Going to the background makes the session give up its decoder. The weak pointer then shows
    // whether anything still holds the session; the wait allows for a worker thread that drops the
    // last reference a little later. A test may already have reset the session, in which case the
    // empty weak pointer counts as expired at once.
    void TearDown() override {
        if (session) session->handleEnterBackground();
        std::weak_ptr<VRLVideoSessionIn> weak = session;
        session.reset();
        EXPECT_TRUE(waitUntil([&] { return weak.expired(); }));
        clock_.reset();
    }
    // Sends as user 7, the member the session was made for; another sender number is refused. The
    // payload is 5 bytes, the size the log check expects.
    void send(uint16_t seq, uint16_t timeLow, bool key) {
        session->processReceiveVideoData(shared_const_buffer("frame", 5), ctx(timeLow, key), seq, 7);
    }

    std::unique_ptr<vrl::ScopedManualClock> clock_;
    std::shared_ptr<Engine> engine;
    std::shared_ptr<vrltest::FakeAudioPort> audio;
    std::shared_ptr<VRLVideoSessionIn> session;
    int before = 0;
};

TEST_F(VRLVideoSessionInTest, FirstFrameMustBeAKeyFrame) {
    vrltest::LogCapture log;
    // Refused before any decoder is made, so neither the running count nor the start time may
    // change.
    send(1, 100, false);
    EXPECT_TRUE(log.contains("first frame of 7 should be iframe. but not. seqid:1, size:5"));
    EXPECT_EQ(VRLVideoSessionIn::runningDecoderCount(), before);
    EXPECT_EQ(session->metrix()->startTime.load(), 0);
    send(2, 140, true);
    EXPECT_EQ(VRLVideoSessionIn::runningDecoderCount(), before + 1);
    EXPECT_NE(session->metrix()->startTime.load(), 0);
    // Another member's frame is refused.
    session->processReceiveVideoData(shared_const_buffer("x", 1), ctx(1, true), 3, 8);
    EXPECT_TRUE(log.contains("incorrect from:8"));
}

TEST_F(VRLVideoSessionInTest, FramesAreDecodedAndShown) {
    audio->playingSeq = 0;
    send(1, 1000, true);
    // Steps the clock while polling, since later frames are held back by their spacing. The
    // assertion ends the test before shown[0] could be read from an empty list.
    ASSERT_TRUE(vrltest::advanceUntil([&] { return engine->shownCount() == 1; }, 10));
    EXPECT_EQ(engine->shown[0]->decodeMark, 1);
    // Gives timeLow 1040, 1080 and 1120, which is 40 after each previous frame.
    for (uint16_t s = 2; s <= 4; ++s) send(s, static_cast<uint16_t>(1000 + 40 * (s - 1)), false);
    ASSERT_TRUE(vrltest::advanceUntil([&] { return engine->shownCount() == 4; }, 10));
}

// A member's first key frame goes to the decoder as it arrives: on a new
// session, and again on the first frame after the session let its decoder go
// for the background. There is no frame before it whose spacing it could
// follow; counted from nothing, the spacing was the low bits of the sender's
// clock, and by their sign the first picture came at once or waited the
// longest spacing. The manual clock never moves here, so any such wait holds
// the frame for good.
TEST_F(VRLVideoSessionInTest, TheFirstKeyFrameIsDecodedOnArrival) {
    // The sender's clock bits in the frame's timing: read as a signed spacing
    // from 0, the first three are positive, the others negative.
    const uint16_t clockBits[] = {1, 1000, 0x7FFF, 0x8000, 0xFFFF};
    // Each value gets a session of its own, because only a session without an earlier frame takes
    // the path under test.
    for (const uint16_t bits : clockBits) {
        auto viewer = std::make_shared<Engine>();
        auto member = VRLVideoSessionIn::initWithFrom(7, VRLVideoDecoder::init(&FakeVideoDecoderImpl::factory), audio,
                                                      nullptr);
        member->delegate = viewer;
        const auto key = [&](uint16_t seq, uint16_t timeLow) {
            member->processReceiveVideoData(shared_const_buffer("frame", 5), ctx(timeLow, true), seq, 7);
        };
        key(1, bits);
        EXPECT_TRUE(waitUntil([&] { return viewer->shownCount() == 1; })) << "new session, clock bits " << bits;
        // The round trip drops the decoder, so the next key frame is a first frame again.
        member->handleEnterBackground();
        member->handleEnterForeground();
        // The cast wraps as the sender's clock would: 0xFFFF + 40 becomes 39.
        key(2, static_cast<uint16_t>(bits + 40));
        EXPECT_TRUE(waitUntil([&] { return viewer->shownCount() == 2; })) << "back from the background, clock bits "
                                                                           << bits;
        // These sessions are not the fixture's, so TearDown does not end them; each must be gone
        // before the next value is tried.
        member->handleEnterBackground();
        const std::weak_ptr<VRLVideoSessionIn> weak = member;
        member.reset();
        EXPECT_TRUE(waitUntil([&] { return weak.expired(); }));
    }
}

// The owner lets the session go while its decoder delivers an image, as the
// engine does when a member leaves: the delivery holds the last reference,
// so the session, and with it the decoder, ends on the decoder's own thread.
// That thread must not wait for itself, and it is still joined.
TEST_F(VRLVideoSessionInTest, ASessionReleasedDuringADeliveryEndsOnTheDecodersThread) {
    // Holds a delivery open: it reports that it has begun, then blocks until the test releases it.
    // A promise can be set only once, so this delegate can take just one frame.
    class LeavingEngine : public Engine {
    public:
        void receiveVideoFrame(std::shared_ptr<OXVideoImageBuffer>, std::shared_ptr<VRLVideoFrameContext>,
                               unsigned long long) override {
            delivering.set_value();
            released.get_future().wait();
        }
        void askForIFrame(long long) override {}
        std::promise<void> delivering;
        std::promise<void> released;
    };
    auto leaving = std::make_shared<LeavingEngine>();
    session->delegate = leaving;
    auto rf = std::make_shared<VRLRenderFrame>();
    rf->frame = shared_const_buffer("frame", 5);
    rf->context = ctx(1, true);
    session->readyToRenderVideoFrame(rf);
    // Without this wait the session could be released before the delivery had begun, and the case
    // would not be tested.
    leaving->delivering.get_future().wait();
    const std::weak_ptr<VRLVideoSessionIn> weak = session;
    // Must return while the delivery is still blocked; waiting for it here would deadlock, as it
    // is released only further down.
    session->handleEnterBackground();
    session.reset();
    ASSERT_FALSE(weak.expired()) << "the delivery holds the session";
    leaving->released.set_value();
    EXPECT_TRUE(waitUntil([&] { return weak.expired(); }));
    EXPECT_TRUE(waitUntil([] { return FakeVideoDecoderImpl::last() == nullptr; })) << "the decoder was not destroyed";
    EXPECT_EQ(VRLThread::reapForTesting(std::chrono::seconds(5)), 0u) << "the decoder's thread was never joined";
}

// Calls decodeOutput directly, so the counts can be checked straight after each call without
// polling.
TEST_F(VRLVideoSessionInTest, HiddenImagesCountAsSkipped) {
    auto hidden = ctx(1, false);
    hidden->setFlag(VRLVideoFrameFlagNotRenderToScreen);
    session->decodeOutput(vrltest::makeI420(4, 4), hidden);
    EXPECT_EQ(engine->shownCount(), 0u);
    EXPECT_EQ(session->metrix()->skip.pending.load(), 1);
    EXPECT_EQ(session->metrix()->render.pending.load(), 0);
    // An active transform goes with the shown image.
    auto meta = std::make_shared<OXVideoTransformMeta>();
    session->decodeOutput(vrltest::makeI420(4, 4), ctx(2, false));
    ASSERT_EQ(engine->shownCount(), 1u);
    EXPECT_FALSE(engine->shown[0]->transformMeta) << "a new meta is inactive";
    meta->setActive(true);
    // Swaps the pointer atomically. The shown context must then carry this very object, not merely
    // an equal one.
    std::atomic_store(&session->transformMeta, meta);
    session->decodeOutput(vrltest::makeI420(4, 4), ctx(3, false));
    ASSERT_EQ(engine->shownCount(), 2u);
    EXPECT_EQ(engine->shown[1]->transformMeta, meta);
}

// Runs on one timeline from the key frame at 0 ms: a release at 500 is ignored, one at 1500 works,
// a key frame at 1530 is dropped, and one at 1600 starts a decoder again. So a fresh decoder is
// protected for a while, and a release is followed by a short period, over by 100 ms, in which
// even key frames are refused.
TEST_F(VRLVideoSessionInTest, DecoderReleaseAndItsGuard) {
    vrltest::LogCapture log;
    send(1, 100, true);
    vrl::KitClock::advanceMsForTesting(500);
    session->invalidDecoder();
    EXPECT_TRUE(log.contains("debug : received invalid decoder but ignored."));
    EXPECT_EQ(VRLVideoSessionIn::runningDecoderCount(), before + 1);
    vrl::KitClock::advanceMsForTesting(1000);
    session->invalidDecoder();
    EXPECT_EQ(VRLVideoSessionIn::runningDecoderCount(), before);
    EXPECT_TRUE(session->metrix()->stopped.load());
    vrl::KitClock::advanceMsForTesting(30);
    send(2, 140, true);
    EXPECT_TRUE(log.contains("drop incoming frame when we invalid decoder for user 7"));
    EXPECT_EQ(VRLVideoSessionIn::runningDecoderCount(), before);
    vrl::KitClock::advanceMsForTesting(70);
    send(3, 180, true);
    EXPECT_EQ(VRLVideoSessionIn::runningDecoderCount(), before + 1);
}

// With no decoder yet, neither guard applies: the release takes effect at once, and the key frame
// is accepted although the clock has not moved.
TEST_F(VRLVideoSessionInTest, ReleaseBeforeAnyFrameOnlyStopsTheMetric) {
    session->invalidDecoder();
    EXPECT_TRUE(session->metrix()->stopped.load());
    EXPECT_EQ(VRLVideoSessionIn::runningDecoderCount(), before);
    send(1, 100, true);
    EXPECT_FALSE(session->metrix()->stopped.load());
    EXPECT_EQ(VRLVideoSessionIn::runningDecoderCount(), before + 1);
}

TEST_F(VRLVideoSessionInTest, DecodeFailureAsksForAKeyFrameWhenNoneIsQueued) {
    send(1, 1000, true);
    ASSERT_TRUE(vrltest::advanceUntil([&] { return engine->shownCount() == 1; }, 10));
    // Set only after the first image was shown, so a decoder exists and the failure falls on frame
    // 2. No key frame is waiting behind it to recover with, so the session has to ask for one.
    FakeVideoDecoderImpl::last()->failing = true;
    send(2, 1040, false);
    ASSERT_TRUE(vrltest::advanceUntil([&] { return engine->askedForKey.load() == 1; }, 10));
}

TEST_F(VRLVideoSessionInTest, RunningCountHoldsEachSessionOnce) {
    auto other = VRLVideoSessionIn::initWithFrom(9, VRLVideoDecoder::init(), nullptr, nullptr);
    const int start = VRLVideoSessionIn::runningDecoderCount();
    for (int i = 0; i < 5; ++i) {
        other->handleEnterForeground();  // counts only without a delegate
        // An upper bound: repeated foregrounds must not add up, while the return to start below is
        // exact.
        EXPECT_LE(VRLVideoSessionIn::runningDecoderCount(), start + 1);
        other->handleEnterBackground();
        EXPECT_EQ(VRLVideoSessionIn::runningDecoderCount(), start);
    }
    EXPECT_EQ(other->getDecodeLoad(), -1) << "released for the background";

    // A session with video: the foreground and the first key frame after it
    // both find it uncounted, yet it counts once.
    send(1, 100, true);
    EXPECT_EQ(VRLVideoSessionIn::runningDecoderCount(), start + 1);
    uint16_t seq = 2;
    for (int i = 0; i < 3; ++i) {
        session->handleEnterBackground();
        EXPECT_EQ(VRLVideoSessionIn::runningDecoderCount(), start);
        session->handleEnterForeground();
        // The sender's clock keeps advancing over the cycles: 180, 220, then 260.
        send(seq, static_cast<uint16_t>(100 + 40 * seq), true);
        ++seq;
        EXPECT_EQ(VRLVideoSessionIn::runningDecoderCount(), start + 1) << "cycle " << i;
    }
}

// Both functions are static and depend only on their arguments, so no session, clock or fixture is
// needed.
TEST(VRLVideoSessionInRules, LoadFigureAndLogSampling) {
    const struct {
        int lateness, cost, load;
    } loads[] = {{0, -1, 99}, {0, 20, 60}, {120, 80, 270}, {-5, -1, 100}, {50, 35, 100}, {51, 33, 120},
                 {199, -1, 145}, {399, -1, 180}, {599, -1, 200}, {600, 40, 250}};
    for (const auto& l : loads)
        EXPECT_EQ(VRLVideoSessionIn::decodeLoadFor(l.lateness, l.cost), l.load) << l.lateness << " " << l.cost;
    // The rows fit n divided by 2 up to 10, by 3 up to 20 and by 5 above, rounded and at least 1.
    // The ratio therefore falls at each boundary: 20 / 3 = 6.67 gives 7, but 21 / 5 = 4.2 gives 4.
    const struct {
        int n, r;
    } ratios[] = {{0, 1}, {1, 1}, {2, 1}, {3, 2}, {10, 5}, {11, 4}, {12, 4}, {20, 7}, {21, 4}, {40, 8}};
    for (const auto& r : ratios) EXPECT_EQ(VRLVideoSessionIn::logSamplingRatio(r.n), r.r) << r.n;
}

}  // namespace

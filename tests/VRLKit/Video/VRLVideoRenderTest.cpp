#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tests/VRLKit/Video/VideoOutTestSupport.h"
#include "VRLKit/Video/VRLVideoRender.h"
#include "tests/support/LogCapture.h"

namespace {

using vrltest::waitUntil;

class RecordingRenderDelegate : public VRLVideoRenderDelegate {
public:
    void readyToRenderVideoFrame(std::shared_ptr<VRLRenderFrame> f) override {
        std::lock_guard<std::mutex> lk(mutex_);
        released_.push_back(f);
    }
    bool isLastFrameDecoded() const override { return decoded.load(); }
    void reportSkipFrameNumber(int n) override { skipped.fetch_add(n); }

    size_t releasedCount() const {
        std::lock_guard<std::mutex> lk(mutex_);
        return released_.size();
    }
    std::shared_ptr<VRLRenderFrame> released(size_t i) const {
        std::lock_guard<std::mutex> lk(mutex_);
        return released_.at(i);
    }

    std::atomic<bool> decoded{false};
    std::atomic<int> skipped{0};

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<VRLRenderFrame>> released_;
};

std::shared_ptr<VRLRenderFrame> frame(uint16_t seq, uint16_t timeLow, uint16_t audioSeq, bool key = false) {
    auto f = std::make_shared<VRLRenderFrame>();
    f->seq = seq;
    f->frame = shared_const_buffer("f", 1);
    f->context = std::make_shared<VRLVideoFrameContext>();
    f->context->timeLow = timeLow;
    f->context->audioSeq = audioSeq;
    if (key) f->context->setFlag(VRLVideoFrameFlagIFrame);
    return f;
}

class VRLVideoRenderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { VRLDispatch::sharedInst().init(2); }
    void SetUp() override {
        clock_ = std::make_unique<vrl::ScopedManualClock>();
        audio = std::make_shared<vrltest::FakeAudioPort>();
        delegate = std::make_shared<RecordingRenderDelegate>();
        render = std::make_shared<VRLVideoRender>(delegate, 5, audio);
    }
    void TearDown() override {
        // Let pending strand work finish before the clock goes back to real time.
        std::weak_ptr<VRLVideoRender> weak = render;
        render.reset();
        EXPECT_TRUE(waitUntil([&] { return weak.expired(); }));
        clock_.reset();
    }

    // Hands the first frame over (key, seq 1, timeLow 1000): afterwards the
    // scheduler waits for its decode report.
    void primeFirstFrame(uint16_t audioSeq) {
        render->putFrame(frame(1, 1000, audioSeq, true));
        ASSERT_TRUE(waitUntil([&] { return render->queuedFramesForTesting() == 0; }));
        vrl::KitClock::advanceMsForTesting(render->lastNextDelayMsForTesting());
        ASSERT_TRUE(waitUntil([&] {
            return delegate->releasedCount() == 1 && render->state() == VRLVideoRender::kStateWaitingDecode;
        }));
    }

    std::unique_ptr<vrl::ScopedManualClock> clock_;
    std::shared_ptr<vrltest::FakeAudioPort> audio;
    std::shared_ptr<RecordingRenderDelegate> delegate;
    std::shared_ptr<VRLVideoRender> render;
};

TEST_F(VRLVideoRenderTest, WorkedExample) {
    audio->frameMs = 20;
    audio->playingSeq = 97;  // 3 behind the frames' 100: d = -3, a = 0
    primeFirstFrame(100);
    // One frame queued: nothing waits behind it to catch up on.
    render->putFrame(frame(2, 1040, 100));
    vrl::KitClock::advanceMsForTesting(10);
    render->onFrameDecoded();
    ASSERT_TRUE(waitUntil([&] { return render->queuedFramesForTesting() == 0; }));
    EXPECT_EQ(render->lastNextDelayMsForTesting(), 29);  // 40 - 10 - 1
    EXPECT_EQ(render->seqFlagForTesting(2), 1);
    EXPECT_EQ(render->getLateness(), 0);

    // The audio 7 ahead: a lag of 200 ms speeds the frame up by 6 ms (more
    // than the 40 ms of the one frame queued behind it would).
    vrl::KitClock::advanceMsForTesting(29);
    ASSERT_TRUE(waitUntil([&] { return delegate->releasedCount() == 2; }));
    render->putFrame(frame(3, 1080, 100));
    render->putFrame(frame(4, 1120, 100));
    audio->playingSeq = 107;
    vrl::KitClock::advanceMsForTesting(10);
    render->onFrameDecoded();
    ASSERT_TRUE(waitUntil([&] { return render->queuedFramesForTesting() == 1; }));
    EXPECT_EQ(render->lastNextDelayMsForTesting(), 23);
    EXPECT_EQ(render->seqFlagForTesting(3), 2);
    EXPECT_EQ(render->videoLogText(), "<I>11");
}

TEST_F(VRLVideoRenderTest, VideoAheadIsHeldBackOnlyWithAShortQueue) {
    audio->playingSeq = 90;
    primeFirstFrame(93);  // d = -3: released
    for (uint16_t s = 2; s <= 4; ++s) render->putFrame(frame(s, static_cast<uint16_t>(1000 + 40 * (s - 1)), 100));
    render->onFrameDecoded();  // head: d = -10, a = -7, 3 queued
    ASSERT_TRUE(waitUntil([&] { return (render->seqFlagForTesting(2) & VRLVideoRender::kFlagHeld) != 0; }));
    EXPECT_EQ(render->queuedFramesForTesting(), 3u);
    EXPECT_EQ(render->lastNextDelayMsForTesting(), 10);
    for (uint16_t s = 5; s <= 7; ++s) render->putFrame(frame(s, static_cast<uint16_t>(1000 + 40 * (s - 1)), 100));
    vrl::KitClock::advanceMsForTesting(10);  // looks again with 6 queued: released
    ASSERT_TRUE(waitUntil([&] { return render->queuedFramesForTesting() == 5; }));
    EXPECT_EQ(render->seqFlagForTesting(2) & VRLVideoRender::kFlagLevelMask, 1);
}

TEST_F(VRLVideoRenderTest, LongAudioFramesWidenTheTolerance) {
    audio->frameMs = 40;
    audio->playingSeq = 96;  // d = -4: a = 1, lag 40 ms
    primeFirstFrame(93);
    render->putFrame(frame(2, 1040, 100));
    render->putFrame(frame(3, 1080, 100));
    render->onFrameDecoded();
    ASSERT_TRUE(waitUntil([&] { return render->queuedFramesForTesting() == 1; }));
    EXPECT_EQ(render->seqFlagForTesting(2) & VRLVideoRender::kFlagHeld, 0);
    EXPECT_EQ(render->seqFlagForTesting(2), 1);
}

TEST_F(VRLVideoRenderTest, LargeLagAsksTheAudioToWait) {
    audio->frameMs = 20;
    audio->playingSeq = 97;
    primeFirstFrame(100);
    audio->playingSeq = 127;  // d = 27, delta 30: 600 ms
    render->putFrame(frame(2, 1040, 100));
    render->onFrameDecoded();  // a single queued frame: s is 1, the audio is still asked
    ASSERT_TRUE(waitUntil([&] { return render->queuedFramesForTesting() == 0; }));
    const auto delays = audio->delays();
    ASSERT_EQ(delays.size(), 1u);
    EXPECT_EQ(delays[0], (std::pair<int64_t, int>{5, 12}));
    EXPECT_EQ(render->lastNextDelayMsForTesting(), 40 - 0 - 1 - 1);
    EXPECT_EQ(render->seqFlagForTesting(2), 4);
}

TEST_F(VRLVideoRenderTest, NoAudioPlayedYetIgnoresAFarDifference) {
    audio->playingSeq = 0;
    primeFirstFrame(65386);  // P - audioSeq = 150 in 16 bits: a = 153, taken as 0
    render->putFrame(frame(2, 1040, 65386));
    render->onFrameDecoded();
    ASSERT_TRUE(waitUntil([&] { return render->queuedFramesForTesting() == 0; }));
    EXPECT_EQ(render->seqFlagForTesting(2), 1);
    EXPECT_TRUE(audio->delays().empty());
}

TEST_F(VRLVideoRenderTest, DeleteToKeyFrame) {
    audio->playingSeq = 97;
    primeFirstFrame(100);
    for (uint16_t i = 0; i < 45; ++i)
        render->putFrame(frame(static_cast<uint16_t>(10 + i), static_cast<uint16_t>(2000 + 40 * i), 100, i == 30));
    EXPECT_TRUE(render->deleteToIFrame());
    EXPECT_EQ(render->queuedFramesForTesting(), 45u - 28u);
    EXPECT_EQ(render->getLateness(), -1015);
    EXPECT_EQ(delegate->skipped.load(), 29);
}

TEST_F(VRLVideoRenderTest, DeleteToKeyFrameNeedsAKeyBeyondIndexOne) {
    audio->playingSeq = 97;
    primeFirstFrame(100);
    render->putFrame(frame(2, 1040, 100));
    render->putFrame(frame(3, 1080, 100, true));
    render->putFrame(frame(4, 1120, 100));
    EXPECT_FALSE(render->deleteToIFrame());
    EXPECT_EQ(render->queuedFramesForTesting(), 3u);
    EXPECT_EQ(delegate->skipped.load(), 0);
}

TEST_F(VRLVideoRenderTest, QueueIsBoundedAgainstAFloodingPeer) {
    vrltest::LogCapture log;
    audio->playingSeq = 97;
    primeFirstFrame(100);
    // A peer claims 200 ms between frames but sends thousands at once while
    // the decoder is busy.
    size_t most = 0;
    for (int i = 0; i < 2000; ++i) {
        render->putFrame(frame(static_cast<uint16_t>(2 + i), static_cast<uint16_t>(1000 + 200 * i), 100, i % 500 == 499));
        most = std::max(most, render->queuedFramesForTesting());
    }
    EXPECT_LE(most, VRLVideoRender::kMaxQueuedFrames);
    // Every cut frame is reported skipped (a cut to a key frame also counts
    // the frame kept before it, which is decoded but not shown).
    EXPECT_GE(delegate->skipped.load() + static_cast<int>(render->queuedFramesForTesting()), 2000);
    EXPECT_TRUE(log.contains("render queue of user 5 over 200 frames"));
}

TEST_F(VRLVideoRenderTest, FreezeIsReported) {
    VRLDispatch::sharedInst().init(2);
    render->callQuality = std::make_shared<VRLCallQuality>();
    vrltest::LogCapture log;
    audio->playingSeq = 97;
    primeFirstFrame(100);
    render->putFrame(frame(2, 1033, 100));
    vrl::KitClock::advanceMsForTesting(250);
    render->onFrameDecoded();
    ASSERT_TRUE(waitUntil([&] { return render->queuedFramesForTesting() == 0; }));
    EXPECT_TRUE(log.contains("[video]caton interval:217"));
    EXPECT_TRUE(log.contains("video frame time interval (remote): 33, or duration (local):250"));
}

// The sender's 16-bit stamp wraps, and 0 is one of its values like any
// other: a steady stream keeps its spacing across the wrap, whether a stamp
// lands on 0 or not.
TEST_F(VRLVideoRenderTest, StampsKeepTheirSpacingAcrossTheWrap) {
    constexpr int kSpacingMs = 67;
    // Each frame is reported decoded 10 ms after its release; the next is due
    // after the rest of the spacing, less the release's own millisecond and
    // the 1 ms speed-up of a lone frame level with its audio.
    constexpr int kDecodeMs = 10;
    constexpr int kDueDelayMs = kSpacingMs - kDecodeMs - 1 - 1;
    constexpr int kFrames = 8;
    const struct {
        const char* name;
        uint16_t first;
    } rows[] = {
        {"a stamp lands on 0", static_cast<uint16_t>(-3 * kSpacingMs)},
        {"the wrap skips 0", static_cast<uint16_t>(1 - 3 * kSpacingMs)},
    };
    audio->playingSeq = 100;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto d = std::make_shared<RecordingRenderDelegate>();
        auto r = std::make_shared<VRLVideoRender>(d, 7, audio);
        r->putFrame(frame(1, row.first, 100, true));
        ASSERT_TRUE(waitUntil([&] { return r->queuedFramesForTesting() == 0; }));
        vrl::KitClock::advanceMsForTesting(r->lastNextDelayMsForTesting());
        ASSERT_TRUE(
            waitUntil([&] { return d->releasedCount() == 1 && r->state() == VRLVideoRender::kStateWaitingDecode; }));
        for (uint16_t i = 2; i <= kFrames; ++i) {
            const auto stamp = static_cast<uint16_t>(row.first + kSpacingMs * (i - 1));
            SCOPED_TRACE(stamp);
            r->putFrame(frame(i, stamp, 100));
            vrl::KitClock::advanceMsForTesting(kDecodeMs);
            r->onFrameDecoded();
            ASSERT_TRUE(waitUntil([&] { return r->queuedFramesForTesting() == 0; }));
            EXPECT_EQ(r->lastNextDelayMsForTesting(), kDueDelayMs);
            vrl::KitClock::advanceMsForTesting(r->lastNextDelayMsForTesting());
            ASSERT_TRUE(waitUntil([&] {
                return d->releasedCount() == i && r->state() == VRLVideoRender::kStateWaitingDecode;
            }));
        }
        std::weak_ptr<VRLVideoRender> weak = r;
        r.reset();
        EXPECT_TRUE(waitUntil([&] { return weak.expired(); }));
    }
}

TEST_F(VRLVideoRenderTest, NoDelegateKeepsOnlyTheNewestKeyFrame) {
    audio->playingSeq = 97;
    primeFirstFrame(100);
    render->setDelegate(nullptr);
    render->putFrame(frame(2, 1040, 100));
    render->putFrame(frame(3, 1080, 100, true));
    render->putFrame(frame(4, 1120, 100));
    render->onFrameDecoded();
    ASSERT_TRUE(waitUntil([&] { return render->state() == VRLVideoRender::kStateIdle; }));
    EXPECT_EQ(render->queuedFramesForTesting(), 1u);
}

// The per-frame log: a key frame, a sequence number that never arrived, a
// frame held back once and then released lagging a little, one released far
// behind the audio and hidden, and an ordinary one.
TEST_F(VRLVideoRenderTest, VideoLogText) {
    audio->frameMs = 20;
    audio->playingSeq = 97;
    primeFirstFrame(100);  // seq 1: key, level 1
    auto releaseNext = [&](size_t released) {
        render->onFrameDecoded();
        ASSERT_TRUE(vrltest::advanceUntil([&] { return delegate->releasedCount() == released; }, 1));
    };
    // seq 2 never arrives. seq 3 alone, with the video 7 audio frames ahead: held.
    audio->playingSeq = 90;
    render->putFrame(frame(3, 1080, 100));
    render->onFrameDecoded();
    ASSERT_TRUE(waitUntil([&] { return (render->seqFlagForTesting(3) & VRLVideoRender::kFlagHeld) != 0; }));
    // Sixteen more queue up; the audio is now 13 frames ahead: level 2.
    for (uint16_t s = 4; s <= 20; ++s) render->putFrame(frame(s, static_cast<uint16_t>(1080 + 200 * (s - 3)), 100));
    audio->playingSeq = 110;
    ASSERT_TRUE(vrltest::advanceUntil([&] { return delegate->releasedCount() == 2; }, 1));
    // seq 4: 90 audio frames behind with 17 queued and no lateness: hidden, level 9.
    audio->playingSeq = 187;
    releaseNext(3);
    EXPECT_TRUE(delegate->released(2)->context->flagNotRenderToScreen());
    // seq 5 and 6 in step with the audio.
    audio->playingSeq = 97;
    releaseNext(4);
    render->onFrameDecoded();
    ASSERT_TRUE(waitUntil([&] { return render->queuedFramesForTesting() == 14; }));
    int first = 0;
    EXPECT_EQ(render->videoLogText(&first), "<I>10-2d91");
    EXPECT_EQ(first, 1);
}

TEST_F(VRLVideoRenderTest, VideoLogOfANeverScheduledScheduler) {
    int first = -1;
    EXPECT_EQ(render->videoLogText(&first), "");
    EXPECT_EQ(first, 1);
}

TEST_F(VRLVideoRenderTest, WaitingLineAfterIdleness) {
    vrltest::LogCapture log;
    audio->playingSeq = 97;
    primeFirstFrame(100);
    render->onFrameDecoded();  // nothing queued: idle
    ASSERT_TRUE(waitUntil([&] { return render->state() == VRLVideoRender::kStateIdle; }));
    EXPECT_FALSE(log.contains("while render waitingTime"));
    vrl::KitClock::advanceMsForTesting(150);
    render->putFrame(frame(2, 1040, 100));
    EXPECT_TRUE(log.contains("while render waitingTime:150"));
}

}  // namespace

// The start of a call leaves frames queued behind the one being paced out (the
// first key frame's way, the decoder's start). Paced only by the sender's
// spacing, that backlog would stay for the whole call, adding its length to
// every frame's delay. Without an audio engine, with the sender's frames
// arriving at their own pace, the queued frames play a little faster than
// their spacing until the queue is down to one frame.
TEST_F(VRLVideoRenderTest, AStartUpBacklogDrainsToOneFrame) {
    constexpr int kSpacingMs = 67;
    constexpr uint16_t kBurst = 8;
    // The first frame goes at once (there is no frame before it to follow),
    // so the backlog is the burst's alone. Then each release comes 8 ms early
    // while 5 or more frames wait behind the head (at least 270 ms of video),
    // 6, 4 and 2 ms early with 4, 3 and 2 waiting, and 1 ms with one (the
    // spacing less the release's own millisecond): 61 releases.
    constexpr int kReleasesToDrain = 61;
    constexpr int kGiveUpAfter = 1000;
    auto quiet = std::make_shared<VRLVideoRender>(delegate, 6, nullptr);
    uint16_t seq = 1;
    size_t queued = 0;  // frames in the queue, head included
    const auto put = [&] {
        quiet->putFrame(frame(seq, static_cast<uint16_t>(1000 + kSpacingMs * (seq - 1)), 0, seq == 1));
        ++seq;
        ++queued;
    };
    for (uint16_t i = 0; i < kBurst; ++i) put();
    int64_t nextArrival = vrl::KitClock::wallMs() + kSpacingMs;
    // Moves the clock on by `ms`, the sender's frames arriving on the way.
    const auto advance = [&](int64_t ms) {
        const int64_t to = vrl::KitClock::wallMs() + ms;
        while (nextArrival <= to) {
            vrl::KitClock::advanceMsForTesting(nextArrival - vrl::KitClock::wallMs());
            put();
            nextArrival += kSpacingMs;
        }
        vrl::KitClock::advanceMsForTesting(to - vrl::KitClock::wallMs());
    };
    int releases = 0;
    while (queued > 1 && releases < kGiveUpAfter) {
        // The head is scheduled: it leaves the queue with its release armed.
        ASSERT_TRUE(waitUntil([&] { return quiet->queuedFramesForTesting() == queued - 1; })) << releases;
        --queued;
        advance(quiet->lastNextDelayMsForTesting());
        ASSERT_TRUE(waitUntil([&] {
            return delegate->releasedCount() == static_cast<size_t>(releases) + 1 &&
                   quiet->state() == VRLVideoRender::kStateWaitingDecode;
        })) << releases;
        ++releases;
        quiet->onFrameDecoded();
    }
    std::printf("backlog of %d frames drained after %d releases\n", kBurst, releases);
    EXPECT_LE(releases, kReleasesToDrain);
    std::weak_ptr<VRLVideoRender> weak = quiet;
    quiet.reset();
    EXPECT_TRUE(waitUntil([&] { return weak.expired(); }));
}

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/VRLKit/Video/VideoOutTestSupport.h"
#include "VRLKit/Video/DefVideoOutputSizeAdjuster.h"
#include "tests/support/LogCapture.h"

namespace {

using vrltest::advanceUntil;
using vrltest::FakeEncoderControl;
using vrltest::waitUntil;

class VRLVideoSessionOutTest : public vrltest::VideoOutFixture {};

TEST_F(VRLVideoSessionOutTest, TierRuleAndFrameRateCaps) {
    struct Case {
        int s;
        bool over;
        int callMode;
        int repair;
        bool thumb;
        bool lowEnd;
        int bitrate;
        int rate;
    };
    const Case cases[] = {
        {12, false, 1, 0, false, false, 96, 1},   {12, false, 1, 0, true, false, 24, 1},
        {5, false, 1, 0, false, false, 24, 2},    {20, true, 1, 0, false, false, 26, 3},
        {20, false, 1, 0, false, false, 26, 6},   {30, true, 1, 0, false, false, 40, 5},
        {30, false, 1, 0, false, false, 40, 10},  {50, false, 1, 0, false, false, 50, 12},
        {50, true, 1, 0, false, false, 50, 7},    {80, false, 1, 0, false, false, 80, 15},
        {120, true, 1, 0, false, false, 120, 12}, {120, true, 2, 0, false, false, 120, 15},
        {200, true, 1, 0, false, false, 200, 15}, {300, false, 1, 45, false, false, 300, 10},
        {300, false, 1, 30, false, false, 300, 15}, {300, false, 1, 0, false, false, 300, 30},
        {300, false, 1, 0, true, false, 300, 15}, {300, false, 1, 0, false, true, 300, 15},
    };
    for (const Case& c : cases) {
        auto s = makeStream(c.thumb);
        s->suggestedBitrate = c.s;
        s->overPermit = c.over;
        s->callMode = c.callMode;
        s->repairRateJump = c.repair;
        s->lowEndDevice = [low = c.lowEnd] { return low; };
        s->processNewVideoCaptureData(vrltest::makeI420(64, 64), nullptr);
        EXPECT_EQ(s->suggestedBitrate.load(), c.bitrate) << "S " << c.s << " over " << c.over;
        EXPECT_EQ(s->getTargetFrameRateForTesting(), c.rate) << "S " << c.s << " over " << c.over << " repair " << c.repair
                                                   << " thumb " << c.thumb << " lowEnd " << c.lowEnd;
        s->handleEnterBackground();
    }
    vrltest::LogCapture log;
    stream->suggestedBitrate = 0;
    EXPECT_TRUE(offer()) << "still paced and encoded";
    EXPECT_TRUE(log.contains("incorrect suggestedBitrate 0 <= 0. uid:77"));
    EXPECT_EQ(stream->getTargetFrameRateForTesting(), 30);
}

TEST_F(VRLVideoSessionOutTest, PacingByCredit) {
    warmUp();
    // Images encoded of 30 fed at 30 a second: the tier's rate (12 of 30:
    // credit 0.4, 0.8, 1.2, then 0.6, 1.0).
    struct Case {
        int s;
        int encoded;
    } cases[] = {{80, 15}, {50, 12}};
    for (const Case& c : cases) {
        stream->suggestedBitrate = c.s;
        for (int i = 0; i < 5 && !offer(); ++i) {
        }
        int encoded = 0;
        for (int i = 0; i < 30; ++i) encoded += offer() ? 1 : 0;
        EXPECT_EQ(encoded, c.encoded) << "S " << c.s;
    }
    // Nobody watches: one image in 30. The engine writes the suggestion
    // before every image (the stream raises it to 96 kbit/s itself).
    int encoded = 0;
    for (int i = 0; i < 90; ++i) {
        stream->suggestedBitrate = 12;
        encoded += offer() ? 1 : 0;
    }
    EXPECT_EQ(encoded, 3);
}

// The load control lowers the feed rate the stream is told (15 -> 6) and
// gives it back (6 -> 15) while the suggestion stays at 101 kbit/s: from then
// on the stream encodes its tier's rate of the full feed, 15 a second, or 12
// while the session sends more than 0.3 of what it is permitted (as a sender
// without a viewer's layout does).
TEST_F(VRLVideoSessionOutTest, TheFeedRateBackFromALoadDipEncodesTheTiersRate) {
    warmUp();
    constexpr int kFull = 15;
    constexpr int kDip = 6;
    struct Case {
        bool overPermit;
        int encodedOf30;
    } cases[] = {{false, 30}, {true, 24}};
    for (const Case& c : cases) {
        stream->overPermit = c.overPermit;
        stream->suggestedBitrate = 101;
        for (const int rate : {kFull, kDip, kFull}) {
            stream->setFramerate(rate);
            for (int i = 0; i < kFull; ++i) offer();
        }
        int encoded = 0;
        for (int i = 0; i < 30; ++i) encoded += offer() ? 1 : 0;
        EXPECT_EQ(encoded, c.encodedOf30) << "overPermit " << c.overPermit;
    }
}

TEST_F(VRLVideoSessionOutTest, FramesCarryTheAudioSequenceAndCountUp) {
    audio->recordingSeq = 0x1234;
    stream->suggestedBitrate = 1000;
    for (int i = 0; i < 3; ++i) offer();
    ASSERT_TRUE(recorder->waitFor(3));
    const auto frames = recorder->frames();
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].audioSeq, 0x1234);
        if (i > 0) {
            EXPECT_EQ(static_cast<uint16_t>(frames[i].seq), static_cast<uint16_t>(frames[i - 1].seq + 1));
        }
    }
    EXPECT_TRUE(frames[0].iFrame);
}

TEST_F(VRLVideoSessionOutTest, BitrateMultiplierAndTenthRule) {
    stream->setBitrateMultiplierForTesting(1.3f);
    stream->suggestedBitrate = 200;
    offer();
    EXPECT_EQ(impl(0)->averageBitRate(), static_cast<uint32_t>(1.3f * 200 * 1000));
    stream->suggestedBitrate = 210;
    offer();
    EXPECT_EQ(impl(0)->averageBitRate(), static_cast<uint32_t>(1.3f * 200 * 1000)) << "within a tenth";
    stream->suggestedBitrate = 250;
    offer();
    EXPECT_EQ(impl(0)->averageBitRate(), static_cast<uint32_t>(1.3f * 250 * 1000));
}

TEST_F(VRLVideoSessionOutTest, MultiplierRisesOnSmallOutputAndRelaxes) {
    stream->suggestedBitrate = 100;
    offer();  // lastBitrate 100 kbit/s, encoder at 100000
    auto mx = stream->metrix();
    mx->out.value.store(10);
    mx->bitrate.value.store(30000);
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(stream->adjustBitrateMultifier());
    EXPECT_NEAR(stream->getBitrateMultiplierForTesting(), 1.4f, 0.01f);
    mx->bitrate.value.store(100000);
    const float expected[] = {1.2f, 1.1f, 1.05f, 1.025f, 1.0125f, 1.0f};
    for (float e : expected) {
        EXPECT_FALSE(stream->adjustBitrateMultifier());
        EXPECT_NEAR(stream->getBitrateMultiplierForTesting(), e, 0.001f);
    }
    // Far too much output on a high bitrate lowers it below 0.9 and keeps it.
    mx->bitrate.value.store(300000);
    stream->setBitrateMultiplierForTesting(0.85f);
    stream->suggestedBitrate = 250;  // 30 frames a second: not paced out
    ASSERT_TRUE(offer());
    mx->bitrate.value.store(static_cast<int>(1.5 * stream->getAverageBitrate()));
    EXPECT_TRUE(stream->adjustBitrateMultifier());
    EXPECT_NEAR(stream->getBitrateMultiplierForTesting(), 0.75f, 0.001f);
}

TEST_F(VRLVideoSessionOutTest, KeyFrameSpacing) {
    auto key = [&] {
        auto ctx = std::make_shared<VRLVideoFrameContext>();
        ctx->setFlag(VRLVideoFrameFlagIFrame);
        stream->encodeOutput(shared_const_buffer("x", 1), ctx, 0, 0);
    };
    key();
    vrl::KitClock::advanceMsForTesting(1000);
    key();
    vrl::KitClock::advanceMsForTesting(1000);
    key();
    vrl::KitClock::advanceMsForTesting(600);
    EXPECT_FALSE(stream->isAllowForceIFrame());
    stream->forceIFrame(9, VIDEO_CODEC_NONE);
    EXPECT_EQ(impl(0)->forcedIFrames(), 0);
    vrl::KitClock::advanceMsForTesting(500);
    EXPECT_TRUE(stream->isAllowForceIFrame());
    stream->forceIFrame(9, VIDEO_CODEC_NONE);
    EXPECT_EQ(impl(0)->forcedIFrames(), 1);
    // Under 500 ms after the newest key frame nothing is forced.
    key();
    vrl::KitClock::advanceMsForTesting(400);
    EXPECT_FALSE(stream->isAllowForceIFrame());
}

TEST_F(VRLVideoSessionOutTest, KeyFrameRequestForH264DowngradesOnlyInAutomaticMode) {
    FakeEncoderControl::instance().setCategory(VIDEO_CODEC_H265);
    auto fixed = makeStream(false);
    fixed->setVideoCodecCategory(VIDEO_CODEC_H265);
    fixed->forceIFrame(9, VIDEO_CODEC_H264);
    EXPECT_EQ(FakeEncoderControl::instance().createdCount(), 2u) << "no replacement for a fixed codec";
    fixed->handleEnterBackground();

    auto autoStream = makeStream(false);
    autoStream->setVideoCodecCategory(VIDEO_CODEC_AUTO);
    autoStream->processNewVideoCaptureData(vrltest::makeI420(64, 64), nullptr);
    vrltest::LogCapture log;
    autoStream->forceIFrame(9, VIDEO_CODEC_H264);
    EXPECT_TRUE(log.contains("try downgrade encoder 77 main for user 9 from"));
    autoStream->handleEnterBackground();
}

TEST_F(VRLVideoSessionOutTest, ResizeInPlaceBeforeAnythingWasEncoded) {
    EXPECT_TRUE(stream->startSwitchOutputSizeTo({0, 0}, {640, 360}, OX_PIX_FMT_YUV420P));
    EXPECT_EQ(FakeEncoderControl::instance().createdCount(), 1u);
    EXPECT_EQ(impl(0)->getOutputSize(), (OXVideoSize{640, 360}));
}

TEST_F(VRLVideoSessionOutTest, PrepareEncoderFollowsTheSizePolicy) {
    auto policy = createDefAdjuster(false);
    stream->sizeAdjuster = policy;
    stream->prepareEncoder(OX_PIX_FMT_YUV420P, {1280, 720});  // no last size
    EXPECT_EQ(impl(0)->getOutputSize(), (OXVideoSize{1280, 720}));
    policy->setLastSize({640, 360});
    stream->prepareEncoder(OX_PIX_FMT_YUV420P, {1280, 720});  // smaller last size wins
    EXPECT_EQ(impl(0)->getOutputSize(), (OXVideoSize{640, 360}));
    policy->setLastSize({1920, 1080});
    stream->prepareEncoder(OX_PIX_FMT_YUV420P, {1280, 720});  // larger: the policy follows
    EXPECT_EQ(impl(0)->getOutputSize(), (OXVideoSize{1280, 720}));
    EXPECT_EQ(policy->getLastSize(), (OXVideoSize{1280, 720}));
    // Replacement encoders key every five seconds of the expected rate.
    EXPECT_EQ(stream->calculateGopSizeWhenCreate(0), 150);
}

TEST_F(VRLVideoSessionOutTest, TickSetsAndClearsTheHalfSizeHint) {
    auto engine = std::make_shared<VRLVideoEngineLoad>();
    engine->m_gpuLoadHigh = true;
    auto policy = createDefAdjuster(false);
    policy->setVideoEngine(engine);
    policy->setLastSize({640, 360});
    stream->sizeAdjuster = policy;
    vrltest::LogCapture log;
    auto mx = stream->metrix();
    // One second: 10 offered, 10 to the encoder, 5 out, with the GPU busy.
    mx->camera.addValue(10);
    mx->encodeIn.addValue(10);
    mx->out.addValue(5);
    vrl::KitClock::advanceMsForTesting(1000);
    ASSERT_TRUE(waitUntil([&] { return stream->getHalfSizeHintForTesting(); }));
    EXPECT_TRUE(waitUntil([&] { return log.contains("set half size hint to encoder 77 main as encoder is too slow. gpuloadhigh:1"); }));
    // The next second runs well with the GPU idle on a small size: cleared.
    engine->m_gpuLoadHigh = false;
    mx->camera.addValue(10);
    mx->encodeIn.addValue(10);
    mx->out.addValue(10);
    // The metric arms its next tick only after the stream has handled this
    // one, so a single step of the clock can come before that tick exists;
    // the clock moves on until a tick has measured the second.
    bool cleared = false;
    for (int step = 0; step < 3 && !cleared; ++step) {
        vrl::KitClock::advanceMsForTesting(1000);
        cleared = waitUntil([&] { return !stream->getHalfSizeHintForTesting(); }, std::chrono::seconds(2));
    }
    ASSERT_TRUE(cleared);
    EXPECT_TRUE(waitUntil([&] { return log.contains("Set half size hint to false as encoder 77 main works well"); }));
    EXPECT_TRUE(log.contains("video from me 77 main camera: 10, encode in: 10, out: 5"));
}

TEST_F(VRLVideoSessionOutTest, ShrinkTiming) {
    // A small size must be wanted continuously for more than 3099 ms.
    EXPECT_FALSE(stream->startSwitchOutputSizeTo({1280, 720}, {480, 270}, OX_PIX_FMT_YUV420P));
    vrl::KitClock::advanceMsForTesting(3000);
    EXPECT_FALSE(stream->startSwitchOutputSizeTo({1280, 720}, {480, 270}, OX_PIX_FMT_YUV420P));
    vrl::KitClock::advanceMsForTesting(200);
    EXPECT_TRUE(stream->startSwitchOutputSizeTo({1280, 720}, {480, 270}, OX_PIX_FMT_YUV420P));
    ASSERT_TRUE(advanceUntil([&] { return !stream->currentSwitchingEncoderForTesting(); }));
    // No further switch until the replacement delivered its first frame.
    EXPECT_FALSE(stream->startSwitchOutputSizeTo({480, 270}, {1280, 720}, OX_PIX_FMT_YUV420P));
    stream->suggestedBitrate = 1000;
    offer();
    ASSERT_TRUE(waitUntil([&] { return stream->currentEncoder()->getDelegate() == stream; }));

    // Up to 720p is allowed at once and stamps the last upward switch.
    EXPECT_TRUE(stream->startSwitchOutputSizeTo({480, 270}, {1280, 720}, OX_PIX_FMT_YUV420P));
    ASSERT_TRUE(waitUntil([&] { return !stream->currentSwitchingEncoderForTesting(); }));
    offer();
    ASSERT_TRUE(waitUntil([&] { return stream->currentEncoder()->getDelegate() == stream; }));
    vrl::KitClock::advanceMsForTesting(1000);
    EXPECT_FALSE(stream->startSwitchOutputSizeTo({1280, 720}, {960, 540}, OX_PIX_FMT_YUV420P));
    vrl::KitClock::advanceMsForTesting(1000);
    EXPECT_TRUE(stream->startSwitchOutputSizeTo({1280, 720}, {960, 540}, OX_PIX_FMT_YUV420P));
}

TEST_F(VRLVideoSessionOutTest, SizePolicyDrivesSwitchesAndReportsNothingWithoutQuality) {
    stream->sizeAdjuster = createDefAdjuster(false);
    stream->suggestedBitrate = 1000;
    offer(1280, 720);  // first size: resized in place
    EXPECT_EQ(impl(0)->getOutputSize(), (OXVideoSize{1280, 720}));
    EXPECT_EQ(FakeEncoderControl::instance().createdCount(), 1u);
    vrl::KitClock::advanceMsForTesting(3000);
    stream->suggestedBitrate = 300;  // 640x360 tier
    offer(1280, 720);
    // The replacement is made for the tier's size: it is either still being
    // switched to or already the stream's encoder.
    EXPECT_EQ(FakeEncoderControl::instance().createdCount(), 2u);
    EXPECT_EQ(impl(1)->getOutputSize(), (OXVideoSize{640, 360}));
    EXPECT_TRUE(stream->isSwitchingOutputSizeTo({640, 360}) || stream->currentEncoder()->getOutputSize() == (OXVideoSize{640, 360}));
}

// During a hand-over the previous encoder's flush and the replacement deliver
// at once: every frame still gets a sequence of its own.
TEST_F(VRLVideoSessionOutTest, TwoEncodersDeliveringAtOnceNeverShareASequence) {
    struct SeqRecorder : VRLVideoSessionOutDelegate {
        void outputVideoData(shared_const_buffer, std::shared_ptr<VRLVideoFrameContext>, short seq, bool) override {
            std::lock_guard<std::mutex> lk(mutex);
            seqs.push_back(seq);
        }
        std::mutex mutex;
        std::vector<short> seqs;
    };
    auto seqs = std::make_shared<SeqRecorder>();
    stream->delegate = seqs;
    constexpr int kPerEncoder = 10000;
    auto deliver = [&] {
        for (int i = 0; i < kPerEncoder; ++i)
            stream->encodeOutput(shared_const_buffer(std::string("f")), std::make_shared<VRLVideoFrameContext>(), 0, 0);
    };
    std::thread previous(deliver), replacement(deliver);
    previous.join();
    replacement.join();
    std::lock_guard<std::mutex> lk(seqs->mutex);
    ASSERT_EQ(seqs->seqs.size(), 2u * kPerEncoder);
    EXPECT_EQ(std::set<short>(seqs->seqs.begin(), seqs->seqs.end()).size(), 2u * kPerEncoder);
}

}  // namespace

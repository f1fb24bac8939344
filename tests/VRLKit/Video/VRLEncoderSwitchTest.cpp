/*
 * Exercises replacing a stream's video encoder while frames are flowing. Offered frames pass
 * through the current encoder to the recorder; switchEncoder creates a replacement, and a
 * background thread polls until it is ready, hands over and drains the old one. Most cases set the
 * ready delay to -1 so that the replacement stays unready, then advance time to observe how the
 * thread is abandoned, cancelled or timed out. Such a case has to take the replacement away or
 * wait for the timeout, because the thread keeps polling until then.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/VRLKit/Video/VideoOutTestSupport.h"
#include "VRLSdwan/Utils/VRLThread.h"
#include "tests/support/LogCapture.h"

namespace {

using vrltest::advanceUntil;
using vrltest::FakeEncoderControl;
using vrltest::waitUntil;

class VRLEncoderSwitchTest : public vrltest::VideoOutFixture {};

TEST_F(VRLEncoderSwitchTest, FirstFrameOfTheReplacementOnceAndLateFramesOfThePreviousDropped) {
    stream->suggestedBitrate = 1000;
    for (int i = 0; i < 3; ++i) offer();
    // All three frames must be out before the hold is set, so that exactly the next two are the
    // ones stuck in the encoder.
    ASSERT_TRUE(recorder->waitFor(3));
    auto previous = stream->currentEncoder();

    // Frames the previous encoder still holds when the switch happens.
    impl(0)->setHold(true);
    for (int i = 0; i < 2; ++i) offer();
    // Set on the shared control, because the replacement's own object does not exist until
    // switchEncoder creates it.
    FakeEncoderControl::instance().setHold(true);  // the replacement starts held
    ASSERT_TRUE(stream->switchEncoder({640, 360}, {320, 180}, OX_PIX_FMT_YUV420P, VIDEO_CODEC_NONE));
    // Ready at once: the thread hands over and drains the previous encoder.
    ASSERT_TRUE(recorder->waitFor(5));
    // The thread must have ended before the current encoder is examined, or the check could run in
    // the middle of the handover.
    ASSERT_TRUE(waitUntil([] { return VRLVideoSessionOut::runningSwitchThreadsForTesting() == 0; }));
    EXPECT_EQ(stream->currentEncoder().get(), impl(1)->wrapper());
    EXPECT_NE(stream->currentEncoder(), previous);

    // New frames go to the replacement; a late frame of the previous one is
    // queued there too.
    offer();
    offer();
    // Goes straight to the old encoder and bypasses the stream, which by now sends its frames to
    // the replacement.
    previous->encode(vrltest::makeI420(64, 64), std::make_shared<VRLVideoFrameContext>(), 0, shared_const_buffer::EMPTY());
    impl(1)->setHold(false);  // first replacement frame: the cut
    // Five frames from the first encoder plus the two just released from the second.
    ASSERT_TRUE(recorder->waitFor(7));
    impl(0)->setHold(false);  // the late frame finds no delegate
    offer();
    ASSERT_TRUE(recorder->waitFor(8));
    // Waits until the old encoder has finished its late frame. Only then does its absence from the
    // recorder mean that it was dropped and not merely slow.
    ASSERT_TRUE(waitUntil([&] { return previous->pendingFrameCnt() == 0; }));

    const auto frames = recorder->frames();
    std::vector<std::string> order;
    for (const auto& f : frames) order.push_back(std::to_string(f.payload.encoderSerial) + "/" + std::to_string(f.payload.frameNumber));
    // Entries are encoder serial and frame number. 1/4 and 1/5 are the two held frames that the
    // drain delivered, and there is no 1/6 because the late frame was dropped.
    EXPECT_EQ(order, (std::vector<std::string>{"1/1", "1/2", "1/3", "1/4", "1/5", "2/1", "2/2", "2/3"}));
    EXPECT_TRUE(frames[5].iFrame) << "the replacement starts with a key frame";
    EXPECT_EQ(stream->currentEncoder()->getDelegate(), stream);
    EXPECT_EQ(previous->getDelegate(), nullptr);
}

TEST_F(VRLEncoderSwitchTest, SameSwitchIsNotStartedTwice) {
    // Keeps the replacement unready, so the first switch is still in progress when the second
    // request arrives.
    FakeEncoderControl::instance().setReadyDelayMs(-1);
    ASSERT_TRUE(stream->switchEncoder({640, 360}, {320, 180}, OX_PIX_FMT_YUV420P, VIDEO_CODEC_NONE));
    ASSERT_TRUE(stream->switchEncoder({640, 360}, {320, 180}, OX_PIX_FMT_YUV420P, VIDEO_CODEC_NONE));
    // The original encoder plus one replacement: the repeated request succeeds without creating
    // another.
    EXPECT_EQ(FakeEncoderControl::instance().createdCount(), 2u);
    EXPECT_TRUE(stream->isSwitchingOutputSizeTo({320, 180}));
    // The background takes the replacement away; the thread ends at its next poll.
    stream->handleEnterBackground();
    EXPECT_FALSE(stream->currentSwitchingEncoderForTesting());
    EXPECT_TRUE(advanceUntil([] { return VRLVideoSessionOut::runningSwitchThreadsForTesting() == 0; }));
}

TEST_F(VRLEncoderSwitchTest, AStreamLetGoWhileSwitchingEndsAndLeavesNoThread) {
    FakeEncoderControl::instance().setReadyDelayMs(-1);
    ASSERT_TRUE(stream->switchEncoder({640, 360}, {320, 180}, OX_PIX_FMT_YUV420P, VIDEO_CODEC_NONE));
    // The switch thread holds the stream: once the replacement is taken
    // away, the thread's own release may be the last one.
    std::weak_ptr<VRLVideoSessionOut> weak = stream;
    stream->handleEnterBackground();
    // Drops the fixture's own reference, so from here on only the switch thread can be keeping the
    // stream alive.
    stream.reset();
    EXPECT_TRUE(advanceUntil([&] { return weak.expired(); }));
    // The thread lets go of the stream before it counts itself out.
    EXPECT_TRUE(advanceUntil([] { return VRLVideoSessionOut::runningSwitchThreadsForTesting() == 0; }));
    EXPECT_EQ(VRLThread::reapForTesting(std::chrono::seconds(5)), 0u);
}

TEST_F(VRLEncoderSwitchTest, CodecSwitchNeedsAutomaticMode) {
    stream->setVideoCodecCategory(VIDEO_CODEC_H264);
    vrltest::LogCapture log;
    // Source and target sizes are equal, so the codec is the only thing this request would change.
    EXPECT_FALSE(stream->switchEncoder({640, 360}, {640, 360}, OX_PIX_FMT_YUV420P, VIDEO_CODEC_H265));
    EXPECT_TRUE(log.contains("Bad parameter: switch codec only allowed in AUTO_CODEC mode. But want to :265, current:264."));
    // Still only the original encoder, so the refusal came before any replacement was created.
    EXPECT_EQ(FakeEncoderControl::instance().createdCount(), 1u);
}

TEST_F(VRLEncoderSwitchTest, ANewerSwitchAbandonsTheOlder) {
    FakeEncoderControl::instance().setReadyDelayMs(-1);
    vrltest::LogCapture log;
    ASSERT_TRUE(stream->switchEncoder({640, 360}, {320, 180}, OX_PIX_FMT_YUV420P, VIDEO_CODEC_NONE));
    // Holding a reference keeps the abandoned replacement alive, so its delegate can be checked
    // after the stream has moved on.
    auto first = stream->currentSwitchingEncoderForTesting();
    ASSERT_TRUE(stream->switchEncoder({640, 360}, {1280, 720}, OX_PIX_FMT_YUV420P, VIDEO_CODEC_NONE));
    EXPECT_NE(stream->currentSwitchingEncoderForTesting(), first);
    EXPECT_EQ(first->getDelegate(), nullptr);
    // The older thread finds out at a later poll that the stream's pending replacement is no
    // longer its own, and logs this.
    ASSERT_TRUE(advanceUntil([&] { return log.contains("is not me:"); }));
    // The second switch is still waiting for its encoder; taking that away lets its thread end
    // too.
    stream->handleEnterBackground();
}

TEST_F(VRLEncoderSwitchTest, NeverReadyReplacementIsGivenUp) {
    FakeEncoderControl::instance().setReadyDelayMs(-1);
    vrltest::LogCapture log;
    ASSERT_TRUE(stream->switchEncoder({640, 360}, {320, 180}, OX_PIX_FMT_YUV420P, VIDEO_CODEC_NONE));
    auto created = stream->currentSwitchingEncoderForTesting();
    // Time has to advance through the whole waiting period. The 145 warnings checked below follow
    // from one every tenth poll from 59 to 1499: (1499 - 59) / 10 + 1.
    ASSERT_TRUE(advanceUntil([] { return VRLVideoSessionOut::runningSwitchThreadsForTesting() == 0; }, 1000,
                             std::chrono::seconds(60)));
    EXPECT_TRUE(log.contains("Too long waiting for created encoder. Maybe creat encoder failed. Force skip this encoder."));
    // Warnings at polls 59, 69, ..., 1499.
    EXPECT_EQ(log.count("too long for created encoder to be ready:"), 145u);
    EXPECT_FALSE(stream->currentSwitchingEncoderForTesting());
    EXPECT_EQ(created->getDelegate(), nullptr) << "the go-between lets go of the replacement";
    // Giving up leaves the stream on the encoder it had before.
    EXPECT_NE(stream->currentEncoder(), created);
}

TEST_F(VRLEncoderSwitchTest, NoFactoryIsLoggedAndTheSwitchIsGivenUp) {
    // Builds a separate stream without an encoder factory, since the fixture's stream already has
    // a working one.
    auto bare = VRLVideoSessionOut::init(nullptr);
    vrltest::LogCapture log;
    // The request is accepted even though nothing can be created. The failure shows only in the
    // log and when the thread later gives up.
    ASSERT_TRUE(bare->switchEncoder({640, 360}, {320, 180}, OX_PIX_FMT_YUV420P, VIDEO_CODEC_NONE));
    EXPECT_TRUE(log.contains("VideoEncoder factory is null. Encoder to be created may not ready"));
    ASSERT_TRUE(advanceUntil([] { return VRLVideoSessionOut::runningSwitchThreadsForTesting() == 0; }, 1000,
                             std::chrono::seconds(60)));
    EXPECT_FALSE(bare->currentSwitchingEncoderForTesting());
    bare->handleEnterBackground();
}

TEST_F(VRLEncoderSwitchTest, OnlyTheGoBetweenCanBeSwitchedOn) {
    vrltest::LogCapture log;
    // The stream is passed as its own delegate, which is not the temporary go-between used during
    // a switch, so the call is refused with a log line.
    swicth_on_delegate(stream, stream->currentEncoder());
    EXPECT_TRUE(log.contains("Only tmp delegate can be switched on!"));
}

}  // namespace

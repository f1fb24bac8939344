/*
 * Checks how the video encoder and decoder wrappers behave with and without an implementation
 * behind them. Encoder tests pass a factory to init, and the fake it builds records the calls it
 * gets in a journal held by one shared control object. The tests drive the wrapper, then compare
 * its own getters with that journal. The decoder is exercised only without a factory.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/VRLKit/Video/FakeVideoCodec.h"
#include "VRLKit/Video/VRLVideoDecoder.h"
#include "VRLKit/Video/VRLVideoEncoder.h"

namespace {

using vrltest::FakeEncoderControl;

class VRLVideoCodecWrapper : public ::testing::Test {
protected:
    // The control object outlives a single test, so it is cleared on both sides. The exact journal
    // counts and created()[0] below depend on starting empty.
    void SetUp() override { FakeEncoderControl::instance().resetForTest(); }
    void TearDown() override { FakeEncoderControl::instance().resetForTest(); }
};

TEST_F(VRLVideoCodecWrapper, WithoutImplementationEveryOperationHasItsDefault) {
    // Passing no factory and passing one that yields nothing must end in the same state, so both
    // run through the same checks.
    for (auto enc : {VRLVideoEncoder::init(), VRLVideoEncoder::init(&FakeEncoderControl::nullFactory)}) {
        EXPECT_FALSE(enc->hasImpl());
        enc->encode(nullptr, nullptr, 0, shared_const_buffer::EMPTY());
        EXPECT_EQ(enc->getVideoCodecCategory(), VIDEO_CODEC_NONE);
        // The two pending counters differ here: this one gives -1, while getPendingTasks gives 0.
        EXPECT_EQ(enc->pendingFrameCnt(), -1);
        EXPECT_EQ(enc->getOutputSize(), (OXVideoSize{0, 0}));
        EXPECT_FALSE(enc->setOutputSize({640, 360}));
        EXPECT_FALSE(enc->setMaxBitRate(1));
        EXPECT_FALSE(enc->setVideoCodecCategory(VIDEO_CODEC_H264));
        EXPECT_FALSE(enc->setVideoCodecMode(VIDEO_CODEC_MODE_SOFTWARE));
        EXPECT_FALSE(enc->setRateControlMethod(RATE_CONTROL_CBR));
        EXPECT_FALSE(enc->setVideoContentType(VIDEO_CONTENT_SCREEN));
        EXPECT_FALSE(enc->SetMaxDelayTasks(3));
        EXPECT_FALSE(enc->isReady());
        EXPECT_EQ(enc->getPendingTasks(), 0);
        EXPECT_EQ(enc->queryCodecSupport(VIDEO_CODEC_H264), VIDEO_CODEC_SUPPORT_NONE);
        EXPECT_EQ(enc->detailTimeCost(), "");
        EXPECT_TRUE(enc->getCodecCostTimeMetrix().unset);
        // The bit rate is kept by the wrapper itself, so it reads back even though nothing can
        // apply it. The frame rate below stays at 30 instead of taking 15.
        enc->setAverageBitRate(800000);
        EXPECT_EQ(enc->getAverageBitRate(), 800000u);
        enc->setExpectedFrameRate(15);
        EXPECT_EQ(enc->frameRate.load(), 30u) << "frame rate follows only with an implementation";
        EXPECT_TRUE(enc->isThumb.load());
        EXPECT_EQ(enc->getGopSize(), 30);
    }
    auto dec = VRLVideoDecoder::init();
    dec->decode(shared_const_buffer::EMPTY(), nullptr);
    EXPECT_TRUE(dec->isLastFrameDecoded());
    EXPECT_EQ(dec->lastAvgFrameTimeCost(), -1);
    EXPECT_EQ(dec->queryCodecSupport(VIDEO_CODEC_H265), VIDEO_CODEC_SUPPORT_NONE);
    EXPECT_EQ(dec->isHardwareAccelerated(), 0);
    EXPECT_FALSE(dec->setVideoCodecMode(VIDEO_CODEC_MODE_SOFTWARE));
    EXPECT_EQ(dec->detailTimeCost(), "");
    // These return nothing to check; the calls only have to complete without an implementation.
    dec->stop();
    dec->resume();
    dec->invalidate();
}

TEST_F(VRLVideoCodecWrapper, StoredSettingsReachTheImplementation) {
    auto enc = VRLVideoEncoder::init(&FakeEncoderControl::factory);
    ASSERT_TRUE(enc->hasImpl());
    // 30 is the initial size seen in the first test, so this call changes nothing and is not
    // forwarded. The first 60 is forwarded, the repeated 60 is not, which leaves exactly one
    // entry.
    enc->setGopSize(30);
    enc->setGopSize(60);
    enc->setGopSize(60);
    const auto journal = FakeEncoderControl::instance().journal();
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "1:setGopSize 60"), 1);
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "1:setGopSize 30"), 0);
    enc->setExpectedFrameRate(15);
    EXPECT_EQ(enc->frameRate.load(), 15u);
    enc->setAverageBitRate(500000);
    EXPECT_EQ(FakeEncoderControl::instance().created()[0]->averageBitRate(), 500000u);
}

TEST_F(VRLVideoCodecWrapper, DestroyPausesThenDestroys) {
    {
        // The inner block ends the encoder's life, so its teardown entries are in the journal
        // before it is read.
        auto enc = VRLVideoEncoder::init(&FakeEncoderControl::factory);
        enc->handleEnterForeground();
    }
    const auto journal = FakeEncoderControl::instance().journal();
    // Only the last two and first two entries are compared, so calls journalled between them are
    // free to change.
    const std::vector<std::string> tail(journal.end() - 2, journal.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"1:pause(true)", "1:destroy"}));
    const std::vector<std::string> head(journal.begin(), journal.begin() + 2);
    EXPECT_EQ(head, (std::vector<std::string>{"1:invalidEncodeConfig", "1:pause(false)"}));
}

}  // namespace

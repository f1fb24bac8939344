#include <gtest/gtest.h>

#include <random>

#include <boost/asio/io_context.hpp>

#include "tests/VRLSdwan/Queue/QueueTestSupport.h"
#include "VRLSdwan/Fec/VRLRaptorPacket.h"
#include "VRLSdwan/Queue/VRLVideoQueueIn.h"
#include "VRLSdwan/Queue/VRLVideoQueueOut.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "tests/support/FakeDeviceFacts.h"
#include "tests/support/LogCapture.h"

using namespace queuetest;

namespace {
const shared_const_buffer kCtx = bytes("vctx06");

class VideoInTest : public ::testing::Test {
protected:
    vrl::ScopedManualClock clock;
    vrltest::ScopedDeviceFacts machine{vrltest::FakeDeviceFacts::notLowEnd()};
    boost::asio::io_context io;
    std::shared_ptr<RecordingDelegate> d = std::make_shared<RecordingDelegate>();
    std::shared_ptr<VRLVideoQueueIn> q = std::make_shared<VRLVideoQueueIn>(nullptr, 42, d, io);
    VRLVideoQueueOut out;

    std::vector<shared_const_buffer> frame(short seq, bool key, size_t size = 900) {
        return out.raptorVideoData(pattern(size, seq), kCtx, seq, key);
    }
    void feed(const std::vector<shared_const_buffer>& packets, bool key, bool thumb = false) {
        for (const auto& p : packets) q->processVideoPayload(p, key, thumb);
    }
};
}  // namespace

TEST_F(VideoInTest, WaitsForAKeyFrameAndAsksAtMostEvery501Ms) {
    feed(frame(1, false), false);
    ASSERT_EQ(d->iframeAsks.size(), 1u) << "one per 501 ms, however many packets";
    EXPECT_FALSE(d->iframeAsks[0].second);
    vrl::KitClock::advanceMsForTesting(500);
    feed(frame(2, false), false);
    EXPECT_EQ(d->iframeAsks.size(), 1u);
    vrl::KitClock::advanceMsForTesting(1);
    feed(frame(3, false), false);
    EXPECT_EQ(d->iframeAsks.size(), 2u);
    EXPECT_TRUE(d->frames.empty());

    feed(frame(4, true), true);
    ASSERT_EQ(d->seqs(), std::vector<short>{4});
    EXPECT_EQ(d->frames[0].context, "vctx06");
    EXPECT_EQ(d->frames[0].payload, pattern(900, 4).toString());
    EXPECT_FALSE(q->waitingForIFrame());
}

TEST_F(VideoInTest, ReassemblesOutOfOrderAndDeliversInOrder) {
    feed(frame(10, true), true);
    auto f11 = frame(11, false), f12 = frame(12, false);
    std::reverse(f12.begin(), f12.end());
    feed(f12, false);
    EXPECT_EQ(d->seqs(), std::vector<short>{10}) << "12 waits for 11";
    feed({f11.back(), f11[0], f11[1], f11[2]}, false);
    EXPECT_EQ(d->seqs(), (std::vector<short>{10, 11, 12}));
    feed(f11, false);  // late copies of a delivered frame
    EXPECT_EQ(d->seqs().size(), 3u);
}

TEST_F(VideoInTest, StreamModesFilterPayloads) {
    q->setVideoRequestMode(VRLVideoQueueIn::kModeThumb);
    ASSERT_EQ(d->iframeAsks.size(), 1u);
    EXPECT_TRUE(d->iframeAsks[0].second) << "a changed mode asks for the thumbnail key frame at once";
    feed(frame(1, true), true, false);
    EXPECT_TRUE(d->frames.empty()) << "main refused in thumbnail mode";
    feed(frame(2, true), true, true);
    EXPECT_EQ(d->seqs(), std::vector<short>{2});
    q->setVideoRequestMode(VRLVideoQueueIn::kModeNone);
    feed(frame(3, false), false, true);
    EXPECT_EQ(d->seqs().size(), 1u);
}

TEST_F(VideoInTest, RefusedFrameRestartsFromAKeyFrame) {
    d->acceptVideo = false;
    const auto f1 = frame(1, true);
    feed({f1[0], f1[1], f1[2], f1[3]}, true);  // exactly its source symbols
    ASSERT_EQ(d->seqs(), std::vector<short>{1});
    EXPECT_TRUE(q->waitingForIFrame());
    EXPECT_EQ(d->iframeAsks.size(), 1u);
}

TEST_F(VideoInTest, StaleFrontClearsToTheNextKeyFrame) {
    feed(frame(1, true), true);
    auto f2 = frame(2, false);
    feed({f2[0]}, false);  // frame 2 stays incomplete
    vrl::KitClock::advanceMsForTesting(2001);
    feed(frame(3, true), true);
    EXPECT_EQ(d->seqs(), (std::vector<short>{1, 3})) << "stale 2 dropped, key frame 3 taken";
}

TEST_F(VideoInTest, LossyStreamIsRepairedThroughRetransmission) {
    std::mt19937 rng(1234);
    std::bernoulli_distribution lost(0.10);
    const int frames = 200;
    for (int s = 0; s < frames; ++s) {
        for (const auto& p : frame(static_cast<short>(s), s % 50 == 0, 700 + static_cast<size_t>(s) * 13 % 3000))
            if (!lost(rng)) q->processVideoPayload(p, s % 50 == 0, false);
        vrl::KitClock::advanceMsForTesting(33);
        // Close the loop: every request goes through the send queue, and its
        // answer crosses the same lossy link.
        std::vector<Nack> asks;
        {
            std::lock_guard<std::mutex> lk(d->mutex);
            asks.swap(d->nacks);
        }
        for (auto& a : asks) {
            bool key = false;
            for (const auto& p : out.processNack(a.nack, key, 42))
                if (!lost(rng)) q->processVideoPayload(p, key, false);
        }
    }
    const auto got = d->seqs();
    ASSERT_GT(got.size(), 190u);
    for (size_t i = 1; i < got.size(); ++i) EXPECT_GT(got[i], got[i - 1]) << "in order";
    for (const auto& f : d->frames)
        EXPECT_EQ(f.payload, pattern(700 + static_cast<size_t>(f.seq) * 13 % 3000, f.seq).toString());
}

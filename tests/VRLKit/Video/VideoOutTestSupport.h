/*
 * Runs a VRLVideoSessionOut against a fake encoder, a fake audio port and a clock that moves only
 * when told to. The fixture offers images to the stream, and what comes out reaches
 * RecordingOutDelegate, which stores it under a mutex and wakes a waiting test. Timeouts run on
 * real time, so a stuck stream fails a test although the manual clock stands still. Teardown has
 * to stop the stream and wait for its background work before the manual clock goes away.
 */
#pragma once
// Pieces shared by the outgoing-stream tests: a recording delegate, a fake
// audio port and a fixture with a manual clock and the fake encoder.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/VRLKit/Video/FakeVideoCodec.h"
#include "tests/VRLKit/Video/TestImages.h"
#include "VRLKit/Video/VRLVideoSessionOut.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLDispatch.h"

namespace vrltest {

struct SentFrame {
    FakeEncodedFrame payload;
    bool iFrame = false;
    short seq = 0;
    uint16_t audioSeq = 0;
};

class RecordingOutDelegate : public VRLVideoSessionOutDelegate {
public:
    // The payload is parsed on arrival, so tests compare decoded fields instead of bytes. A null
    // context is recorded as no I-frame with audio sequence 0.
    void outputVideoData(shared_const_buffer frame, std::shared_ptr<VRLVideoFrameContext> context, short seq,
                         bool) override {
        std::lock_guard<std::mutex> lk(mutex_);
        frames_.push_back(SentFrame{parseFakeFrame(frame), context && context->isIFrame(), seq,
                                    context ? context->audioSeq : uint16_t{0}});
        cv_.notify_all();
    }
    // Here n is the total since the recorder was made, not the number of new frames; to wait for
    // ten more, pass count() + 10 as warmUp does. Returns false on timeout.
    bool waitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lk(mutex_);
        return cv_.wait_for(lk, timeout, [&] { return frames_.size() >= n; });
    }
    std::vector<SentFrame> frames() const {
        std::lock_guard<std::mutex> lk(mutex_);
        return frames_;
    }
    size_t count() const {
        std::lock_guard<std::mutex> lk(mutex_);
        return frames_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<SentFrame> frames_;
};

// Answers the same sequence numbers and frame length for any uid. The values are atomics, so a
// test can change them while the stream reads them on another thread.
class FakeAudioPort : public VRLVideoAudioPort {
public:
    uint16_t getCurrentRecordingSeqid() override { return recordingSeq.load(); }
    uint16_t getCurrentPlayingSeqidOf(int64_t) override { return playingSeq.load(); }
    int getAudioFrameMsOf(int64_t) override { return frameMs.load(); }
    void setVideoDelayExtra(int extra, int64_t uid) override {
        std::lock_guard<std::mutex> lk(mutex_);
        // The pair holds the uid first, the reverse of the parameter order.
        delays_.emplace_back(uid, extra);
    }
    std::vector<std::pair<int64_t, int>> delays() const {
        std::lock_guard<std::mutex> lk(mutex_);
        return delays_;
    }

    std::atomic<uint16_t> recordingSeq{0};
    std::atomic<uint16_t> playingSeq{0};
    std::atomic<int> frameMs{20};

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<int64_t, int>> delays_;
};

// Waits for cond, moving the manual clock forward in steps while waiting.
template <typename Cond>
bool advanceUntil(Cond cond, int64_t stepMs = 20, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    // The deadline uses the steady clock because the loop itself moves the manual one. A condition
    // that already holds returns before the clock is touched.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Small steps let timers come due one after another, and the real sleep gives other
        // threads a chance to react between steps. The clock may end well past the moment at which
        // the condition became true.
        vrl::KitClock::advanceMsForTesting(stepMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Leaves the manual clock where it is, for results that need only thread time. A condition that
// depends on the kit's time passing would run into the timeout here; use advanceUntil for that.
template <typename Cond>
bool waitUntil(Cond cond, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class VideoOutFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { VRLDispatch::sharedInst().init(2); }

    void SetUp() override {
        FakeEncoderControl::instance().resetForTest();
        // Installed before the stream is made, so the stream sees manual time from its start. The
        // audio port and the recorder must also exist by then, because makeStream hands them over.
        clock_ = std::make_unique<vrl::ScopedManualClock>();
        audio = std::make_shared<FakeAudioPort>();
        recorder = std::make_shared<RecordingOutDelegate>();
        stream = makeStream(false);
    }

    void TearDown() override {
        // A test may have dropped the stream itself, hence the null check.
        if (stream) stream->handleEnterBackground();
        EXPECT_TRUE(advanceUntil([] { return VRLVideoSessionOut::runningSwitchThreadsForTesting() == 0; }));
        // A tick or an abandoned replacement may hold the last references for
        // a moment on a pool thread: wait until every encoder has ended.
        std::weak_ptr<VRLVideoSessionOut> weak = stream;
        // The weak pointer is taken first, as it is the only way to see when the last reference
        // held elsewhere is gone.
        stream.reset();
        EXPECT_TRUE(advanceUntil([&] { return weak.expired(); }));
        EXPECT_TRUE(advanceUntil([] { return FakeEncoderControl::instance().liveCount() == 0; }));
        // Only now, since the waits above advance the manual clock. The encoder control is reset
        // last, after its live count has reached 0.
        clock_.reset();
        FakeEncoderControl::instance().resetForTest();
    }

    // Streams made here share one recorder and one audio port, so a test with a second stream
    // finds the frames of both in one list.
    std::shared_ptr<VRLVideoSessionOut> makeStream(bool thumb) {
        auto s = VRLVideoSessionOut::init(&FakeEncoderControl::factory);
        s->delegate = recorder;
        s->isThumb = thumb;
        s->setUid(77);
        s->audioEngine = audio;
        // Fixed to false so that the outcome does not depend on the machine running the tests.
        s->lowEndDevice = [] { return false; };
        s->setFramerate(30);
        return s;
    }

    // at() throws when fewer than i + 1 encoders have been created, instead of reading past the
    // end.
    FakeVideoEncoderImpl* impl(size_t i) const { return FakeEncoderControl::instance().created().at(i); }

    // Offers one 640x360 image; true when it was given to the encoder.
    bool offer(int width = 640, int height = 360) {
        // An image that the pacing drops leaves this counter as it was, so a rise across the call
        // means that the image was taken.
        const int before = stream->metrix()->encodeIn.pending.load();
        stream->processNewVideoCaptureData(makeI420(width, height), std::make_shared<VRLVideoFrameContext>());
        return stream->metrix()->encodeIn.pending.load() > before;
    }

    // Lets the metric measure a second of full-rate encoding, so the pacing
    // runs on credit alone afterwards.
    void warmUp() {
        stream->suggestedBitrate = 1000;
        const size_t before = recorder->count();
        // The clock stands still during these offers, and all ten must come out as frames or the
        // wait below fails.
        for (int i = 0; i < 10; ++i) offer();
        ASSERT_TRUE(recorder->waitFor(before + 10));
        vrl::KitClock::advanceMsForTesting(1000);
        // Waits without moving the clock, so it ends exactly one second on. A failed ASSERT
        // returns from warmUp only; the calling test carries on.
        ASSERT_TRUE(waitUntil([&] { return stream->metrix()->encodeIn.lastValue() > 1; }));
    }

    std::unique_ptr<vrl::ScopedManualClock> clock_;
    std::shared_ptr<FakeAudioPort> audio;
    std::shared_ptr<RecordingOutDelegate> recorder;
    std::shared_ptr<VRLVideoSessionOut> stream;
};

}  // namespace vrltest

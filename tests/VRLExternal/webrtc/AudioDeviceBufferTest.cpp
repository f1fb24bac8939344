// The audio device buffer between a device's threads and the transport:
// forwarding, level sampling, sizes, registration and the 10 s statistics
// on kit time.

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "VRLExternal/webrtc/modules/audio_device/audio_device_buffer.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "tests/support/LogCapture.h"

namespace {

using webrtc::AudioDeviceBuffer;

// Keeps the arguments of the latest capture call and fills playout with a constant. The counters
// are atomic because the threaded test polls them while device threads raise them; the plain
// fields are checked in tests that call the buffer from a single thread.
struct FakeTransport : webrtc::AudioTransport {
    std::atomic<int> recorded{0};
    std::atomic<int> played{0};
    size_t lastFrames = 0, lastBytesPerFrame = 0, lastChannels = 0;
    uint32_t lastRate = 0, lastDelay = 0;
    bool lastKey = false;
    int16_t first = 0;
    int16_t fill = 7;
    // What the capture callback returns; -1 lets a test provoke the failure path.
    int32_t recordResult = 0;
    int32_t RecordedDataIsAvailable(const void* samples, size_t frames, size_t bytesPerFrame, size_t channels,
                                    uint32_t rate, uint32_t delay, int32_t, uint32_t, bool key,
                                    uint32_t&) override {
        lastFrames = frames;
        lastBytesPerFrame = bytesPerFrame;
        lastChannels = channels;
        lastRate = rate;
        lastDelay = delay;
        lastKey = key;
        // One sample is enough, since capture() fills the whole chunk with a single value.
        first = static_cast<const int16_t*>(samples)[0];
        ++recorded;
        return recordResult;
    }
    int32_t NeedMorePlayData(size_t frames, size_t, size_t channels, uint32_t, void* samples, size_t& out, int64_t*,
                             int64_t*) override {
        auto* p = static_cast<int16_t*>(samples);
        // The samples are interleaved, and the answer below counts samples over all channels: 480
        // stereo frames are reported as 960.
        for (size_t i = 0; i < frames * channels; ++i) p[i] = fill;
        out = frames * channels;
        ++played;
        return 0;
    }
    void PullRenderData(int, int, size_t, size_t, void*, int64_t*, int64_t*) override {}
};

// Sets up a buffer at 48 kHz with mono capture and stereo playout, and no transport: tests that
// need one register it themselves. The log capture is the first member, so it is in place before
// the buffer exists and outlives it.
class AudioDeviceBufferTest : public ::testing::Test {
protected:
    void SetUp() override {
        buffer_ = std::make_unique<AudioDeviceBuffer>(factory_.get());
        buffer_->SetRecordingSampleRate(48000);
        buffer_->SetPlayoutSampleRate(48000);
        buffer_->SetRecordingChannels(1);
        buffer_->SetPlayoutChannels(2);
    }
    // Plays the capture device: each round hands over 480 mono frames, 10 ms at 48 kHz, and then
    // delivers them. Setting comes first because delivery forwards the chunk that was stored last.
    void capture(int16_t value, int times = 1) {
        std::vector<int16_t> chunk(480, value);
        for (int i = 0; i < times; ++i) {
            buffer_->SetRecordedBuffer(chunk.data(), 480);
            buffer_->DeliverRecordedData();
        }
    }

    vrltest::LogCapture logs_;
    std::unique_ptr<webrtc::TaskQueueFactory> factory_ = webrtc::CreateDefaultTaskQueueFactory();
    std::unique_ptr<AudioDeviceBuffer> buffer_;
    FakeTransport transport_;
};

TEST_F(AudioDeviceBufferTest, CaptureIsForwardedWithRateChannelsDelayAndKey) {
    ASSERT_EQ(buffer_->RegisterAudioCallback(&transport_), 0);
    // The two delays reach the transport as one sum: 20 + 15 = 35.
    buffer_->SetVQEData(20, 15);
    buffer_->SetTypingStatus(true);
    capture(123);
    EXPECT_EQ(transport_.recorded, 1);
    EXPECT_EQ(transport_.lastFrames, 480u);
    EXPECT_EQ(transport_.lastBytesPerFrame, 2u);
    EXPECT_EQ(transport_.lastChannels, 1u);
    EXPECT_EQ(transport_.lastRate, 48000u);
    EXPECT_EQ(transport_.lastDelay, 35u);
    EXPECT_TRUE(transport_.lastKey);
    EXPECT_EQ(transport_.first, 123);
    // The size is logged when the recording buffer takes it on.
    EXPECT_EQ(logs_.count("Size of recording buffer: 480"), 1u);

    // A negative answer from the transport has to show up in the log.
    transport_.recordResult = -1;
    capture(1);
    EXPECT_TRUE(logs_.contains("RecordedDataIsAvailable() failed"));
}

TEST_F(AudioDeviceBufferTest, PlayoutSizesItsArrayOnceAndCopiesItOut) {
    ASSERT_EQ(buffer_->RegisterAudioCallback(&transport_), 0);
    // 480 frames of two channels take 960 samples.
    int16_t out[960] = {};
    for (int i = 0; i < 3; ++i) {
        // The result is in frames, although the transport answered with 960 samples.
        EXPECT_EQ(buffer_->RequestPlayoutData(480), 480);
        EXPECT_EQ(buffer_->GetPlayoutData(out), 480);
    }
    // The last sample carries the fill value, so the copy reached the end of the array.
    EXPECT_EQ(out[959], 7);
    // Three equal requests log one line, so the array was not sized again.
    EXPECT_EQ(logs_.count("Size of playout buffer: 960"), 1u);
}

TEST_F(AudioDeviceBufferTest, WithoutATransportChunksAreDroppedWithAWarning) {
    capture(5);
    EXPECT_EQ(buffer_->RequestPlayoutData(480), 0);
    // One warning comes from the capture side and one from the playout side.
    EXPECT_EQ(logs_.count("Invalid audio transport"), 2u);
    EXPECT_EQ(buffer_->CurrentStats().playCallbacks, 0u);  // no statistics without a transport
    // The chunk was counted as recorded even though nobody was there to receive it.
    EXPECT_EQ(buffer_->CurrentStats().recCallbacks, 1u);
}

TEST_F(AudioDeviceBufferTest, TransportCannotChangeWhileASideRuns) {
    FakeTransport other;
    ASSERT_EQ(buffer_->RegisterAudioCallback(&transport_), 0);
    buffer_->StartRecording();
    // The refusal must leave the first transport in place, which the delivery below shows by
    // reaching it and not the other one.
    EXPECT_EQ(buffer_->RegisterAudioCallback(&other), -1);
    EXPECT_TRUE(logs_.contains("Failed to set audio transport since media was active"));
    capture(1);
    EXPECT_EQ(transport_.recorded, 1);
    EXPECT_EQ(other.recorded, 0);
    buffer_->StopRecording();
    // With both sides stopped the same call succeeds.
    EXPECT_EQ(buffer_->RegisterAudioCallback(&other), 0);
}

TEST_F(AudioDeviceBufferTest, OnlyEveryFiftiethChunkIsMeasuredForTheLevel) {
    ASSERT_EQ(buffer_->RegisterAudioCallback(&transport_), 0);
    // With the 48 chunks that follow, 49 have passed unmeasured, so even this peak leaves the
    // level at 0.
    capture(30000, 1);  // loud, but the first of fifty
    capture(100, 48);
    EXPECT_EQ(buffer_->CurrentStats().maxRecLevel, 0);
    capture(-312, 1);  // the fiftieth
    // The level is an absolute value, so -312 counts as 312.
    EXPECT_EQ(buffer_->CurrentStats().maxRecLevel, 312);
    // Samples are counted for every chunk, measured or not: 50 * 480 = 24000.
    EXPECT_EQ(buffer_->CurrentStats().recSamples, 50u * 480);
}

TEST_F(AudioDeviceBufferTest, StartAndStopAreIdempotentAndLogTheirTimes) {
    // Kit time moves by the explicit advances below, which makes the logged durations exact.
    vrl::ScopedManualClock clock;
    // Stopping a side that never started must not log a time.
    buffer_->StopPlayout();
    EXPECT_FALSE(logs_.contains("total playout time: "));
    buffer_->StartPlayout();
    // The second start must neither fail nor disturb the running time, which is still 400 ms at
    // the stop.
    buffer_->StartPlayout();
    buffer_->StartRecording();
    vrl::KitClock::advanceMsForTesting(400);
    buffer_->StopPlayout();
    EXPECT_EQ(logs_.count("total playout time: 400"), 1u);

    // A short recording logs its time only; a long one first the only-zeros flag.
    buffer_->StopRecording();
    EXPECT_FALSE(logs_.contains("HISTOGRAM(WebRTC.Audio.RecordedOnlyZeros): "));
    EXPECT_EQ(logs_.count("total recording time: 400"), 1u);
    buffer_->StartRecording();
    // Just over ten seconds, which makes this a long recording. No chunk was delivered, so the
    // flag is logged as 1.
    vrl::KitClock::advanceMsForTesting(10001);
    buffer_->StopRecording();
    EXPECT_EQ(logs_.count("HISTOGRAM(WebRTC.Audio.RecordedOnlyZeros): 1"), 1u);
    // The statistics queue must still drain after both sides have started and stopped.
    EXPECT_TRUE(buffer_->WaitStatsQueueForTest(5000));
}

TEST_F(AudioDeviceBufferTest, StatisticsEveryTenSecondsOfKitTimeFromTheThirdPass) {
    vrl::ScopedManualClock clock;
    ASSERT_EQ(buffer_->RegisterAudioCallback(&transport_), 0);
    // Starting queues the first pass; the next one follows ten seconds of kit time later. Two
    // passes go by silently and the third logs.
    buffer_->StartRecording();
    ASSERT_TRUE(buffer_->WaitStatsQueueForTest(5000));  // first pass done

    // Second pass: it resets the maximum level that fifty chunks raise.
    capture(50, 50);
    // Without a level above zero the wait below would end at once and prove nothing about the
    // second pass.
    ASSERT_GT(buffer_->CurrentStats().maxRecLevel, 0);
    vrl::KitClock::advanceMsForTesting(10000);
    // The time limit uses the real clock, because kit time stands still while this loop waits.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (buffer_->CurrentStats().maxRecLevel != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(buffer_->CurrentStats().maxRecLevel, 0);
    // The pass schedules its successor from the kit time it started at; let it
    // finish before the clock moves again.
    ASSERT_TRUE(buffer_->WaitStatsQueueForTest(5000));
    // Two passes are through and neither has logged.
    EXPECT_FALSE(logs_.contains("[REC : "));

    // 1000 chunks of 480 make 480000 samples, which over 10 s is exactly 48000 a second and hence
    // a rate difference of 0%. The fifty chunks from before belong to the earlier interval and are
    // not in the count.
    capture(312, 1000);
    vrl::KitClock::advanceMsForTesting(10000);
    const std::string line =
        "[REC : 10000msec, 48kHz] callbacks: 1000, samples: 480000, rate: 48000, rate diff: 0%, level: 312";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!logs_.contains(line) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_TRUE(logs_.contains(line));
    EXPECT_FALSE(logs_.contains("[PLAY: "));  // nothing played: no playout line

    // Stopping ends the chain: no pass after another ten seconds.
    buffer_->StopRecording();
    ASSERT_TRUE(buffer_->WaitStatsQueueForTest(5000));
    // Drops the line found above, so that the check at the end sees later passes alone.
    logs_.clear();
    // Two full periods, so a pass left over from the chain would have come due.
    vrl::KitClock::advanceMsForTesting(20000);
    ASSERT_TRUE(buffer_->WaitStatsQueueForTest(5000));
    EXPECT_FALSE(logs_.contains("[REC : "));
}

TEST_F(AudioDeviceBufferTest, LoggingRunsWhileEitherSideRuns) {
    // Manual time again, so that passes come due at the advances below and not in between.
    vrl::ScopedManualClock clock;
    ASSERT_EQ(buffer_->RegisterAudioCallback(&transport_), 0);
    buffer_->StartPlayout();
    buffer_->StartRecording();  // does not start the chain again
    ASSERT_TRUE(buffer_->WaitStatsQueueForTest(5000));
    // Stopping one side must not end the chain that the other still needs.
    buffer_->StopPlayout();  // recording still runs: the chain goes on
    ASSERT_TRUE(buffer_->WaitStatsQueueForTest(5000));
    // Second pass: seen by the maximum level it resets.
    capture(100, 100);
    // The hundred chunks before this include two measured ones, so the level is above zero until
    // the pass resets it.
    vrl::KitClock::advanceMsForTesting(10000);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (buffer_->CurrentStats().maxRecLevel != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(buffer_->CurrentStats().maxRecLevel, 0);
    // The pass resets the level before it arms the next one: wait until it has.
    ASSERT_TRUE(buffer_->WaitStatsQueueForTest(5000));
    // Third pass: the first that logs.
    capture(100, 100);
    vrl::KitClock::advanceMsForTesting(10000);
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The count is 100 and not 200, since the first hundred chunks fell in the interval before.
    while (!logs_.contains("[REC : 10000msec, 48kHz] callbacks: 100,") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_TRUE(logs_.contains("[REC : 10000msec, 48kHz] callbacks: 100,"));
    buffer_->StopRecording();
}

// Runs both device threads against rate changes, statistics reads and restarts of playout. The
// checks at the end ask for progress only; the point is that the calls overlap without a crash or
// a deadlock.
TEST_F(AudioDeviceBufferTest, CaptureAndPlayoutThreadsAgainstTheControlThread) {
    ASSERT_EQ(buffer_->RegisterAudioCallback(&transport_), 0);
    buffer_->StartRecording();
    buffer_->StartPlayout();
    std::atomic<bool> stop{false};
    std::thread captureThread([&] {
        std::vector<int16_t> chunk(480, 9);
        while (!stop) {
            buffer_->SetRecordedBuffer(chunk.data(), 480);
            // Delay and key state are set from the capture thread too, between storing a chunk and
            // delivering it.
            buffer_->SetVQEData(10, 10);
            buffer_->SetTypingStatus(false);
            buffer_->DeliverRecordedData();
        }
    });
    std::thread playThread([&] {
        // Large enough for 480 frames of the two playout channels set in SetUp().
        int16_t out[960];
        while (!stop) {
            buffer_->RequestPlayoutData(480);
            buffer_->GetPlayoutData(out);
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // At least 200 rounds, and on until both threads have moved 100 blocks, so a slow start of a
    // thread cannot end the overlap early. Ten seconds bound the whole loop.
    for (int i = 0; (i < 200 || transport_.recorded < 100 || transport_.played < 100) &&
                    std::chrono::steady_clock::now() < deadline;
         ++i) {
        // Changes the rate under the running capture thread, every round to the other value.
        buffer_->SetRecordingSampleRate(i % 2 ? 48000 : 44100);
        (void)buffer_->CurrentStats();
        // Rounds 0, 50, 100 and so on restart playout while its thread keeps asking for data.
        if (i % 50 == 0) {
            buffer_->StopPlayout();
            buffer_->StartPlayout();
        }
    }
    // The threads use locals of this test by reference, so both are joined before the sides are
    // stopped and the counters read.
    stop = true;
    captureThread.join();
    playThread.join();
    buffer_->StopPlayout();
    buffer_->StopRecording();
    EXPECT_GT(transport_.recorded, 0);
    EXPECT_GT(transport_.played, 0);
}

}  // namespace

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "VRLKit/Audio/VRLJitterBuffer.h"
#include "VRLKit/CallQuality/VRLCallQuality.h"
#include "VRLSdwan/Utils/VRLDispatch.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLRandom.h"
#include "tests/support/LogCapture.h"

namespace {

constexpr size_t kVoiceBytes = 60;
constexpr size_t kSilenceBytes = 3;

std::shared_ptr<VRLBufferFrame> frame(int seq, size_t bytes = kVoiceBytes) {
    auto f = std::make_shared<VRLBufferFrame>();
    f->seqid = static_cast<int16_t>(seq);
    f->payload = shared_const_buffer(std::string(bytes, '\x55'));
    f->context = std::make_shared<VRLAudioFrameContext>();
    return f;
}

void put(VRLJitterBuffer& jb, std::initializer_list<int> seqs) {
    for (int s : seqs) jb.putFrame(frame(s));
}

int seqOf(const std::shared_ptr<VRLBufferFrame>& f) { return f ? f->seqid : 999999; }
constexpr int kNothing = 999999;

// Time stands still unless a test moves it.
class JitterBufferTest : public testing::Test {
protected:
    void SetUp() override { vrl::Random::seed(99); }
    vrl::ScopedManualClock clock;
};

TEST_F(JitterBufferTest, StartsPlayingWhenHalfTheTargetIsQueued) {
    VRLJitterBuffer jb;
    EXPECT_EQ(jb.bufferLength(), 6);
    put(jb, {11, 10});
    EXPECT_TRUE(jb.isWaiting());
    EXPECT_EQ(seqOf(jb.getFrame()), kNothing);
    put(jb, {12});
    EXPECT_EQ(jb.getState(), VRLJitterBuffer::Playing);
    EXPECT_EQ(seqOf(jb.getFrame()), 10);
    EXPECT_EQ(seqOf(jb.getFrame()), 11);
    EXPECT_EQ(seqOf(jb.getFrame()), 12);
}

TEST_F(JitterBufferTest, OneMissingFrameIsRestoredFromTheNextOnesFec) {
    VRLJitterBuffer jb;
    put(jb, {1, 2, 4});
    EXPECT_EQ(seqOf(jb.getFrame()), 1);
    EXPECT_EQ(seqOf(jb.getFrame()), 2);
    auto f = jb.getFrame();
    ASSERT_EQ(seqOf(f), 4);
    EXPECT_TRUE(f->fecFirst);
    EXPECT_EQ(jb.seqCode(3), VRLJitterBuffer::kSeqFec);
    EXPECT_EQ(jb.seqCode(4), VRLJitterBuffer::kSeqPlayed);
}

TEST_F(JitterBufferTest, ShortGapRepeatsTwiceThenConceals) {
    VRLJitterBuffer jb;
    put(jb, {1, 6, 7});
    auto first = jb.getFrame();
    ASSERT_EQ(seqOf(first), 1);
    EXPECT_EQ(jb.getFrame(), first);
    EXPECT_EQ(jb.getFrame(), first);
    EXPECT_EQ(jb.seqCode(2), VRLJitterBuffer::kSeqRepeated);
    EXPECT_EQ(jb.seqCode(3), VRLJitterBuffer::kSeqRepeated);
    EXPECT_EQ(seqOf(jb.getFrame()), kNothing);
    EXPECT_EQ(jb.seqCode(4), VRLJitterBuffer::kSeqConcealed);
    EXPECT_EQ(jb.lastSeq(), 4);
    auto six = jb.getFrame();
    ASSERT_EQ(seqOf(six), 6);
    EXPECT_TRUE(six->fecFirst);
    EXPECT_EQ(jb.seqCode(5), VRLJitterBuffer::kSeqFec);
}

TEST_F(JitterBufferTest, LongGapIsJumpedOver) {
    VRLJitterBuffer jb;
    put(jb, {1, 2, 3});
    for (int s : {1, 2, 3}) ASSERT_EQ(seqOf(jb.getFrame()), s);
    put(jb, {30});
    EXPECT_EQ(seqOf(jb.getFrame()), 30);
    for (int s = 4; s < 30; ++s) EXPECT_EQ(jb.seqCode(static_cast<int16_t>(s)), VRLJitterBuffer::kSeqNone) << s;
}

TEST_F(JitterBufferTest, EmptyQueueRepeatsThenWaitsWithALongerTarget) {
    VRLJitterBuffer jb;
    put(jb, {1, 2, 3});
    for (int s : {1, 2, 3}) ASSERT_EQ(seqOf(jb.getFrame()), s);
    EXPECT_EQ(seqOf(jb.getFrame()), 3);
    EXPECT_EQ(jb.seqCode(3), VRLJitterBuffer::kSeqEmptyRepeat);
    EXPECT_EQ(seqOf(jb.getFrame()), 3);
    EXPECT_EQ(seqOf(jb.getFrame()), kNothing);  // third empty request: the threshold
    EXPECT_EQ(jb.seqCode(3), VRLJitterBuffer::kSeqEmptyNothing);
    // Each empty request put one 20 ms frame (repeated or concealed) in
    // front of whatever arrives next.
    EXPECT_EQ(jb.getAddedDelayMs(), 3 * 20);
    EXPECT_EQ(seqOf(jb.getFrame()), kNothing);  // waiting: one more frame of silence
    EXPECT_EQ(jb.getAddedDelayMs(), 4 * 20);
    EXPECT_EQ(jb.bufferLength(), 7);
    EXPECT_TRUE(jb.isWaiting());

    // Running dry again before the timer grows the target by two.
    put(jb, {4, 5, 6});
    for (int s : {4, 5, 6}) ASSERT_EQ(seqOf(jb.getFrame()), s);
    for (int i = 0; i < 3; ++i) jb.getFrame();
    EXPECT_EQ(jb.bufferLength(), 9);
}

TEST_F(JitterBufferTest, LongQueueAcceleratesAndSkipsSilence) {
    VRLJitterBuffer jb;
    for (int s = 2; s < 42; ++s) jb.putFrame(frame(s, kSilenceBytes));
    ASSERT_EQ(jb.queuedFramesForTesting(), 40);
    auto f = jb.getFrame();  // 40 queued, target 6: level min(40 / 20, 6) = 2
    ASSERT_EQ(seqOf(f), 2);
    EXPECT_TRUE(jb.isAccelerating());
    EXPECT_TRUE(f->skip);
    EXPECT_EQ(jb.seqCode(2), VRLJitterBuffer::kSeqDropped);
    // The skip brings the playout 20 ms nearer, but of a delay the buffer
    // never added (the queue was this deep before the first request).
    EXPECT_EQ(jb.getAddedDelayMs(), 0);

    // A voiced frame at the same level keeps its audio and gets the level.
    VRLJitterBuffer voiced;
    for (int s = 2; s < 42; ++s) voiced.putFrame(frame(s));
    auto v = voiced.getFrame();
    EXPECT_FALSE(v->skip);
    EXPECT_EQ(v->fastPlayLevel, 2);
    EXPECT_EQ(voiced.seqCode(2), VRLJitterBuffer::kSeqFastPlayBase + 2);
}

// A playout that falls behind (a starved device) queues seconds of frames;
// acceleration then skips more silence than the buffer's repeats ever put
// in front, and the figure went negative (-940 ms in a call whose playout
// was seconds late).
TEST_F(JitterBufferTest, AccelerationTakesBackOnlyTheDelayTheBufferAdded) {
    VRLJitterBuffer jb;
    put(jb, {1, 2, 3});
    for (int s : {1, 2, 3}) ASSERT_EQ(seqOf(jb.getFrame()), s);
    for (int i = 0; i < 3; ++i) jb.getFrame();  // two repeats and one empty answer
    ASSERT_EQ(jb.getAddedDelayMs(), 3 * 20);
    ASSERT_TRUE(jb.isWaiting());

    for (int s = 4; s < 64; ++s) jb.putFrame(frame(s, kSilenceBytes));
    int dropped = 0;
    int least = jb.getAddedDelayMs();
    while (jb.queuedFramesForTesting() > 0) {
        auto f = jb.getFrame();
        if (f && f->skip) ++dropped;
        least = std::min(least, jb.getAddedDelayMs());
    }
    std::printf("JITTER-ADDED dropped=%d least_added_ms=%d\n", dropped, least);
    ASSERT_GT(dropped, 3);  // more skipped than the three frames added
    EXPECT_EQ(least, 0);
    EXPECT_EQ(jb.getAddedDelayMs(), 0);
}

// A gap that is already bridged by queued frames when the playout reaches
// it is lost audio, not a stall: while accelerating the buffer jumps it, a
// short one too, and answers every request with a frame (nothing concealed,
// no waiting), so only the loss figures show it.
TEST_F(JitterBufferTest, GapInsideADeepQueueIsSkippedWithoutConcealment) {
    VRLJitterBuffer jb;
    std::vector<int> queued;
    for (int s = 1; s <= 20; ++s) queued.push_back(s);
    for (int s = 24; s <= 40; ++s) queued.push_back(s);  // 21-23 lost
    for (int s = 56; s <= 70; ++s) queued.push_back(s);  // 41-55 lost: a 300 ms outage
    for (int s : queued) jb.putFrame(frame(s));
    std::vector<int> played;
    while (jb.queuedFramesForTesting() > 0) {
        auto f = jb.getFrame();
        ASSERT_TRUE(f) << "request " << played.size();
        played.push_back(f->seqid);
    }
    EXPECT_EQ(played, queued);
    for (int s : {21, 22, 23, 41, 48, 55}) EXPECT_EQ(jb.seqCode(static_cast<int16_t>(s)), VRLJitterBuffer::kSeqNone) << s;
}

TEST_F(JitterBufferTest, SilenceDropRuleFollowsTheLevel) {
    struct Case {
        int queued;
        int seq;
        bool dropped;
    };
    // Level = queued / 20 with target 6; level 0 drops every 15th, level 1
    // every 5th, level 2 the even ones, above 2 all.
    const std::vector<Case> cases = {
        {13, 30, true},  {13, 31, false}, {20, 35, true},  {20, 36, false},
        {40, 38, true},  {40, 39, false}, {60, 39, true},  {140, 39, true},
    };
    for (const auto& c : cases) {
        VRLJitterBuffer jb;
        for (int i = 0; i < c.queued; ++i) jb.putFrame(frame(c.seq + i, kSilenceBytes));
        auto f = jb.getFrame();
        ASSERT_EQ(seqOf(f), c.seq);
        EXPECT_EQ(f->skip, c.dropped) << c.queued << " queued, seq " << c.seq;
    }
}

TEST_F(JitterBufferTest, OrderSurvivesTheWrapAndNegativeNumbers) {
    VRLJitterBuffer jb;
    std::vector<int> seqs;
    for (int s = 32760; s < 32760 + 20; ++s) seqs.push_back(static_cast<int16_t>(s));
    // Arrival shuffled within small windows.
    std::vector<int> arrival = seqs;
    std::mt19937 rng(5);
    for (size_t i = 0; i + 3 < arrival.size(); i += 3) std::shuffle(arrival.begin() + i, arrival.begin() + i + 3, rng);
    for (int s : arrival) jb.putFrame(frame(s));
    std::vector<int> out;
    for (size_t i = 0; i < seqs.size(); ++i) out.push_back(seqOf(jb.getFrame()));
    EXPECT_EQ(out, seqs);
    // Twenty queued frames make it catch up: handed out at fast-play level 0.
    EXPECT_EQ(jb.seqCode(32767), VRLJitterBuffer::kSeqFastPlayBase);
    EXPECT_EQ(jb.seqCode(-32768), VRLJitterBuffer::kSeqFastPlayBase);

    // Late frames with negative numbers mark their own entries.
    jb.putFrame(frame(-32760));
    EXPECT_EQ(jb.seqCode(-32760), VRLJitterBuffer::kSeqPlayed);
    put(jb, {-32740});
    EXPECT_EQ(seqOf(jb.getFrame()), -32740);  // gap of 11: jumped
    jb.putFrame(frame(-32745));
    EXPECT_EQ(jb.seqCode(-32745), -6);
    EXPECT_EQ(jb.queuedFramesForTesting(), 0);
}

TEST_F(JitterBufferTest, SequenceZeroIsAnOrdinaryNumber) {
    VRLJitterBuffer jb;
    put(jb, {-2, -1, 0});
    for (int s : {-2, -1, 0}) ASSERT_EQ(seqOf(jb.getFrame()), s);
    EXPECT_EQ(jb.lastSeq(), 0);
    // A late duplicate of -1 is recognised as late even though the last
    // number handed out is 0; it must not block the frames after it.
    jb.putFrame(frame(-1));
    put(jb, {1, 2});
    EXPECT_EQ(seqOf(jb.getFrame()), 1);
    EXPECT_EQ(seqOf(jb.getFrame()), 2);
}

TEST_F(JitterBufferTest, OverfullQueueLosesItsOldestTwenty) {
    VRLJitterBuffer jb;
    for (int s = 100; s < 301; ++s) jb.putFrame(frame(s));
    EXPECT_EQ(jb.queuedFramesForTesting(), 181);
    EXPECT_EQ(seqOf(jb.getFrame()), 120);
}

TEST_F(JitterBufferTest, DuplicatesAreDropped) {
    VRLJitterBuffer jb;
    put(jb, {5, 5, 6, 6});
    EXPECT_EQ(jb.queuedFramesForTesting(), 2);
}

TEST_F(JitterBufferTest, TimerShrinksTheTargetAndAccelerates) {
    VRLJitterBuffer jb;
    put(jb, {1, 2, 3, 4, 5, 6, 7});
    for (int s = 1; s <= 3; ++s) ASSERT_EQ(seqOf(jb.getFrame()), s);  // runs of 6, 5, 4 at the head
    vrl::KitClock::advanceMsForTesting(4999);
    put(jb, {8});
    EXPECT_EQ(jb.bufferLength(), 6);
    vrl::KitClock::advanceMsForTesting(1);
    put(jb, {9});
    EXPECT_EQ(jb.bufferLength(), 5);
    EXPECT_TRUE(jb.isAccelerating());

    // No request since the last tick: nothing to judge, the target stays.
    vrl::KitClock::advanceMsForTesting(5000);
    put(jb, {10});
    EXPECT_EQ(jb.bufferLength(), 5);
}

// Target changes are logged for about one change in three.
TEST_F(JitterBufferTest, TargetChangesAreLoggedWithSampling) {
    vrltest::LogCapture log;
    VRLJitterBuffer jb;
    jb.setUid(5);
    int seq = 1;
    constexpr int kRounds = 12;
    for (int round = 0; round < kRounds; ++round) {
        while (jb.isWaiting()) jb.putFrame(frame(seq++));
        while (!jb.isWaiting()) jb.getFrame();  // runs dry: the target grows
    }
    const std::regex line(R"(increase bufferlength of 5 for empty buffer-->: \d+\. extraVideo:0 \(1/3\))");
    size_t increases = 0;
    for (const auto& r : log.records()) {
        if (r.text.find("increase bufferlength") == std::string::npos) continue;
        EXPECT_TRUE(std::regex_search(r.text, line)) << r.text;
        ++increases;
    }
    EXPECT_GE(increases, 1u);
    EXPECT_LT(increases, static_cast<size_t>(kRounds));
}

TEST_F(JitterBufferTest, PresetsAndVideoExtra) {
    vrltest::LogCapture log;
    VRLJitterBuffer jb;
    jb.setExtraForVideoDelay(-1);
    EXPECT_TRUE(log.contains("incorrect jitter buffer extra:-1 for video delay"));
    jb.setExtraForVideoDelay(25);
    EXPECT_TRUE(log.contains("too large jitter buffer extra:25 for video delay, max = 20"));
    EXPECT_EQ(jb.videoExtra(), 20);
    jb.setExtraForVideoDelay(3);
    EXPECT_EQ(jb.videoExtra(), 20);

    // Mode 2 ticks every 3 s; each tick takes one off the video extra.
    jb.setAudioPreferredMode(VRLCallAudioPreferredMode2);
    vrl::KitClock::advanceMsForTesting(3000);
    put(jb, {1});
    EXPECT_EQ(jb.videoExtra(), 19);
    vrl::KitClock::advanceMsForTesting(2999);
    put(jb, {2});
    EXPECT_EQ(jb.videoExtra(), 19);

    // Running dry caps the target at maxLength + videoExtra (20 + 19 in mode 2).
    jb.setAudioPreferredMode(static_cast<VRLCallAudioPreferredMode>(7));  // ignored
    put(jb, {3});
    for (int round = 0; round < 12; ++round) {
        for (int i = 0; i < 8; ++i) jb.getFrame();
        const int base = 10 + round * 40;
        for (int s = base; s < base + 30; ++s) jb.putFrame(frame(s));
        for (int i = 0; i < 30; ++i) jb.getFrame();
    }
    EXPECT_LE(jb.bufferLength(), 39);
}

TEST_F(JitterBufferTest, LossRateIsMeasuredEveryHundredRequests) {
    VRLJitterBuffer jb;
    // Every tenth number never arrives; the next frame restores it by FEC,
    // which still counts as a loss. One frame in, one request out, with a
    // short lead so the buffer neither runs dry nor accelerates.
    auto arrive = [&](int s) {
        if (s % 10 != 0) jb.putFrame(frame(s));
    };
    for (int s = 1001; s <= 1012; ++s) arrive(s);
    for (int i = 0; i < 100; ++i) {
        arrive(1013 + i);
        ASSERT_NE(jb.getFrame(), nullptr);
        if (i < 99) {
            ASSERT_EQ(jb.getLossRate(), 0);
        }
    }
    // Ten codes of 10 among the last 100 numbers: (10 + 4 * 0) / 5 = 2.
    EXPECT_EQ(jb.getLossRate(), 2);
    EXPECT_EQ(jb.seqCode(1100), VRLJitterBuffer::kSeqFec);
}

// A scripted trace and the exact text the destructor writes.
TEST(JitterBufferLog, DestructorWritesTheEventLog) {
    vrltest::LogCapture log;
    testing::internal::CaptureStdout();
    {
        VRLJitterBuffer jb;
        jb.setUid(77);
        put(jb, {1, 2, 3});
        for (int s : {1, 2, 3}) ASSERT_EQ(seqOf(jb.getFrame()), s);
        put(jb, {5});
        ASSERT_EQ(seqOf(jb.getFrame()), 5);  // 4 restored by FEC
        put(jb, {4});                        // ... and arrived anyway
        put(jb, {9});
        ASSERT_EQ(seqOf(jb.getFrame()), 5);  // 6 repeated
        ASSERT_EQ(seqOf(jb.getFrame()), 5);  // 7 repeated
        ASSERT_EQ(seqOf(jb.getFrame()), 9);  // 8 restored by FEC
        put(jb, {6});                        // the repeated 6 arrives
        put(jb, {2});                        // a duplicate of a played frame: unchanged
        put(jb, {20});
        ASSERT_EQ(seqOf(jb.getFrame()), 20);  // 10..19 jumped over
        put(jb, {15});                        // arrives 6 behind its turn
        EXPECT_EQ(jb.eventLogTextForTesting(), "111F1Rrf100000O0000");
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("AudioLog of 77 (1-20):\n111F1Rrf100000O0000"), std::string::npos) << out;
    EXPECT_TRUE(log.contains("AudioLog of 77 (1-20):\n111F1Rrf100000O0000"));
}

TEST(JitterBufferLog, WaitsAndLongWaits) {
    struct Case {
        int firstWaits;
        int secondWaits;
        std::string text;
    };
    const std::vector<Case> cases = {
        {6, 3, "111w_1111w"},      // codes 105 and 102
        {28, 13, "111w_____1111w__"},  // 127 (capped) and 112
        {21, 22, "11u111u"},        // 120 and 121 within 20 numbers: two long waits
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        {
            VRLJitterBuffer jb;
            put(jb, {1, 2, 3});
            for (int s : {1, 2, 3}) ASSERT_EQ(seqOf(jb.getFrame()), s);
            for (int i = 0; i < 3; ++i) jb.getFrame();  // runs dry: waits with target 7
            for (int i = 0; i < c.firstWaits; ++i) jb.getFrame();
            put(jb, {4, 5, 6, 7});
            for (int s : {4, 5, 6, 7}) ASSERT_EQ(seqOf(jb.getFrame()), s);
            for (int i = 0; i < 3; ++i) jb.getFrame();  // dry again: target 9
            for (int i = 0; i < c.secondWaits; ++i) jb.getFrame();
            put(jb, {8, 9, 10, 11, 12});
            ASSERT_EQ(seqOf(jb.getFrame()), 8);
            EXPECT_EQ(jb.eventLogTextForTesting(), c.text) << c.firstWaits << "/" << c.secondWaits;
        }
        testing::internal::GetCapturedStdout();
    }
}

// Random arrival, loss, duplication and reorder over the whole number range,
// including jumps of half the range: every request stays inside the tables
// (checked by ASan), the queue stays bounded, and what is handed out moves
// forward.
TEST_F(JitterBufferTest, RandomTracesStayInBounds) {
    std::mt19937 rng(2026);
    for (int trace = 0; trace < 8; ++trace) {
        VRLJitterBuffer jb;
        int next = static_cast<int16_t>(rng());
        int16_t lastOut = 0;
        bool haveOut = false;
        for (int step = 0; step < 5000; ++step) {
            const int r = static_cast<int>(rng() % 100);
            if (r < 70) {
                const int back = static_cast<int>(rng() % 8);
                jb.putFrame(frame(static_cast<int16_t>(next - back), rng() % 4 == 0 ? kSilenceBytes : kVoiceBytes));
                next += rng() % 10 == 0 ? 2 : 1;
            } else if (r < 71) {
                next += static_cast<int>(rng() % 65536);  // wild jump
            }
            if (rng() % 3 != 0) {
                auto f = jb.getFrame();
                if (f && f->repeatCount == 0) {
                    if (haveOut && f->seqid != lastOut) {
                        EXPECT_GT(static_cast<int16_t>(f->seqid - lastOut), 0);
                    }
                    lastOut = f->seqid;
                    haveOut = true;
                }
            }
            if (step % 500 == 0) vrl::KitClock::advanceMsForTesting(2000);
            ASSERT_LE(jb.queuedFramesForTesting(), VRLJitterBuffer::kMaxQueuedFrames);
        }
    }
}

// The buffer's target lengths, loss figures and event log reach the
// collector's record of the sender.
TEST_F(JitterBufferTest, FeedsTheCallQualityCollector) {
    constexpr long long kUid = 4242;
    VRLDispatch::sharedInst().init(2);
    auto quality = std::make_shared<VRLCallQuality>();
    quality->setImportantInsParamValid({kUid});
    testing::internal::CaptureStdout();
    {
        VRLJitterBuffer jb;
        jb.setUid(kUid);
        jb.setCallQuality(quality);
        put(jb, {1, 2, 3});
        for (int i = 0; i < 6; ++i) jb.getFrame();  // runs dry: target 7
        for (int i = 0; i < 94; ++i) jb.getFrame();  // waits; the 100th request measures loss
        put(jb, {4, 5, 6, 7});
        ASSERT_EQ(seqOf(jb.getFrame()), 4);
    }
    testing::internal::GetCapturedStdout();
    VRLOtherImportantIndicators r;
    ASSERT_TRUE(quality->importantParam(kUid, r));
    EXPECT_EQ(r.jitterLengths, std::vector<double>{7});
    // lastSeq 3: the 100 numbers 3, 2, ..., -96 hold 97 never handed out.
    EXPECT_EQ(r.jitterBufferLossRates, std::vector<double>{19});

    ASSERT_EQ(quality->whenQueueIdle().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto docs = quality->frameDataDocumentsForTesting();
    ASSERT_EQ(docs.size(), 1u);
    ASSERT_TRUE(docs[0].contains("audio"));
    EXPECT_EQ(docs[0]["audio"][0]["uid"], std::to_string(kUid));
    EXPECT_EQ(docs[0]["audio"][0]["log"], "111w_____");
}

}  // namespace

// The sender's frames travel in groups of four that arrive together, one
// group every four frame durations; playout takes one 20 ms frame every
// 20 ms. Whatever became of the first group, playback starts from the first
// group that arrived whole, with the level the start rule gives it (the
// group's four frames), and then runs without an empty queue.
TEST_F(JitterBufferTest, StartLevelComesFromTheFirstWholeGroup) {
    constexpr int kGroupMs = 80, kRequestEveryMs = 20, kRequestPhaseMs = 5, kGroupPhaseMs = 3, kGroups = 5;
    struct Arrival {
        int atMs;
        std::vector<int> seqs;
    };
    auto group = [&](int k, int lateMs = 0) {
        Arrival a{k * kGroupMs + kGroupPhaseMs + lateMs, {}};
        for (int i = 1; i <= 4; ++i) a.seqs.push_back(4 * k + i);
        return a;
    };
    struct Case {
        const char* name;
        std::vector<Arrival> arrivals;
        int firstPlayed;
    };
    std::vector<Case> cases = {
        {"whole", {group(0)}, 1},
        // Delayed, but before its successor: it is still the first whole group.
        {"late", {group(0, 50)}, 1},
        // Overtaken by its successor: its frames come after their turn.
        {"late behind the next group", {group(0, kGroupMs + 1)}, 5},
        // Two frames of the first group lost beyond repair.
        {"incomplete", {{kGroupPhaseMs, {3, 4}}}, 5},
    };
    for (auto& c : cases) {
        for (int k = 1; k < kGroups; ++k) c.arrivals.push_back(group(k));
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VRLJitterBuffer jb;
        int first = kNothing, level = -1, played = 0, lastPlayed = kNothing, empties = 0;
        for (int t = 0; t < kGroups * kGroupMs; ++t) {
            for (const auto& a : c.arrivals) {
                if (a.atMs != t) continue;
                for (int s : a.seqs) jb.putFrame(frame(s));
            }
            if (t % kRequestEveryMs == kRequestPhaseMs) {
                const int queued = jb.queuedFramesForTesting();
                const int seq = seqOf(jb.getFrame());
                if (first == kNothing && seq != kNothing) {
                    first = seq;
                    level = queued;
                } else if (first != kNothing) {
                    if (seq == kNothing || seq == lastPlayed) ++empties;
                }
                if (seq != kNothing) {
                    ++played;
                    lastPlayed = seq;
                }
            }
            vrl::KitClock::advanceMsForTesting(1);
        }
        EXPECT_EQ(first, c.firstPlayed);
        EXPECT_EQ(level, 4);
        EXPECT_EQ(empties, 0);
        EXPECT_GT(played, 8);
    }
}

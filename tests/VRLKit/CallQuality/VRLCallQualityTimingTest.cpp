// The collector's timing on the manual clock: minute alignment of a member's
// first window, the network-quality series, the join cost, CPU sampling and
// the clear between calls.

#include <gtest/gtest.h>

#include "tests/VRLKit/CallQuality/QualityTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestDataDir.h"

#include <thread>

namespace vrltest {
namespace {

constexpr int64_t kUid = 31;
// A wall-clock minute boundary.
constexpr int64_t kMinute = 1'800'000'000'000 - 1'800'000'000'000 % 60000;

using TimingTest = CollectorTest;

// Ticks all three models once a second; returns the number of round-trip
// values of `uid` afterwards.
size_t tickSeconds(VRLCallQuality& q, int n, int64_t uid = kUid) {
    for (int i = 0; i < n; ++i) {
        vrl::KitClock::advanceMsForTesting(1000);
        q.rttModel.tick();
        q.audioCatonModel.tick();
        q.videoCatonModel.tick();
    }
    return q.rttModel.result(uid).size();
}

struct JoinCase {
    int second;
    int64_t windowStart;
    int firstWindowTicks;
};

TEST_F(TimingTest, FirstWindowEndsAtTheNextMinute) {
    const JoinCase cases[] = {{0, kMinute, 60}, {44, kMinute, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        auto q = std::make_shared<VRLCallQuality>();
        setWallMs(kMinute + c.second * 1000 + 300);
        q->startTime(vrl::KitClock::wallMs(), kUid);
        q->rttModel.startAudio(true, vrl::KitClock::wallMs(), kUid);
        EXPECT_EQ(q->windowStartsForTesting().at(kUid), c.windowStart);
        EXPECT_EQ(tickSeconds(*q, c.firstWindowTicks), 0u);
        EXPECT_EQ(tickSeconds(*q, 1), 1u);
        EXPECT_EQ(tickSeconds(*q, 59), 1u);
        EXPECT_EQ(tickSeconds(*q, 1), 2u);
    }
}

// From second 45 on, the first window waits for the next minute: the models
// keep counting their default window until the deferred start resets them.
TEST_F(TimingTest, LateJoinStartsItsWindowAtTheNextMinute) {
    LogCapture log;
    setWallMs(kMinute + 45 * 1000);
    q_->startTime(vrl::KitClock::wallMs(), kUid);
    q_->rttModel.startAudio(true, vrl::KitClock::wallMs(), kUid);
    EXPECT_EQ(q_->windowStartsForTesting().at(kUid), kMinute + 60000);
    EXPECT_EQ(tickSeconds(*q_, 14), 0u);
    // The deferred start is due at the boundary, 15000 ms after the join.
    vrl::KitClock::advanceMsForTesting(1000);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!log.contains("minute windows of uid 31 start") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(log.contains("minute windows of uid 31 start"));
    ASSERT_TRUE(waitIdle(*q_));  // the task logs first, then resets the windows
    // After the start: 60 ticks without a value, the 61st closes the window.
    // Without the reset the window of 60 would have closed 15 ticks earlier.
    EXPECT_EQ(tickSeconds(*q_, 60, kUid), 0u);
    EXPECT_EQ(tickSeconds(*q_, 1, kUid), 1u);

    // A second join neither realigns nor schedules again.
    q_->startTime(vrl::KitClock::wallMs(), kUid);
    EXPECT_EQ(q_->windowStartsForTesting().at(kUid), kMinute + 60000);
}

TEST_F(TimingTest, NetworkQualitySeriesGainsAnEntryPerTenSamples) {
    for (int i = 1; i <= 9; ++i) q_->reportNetQuality(i * 10);
    EXPECT_TRUE(q_->networkQualitySeriesForTesting().empty());
    EXPECT_EQ(q_->networkQuality().count, 9);
    EXPECT_DOUBLE_EQ(q_->networkQuality().average, 50);
    q_->reportNetQuality(100);
    ASSERT_EQ(q_->networkQualitySeriesForTesting().size(), 1u);
    const auto e = q_->networkQualitySeriesForTesting()[0];
    EXPECT_DOUBLE_EQ(e.minimum, 10);
    EXPECT_DOUBLE_EQ(e.average, 55);
    EXPECT_DOUBLE_EQ(e.maximum, 100);
}

TEST_F(TimingTest, JoinCostIsTakenOnce) {
    q_->setCostTimeToJoinSessionIndicators(0);  // callee: no begin, cost 0
    EXPECT_EQ(q_->joinCost(), 0);
    EXPECT_TRUE(q_->joinSuccess());
    q_->setBeginTimeToJoinSessionIndicators(0x1'0000'0F00);
    q_->setCostTimeToJoinSessionIndicators(0x1'0000'1000);  // cost still 0: computed again
    EXPECT_EQ(q_->joinCost(), 256);
    q_->setCostTimeToJoinSessionIndicators(0x1'0000'9000);
    EXPECT_EQ(q_->joinCost(), 256);
}

TEST_F(TimingTest, DescriptionTexts) {
    q_->setToCallDescript("app", "CN", 5, 6, 1, 1, 0);  // status 1 leaves the network text
    EXPECT_EQ(q_->description().network, "");
    q_->setToCallDescript("app", "CN", 5, 6, 100, 1, 0);
    q_->setToCallDescript(static_cast<VideoCodecCategory>(7), {"127.0.0.1:7001"});
    q_->setToCallDescript(VIDEO_CODEC_H264, {"127.0.0.1:7002"});
    const auto d = q_->description();
    EXPECT_EQ(d.network, "wifi");
    EXPECT_EQ(d.videoCoding, "h264");
    EXPECT_EQ(d.relayList, (std::vector<std::string>{"127.0.0.1:7001", "127.0.0.1:7002"}));
    EXPECT_EQ(d.phoneName, "Test CPU 3.0GHz;GPU one");
    EXPECT_EQ(d.gpuList.size(), 3u);
    q_->setToCallDescript(static_cast<VideoCodecCategory>(7), {});
    EXPECT_EQ(q_->description().videoCoding, "unknown_codec_7");
}

TEST_F(TimingTest, CpuSecondsAbove80) {
    device_.totalCpu = 80.0f;
    device_.selfCpu = 0.0f;
    q_->startCpuAndNetworkQuality();
    const auto sampleOnce = [&] {
        const auto before = q_->importantBlock().totalCpu.count;
        vrl::KitClock::advanceMsForTesting(1000);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (q_->importantBlock().totalCpu.count == before && std::chrono::steady_clock::now() < deadline) {
            ASSERT_TRUE(waitIdle(*q_));
        }
        // The sample schedules the next one from the time it runs: let it
        // finish before the clock moves again.
        ASSERT_TRUE(waitIdle(*q_));
    };
    sampleOnce();
    EXPECT_EQ(q_->importantBlock().secondsOver80, 0);
    device_.totalCpu = 80.5f;
    sampleOnce();
    EXPECT_EQ(q_->importantBlock().secondsOver80, 1);
    EXPECT_EQ(q_->importantBlock().selfCpu.count, 0);  // 0 is no reading

    // A stop and a new start within one interval leave one chain of samples.
    q_->stopCpuAndNetworkQuality();
    q_->startCpuAndNetworkQuality();
    for (int i = 0; i < 3; ++i) sampleOnce();
    ASSERT_TRUE(waitIdle(*q_));
    EXPECT_EQ(q_->importantBlock().totalCpu.count, 3);  // the start discarded the earlier samples
    q_->stopCpuAndNetworkQuality();
}

// Clearing after a call returns the records and figures to their start but
// keeps what belongs to the collector's life.
TEST_F(TimingTest, ClearKeepsTheDataDirectoryAndFrameData) {
    TestDataDir dir;
    q_->setDataDirectory(dir.path());
    q_->setSidToCallDescript(77);
    q_->setUuid("u-1");
    q_->reportActiveParticipants(
        std::make_shared<const std::unordered_map<int64_t, int32_t>>(std::unordered_map<int64_t, int32_t>{{kUid, 1}}),
        1);
    q_->startTime(vrl::KitClock::wallMs(), kUid);
    q_->reportNetQuality(50);
    q_->setLocalNetIndicator(1000, 2000, 30, 40, 1, 2);
    q_->reportAudioSeqs(kUid, "frames");
    q_->clearCallData();
    ASSERT_TRUE(waitIdle(*q_));

    EXPECT_EQ(q_->dataDirectory(), dir.path());
    EXPECT_EQ(q_->sessionId(), 0);
    EXPECT_TRUE(q_->activeMembersForTesting().empty());
    EXPECT_TRUE(q_->windowStartsForTesting().empty());
    VRLCatonParam r;
    EXPECT_FALSE(q_->audioCatonParam(kUid, r));
    EXPECT_EQ(q_->networkQuality().count, 0);
    EXPECT_TRUE(q_->importantBlock().outBandwidth.unset);
    EXPECT_TRUE(q_->rttModel.result(kUid).empty());
    EXPECT_EQ(q_->frameDataDocumentsForTesting().size(), 1u);  // the frame-data list stays
}

}  // namespace
}  // namespace vrltest

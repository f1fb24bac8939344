// The per-member records: the audio stall run, video stall pairs, size
// texts and what validity lets through.

#include <gtest/gtest.h>

#include <vector>

#include "tests/VRLKit/CallQuality/QualityTestSupport.h"

namespace vrltest {
namespace {

// Feeds a collector small scripted sequences of stalls, frames, joins and leaves, then copies out
// one member's record and compares it field by field. Time moves only where a test advances the
// clock, so intervals and session totals are exact numbers. A record has to be valid before it
// takes reports, which is why the stall tests mark the member valid first. The last test needs no
// collector and checks the helpers that keep the largest and smallest video size as text.
constexpr int64_t kUid = 21;

using RecordsTest = CollectorTest;

// One step of a member's playout: a report of `type` for `ms`, or (type 0)
// a delivered frame.
struct Step {
    // Cast to VRLAudioCatonFrameType unless 0; the table uses 1 for decoded, 2 for concealed and 3
    // for idle silence.
    int type;
    // Not read when type is 0, because a delivered frame carries no duration.
    int64_t ms;
};

// The fields after steps are the record expected once the last step has run. An empty durations
// list also means that no stall mark may be set.
struct RunCase {
    const char* name;
    int32_t volume;
    std::vector<Step> steps;
    int32_t runCount;
    int64_t runDuration;
    int64_t stallTotal;
    std::vector<double> durations;
};

// A run needs three reports to be recorded as a stall when a frame arrives: 3 x 40 ms gives one
// duration of 120 and resets the run. One report of 80 ms is discarded by the frame, total
// included, while two of 40 ms stay open with 80 ms. At volume 0 the reports are counted but add
// no time.
TEST_F(RecordsTest, AudioStallRun) {
    const RunCase cases[] = {
        {"decoded at run count 0 is dropped", 500, {{1, 40}}, 0, 0, 0, {}},
        {"three concealed frames, then a frame", 500, {{2, 40}, {2, 40}, {2, 40}, {0, 0}}, 0, 0, 120, {120}},
        {"three concealed frames, not yet delivered", 500, {{2, 40}, {2, 40}, {2, 40}}, 3, 120, 120, {}},
        {"silent member counts only reports", 0, {{2, 40}, {2, 40}, {2, 40}, {0, 0}}, 3, 0, 0, {}},
        {"idle silence at run count 1 counts like concealment", 500, {{2, 60}, {3, 60}}, 2, 120, 120, {}},
        {"short run ends unrecorded", 500, {{2, 80}, {0, 0}}, 0, 0, 0, {}},
        {"run count 2 with 80 ms survives a frame", 500, {{2, 40}, {2, 40}, {0, 0}}, 2, 80, 80, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new collector for each case, so that no run count or total carries over from the case
        // before.
        auto q = std::make_shared<VRLCallQuality>();
        q->setAudioCatonParamValid({kUid});
        q->reportAudioVolume(kUid, c.volume);
        for (const auto& s : c.steps) {
            if (s.type == 0) {
                q->reportAudioValidFrame(kUid);
            } else {
                q->reportAudioCatonDuration(kUid, s.ms, static_cast<VRLAudioCatonFrameType>(s.type));
            }
        }
        VRLCatonParam r;
        ASSERT_TRUE(q->audioCatonParam(kUid, r));
        EXPECT_EQ(r.runCount, c.runCount);
        EXPECT_EQ(r.runDuration, c.runDuration);
        EXPECT_EQ(r.stallTotal, c.stallTotal);
        EXPECT_EQ(r.audioStallDurations, c.durations);
        EXPECT_EQ(r.lastStallMark != 0, !c.durations.empty());
    }
}

// Each interval is measured from the first stall, not from the previous one: the second stall
// comes after 4000 ms, the third after 4000 + 3000 = 7000. The first has nothing to measure from
// and adds no interval.
TEST_F(RecordsTest, AudioStallIntervalsCountFromTheFirstStall) {
    q_->setAudioCatonParamValid({kUid});
    q_->reportAudioVolume(kUid, 100);
    const auto stall = [&] {
        for (int i = 0; i < 3; ++i) q_->reportAudioCatonDuration(kUid, 40, VRLAudioCatonFrameConcealed);
        q_->reportAudioValidFrame(kUid);
    };
    stall();
    vrl::KitClock::advanceMsForTesting(4000);
    stall();
    vrl::KitClock::advanceMsForTesting(3000);
    stall();
    VRLCatonParam r;
    ASSERT_TRUE(q_->audioCatonParam(kUid, r));
    EXPECT_EQ(r.audioStallIntervals, (std::vector<double>{4000, 7000}));
}

// Three stalls leave a single interval: the second closes a pair with the first at 5000 ms, and
// the 25000 ms before the third are not recorded. Durations are kept for all three, and 300 + 400
// + 500 gives the total of 1200.
TEST_F(RecordsTest, VideoStallsPairUp) {
    q_->setVideoCatonParamValid({kUid});
    q_->reportVideoCatonDuration(kUid, 300);
    vrl::KitClock::advanceMsForTesting(5000);
    q_->reportVideoCatonDuration(kUid, 400);
    vrl::KitClock::advanceMsForTesting(25000);
    q_->reportVideoCatonDuration(kUid, 500);
    VRLCatonParam r;
    ASSERT_TRUE(q_->videoCatonParam(kUid, r));
    EXPECT_EQ(r.videoStallDurations, (std::vector<double>{300, 400, 500}));
    EXPECT_EQ(r.videoStallIntervals, std::vector<double>{5000});
    EXPECT_EQ(r.stallTotal, 1200);
    EXPECT_EQ(r.lastStallMark, vrl::KitClock::wallMs());
}

TEST_F(RecordsTest, ValidityAcrossLeaveAndRejoin) {
    const auto members = [](std::vector<int64_t> uids) {
        auto m = std::make_shared<std::unordered_map<int64_t, int32_t>>();
        for (const auto u : uids) (*m)[u] = 1;
        return std::shared_ptr<const std::unordered_map<int64_t, int32_t>>(m);
    };
    constexpr int64_t kLocal = 1;
    q_->reportActiveParticipants(members({kLocal, kUid}), kLocal);
    EXPECT_EQ(q_->activeMembersForTesting(), std::vector<int64_t>{kUid});
    VRLCatonParam a;
    EXPECT_FALSE(q_->audioCatonParam(kLocal, a));  // the local user gets no record

    // The member is away for no time at all, yet the leave still counts: audio and video records
    // stay invalid after the rejoin, while the important and detail records are valid again.
    vrl::KitClock::advanceMsForTesting(2000);
    q_->reportActiveParticipants(members({kLocal}), kLocal);
    q_->reportActiveParticipants(members({kLocal, kUid}), kLocal);

    VRLCatonParam v;
    VRLOtherImportantIndicators imp;
    VRLNetworkDetailParam det;
    ASSERT_TRUE(q_->audioCatonParam(kUid, a));
    ASSERT_TRUE(q_->videoCatonParam(kUid, v));
    ASSERT_TRUE(q_->importantParam(kUid, imp));
    ASSERT_TRUE(q_->detailParamForTesting(kUid, det));
    EXPECT_FALSE(a.valid);
    EXPECT_FALSE(v.valid);
    EXPECT_EQ(v.sessionTotal, 2000);  // the open video period closed at the leave
    EXPECT_TRUE(imp.valid);
    EXPECT_TRUE(det.valid);
    EXPECT_EQ(det.startTime % 60000, 0);

    // An invalid record is not fed.
    q_->reportVideoCatonDuration(kUid, 700);
    q_->setJitterLength(30, kUid);
    q_->setSkipFrameData(1, 0, kUid);  // no frames: no ratio
    // One skipped frame out of four gives the 0.25 expected below.
    q_->setSkipFrameData(1, 4, kUid);
    ASSERT_TRUE(q_->videoCatonParam(kUid, v));
    EXPECT_TRUE(v.videoStallDurations.empty());
    ASSERT_TRUE(q_->importantParam(kUid, imp));
    EXPECT_EQ(imp.jitterLengths, std::vector<double>{30});
    EXPECT_EQ(imp.skippedFrameRates, std::vector<double>{0.25});
}

// Sizes are compared by area, and a text that does not parse as width*height is left as it is,
// except the empty one, which takes the new size. The area of 65536*65536 is 2^32, which would
// become 0 in 32 bits; 2*2 would then wrongly win as the maximum and lose as the minimum.
TEST(SizeTextTest, LargerAndSmallerAreas) {
    struct Case {
        const char* start;
        int32_t w, h;
        const char* max;
        const char* min;
    };
    const Case cases[] = {
        {"", 640, 480, "640*480", "640*480"},
        {"640*480", 1280, 720, "1280*720", "640*480"},
        {"1280*720", 720, 1280, "1280*720", "1280*720"},  // equal area never replaces
        {"1280*720", 320, 180, "1280*720", "320*180"},
        {"garbage", 320, 180, "garbage", "garbage"},
        {"1*2*3", 320, 180, "1*2*3", "1*2*3"},
        {"65536*65536", 2, 2, "65536*65536", "2*2"},  // areas do not wrap
    };
    for (const auto& c : cases) {
        std::string max = c.start, min = c.start;
        setMaxResolution(max, c.w, c.h);
        setMinResolution(min, c.w, c.h);
        EXPECT_EQ(max, c.max) << c.start;
        EXPECT_EQ(min, c.min) << c.start;
    }
}

}  // namespace
}  // namespace vrltest

/*
 * Drives the output adjuster one captured image at a time and checks what it decides: whether the
 * image goes to the encoder, and which bitrate, size and frame rate the stream gets. The stream
 * and the engine are scripted ports whose fields a test sets before a pass and reads afterwards.
 * In video mode the adjuster moves the average bitrate toward a goal, thins images and halves the
 * size; in document mode it works mainly through the frame rate. Tests of hold times use a manual
 * clock, so their limits are exact to the millisecond.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "OXKit/ScreenShare/VideoOutputAdjuster.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "tests/support/LogCapture.h"

namespace {

// The setters write the same fields the getters read, so the adjuster meets its own earlier
// changes on the next pass, as the tests with several passes need.
class ScriptedStream : public ShareStreamPort {
public:
    explicit ScriptedStream(bool thumb = false) : thumb_(thumb) {}
    bool isThumbnail() const override { return thumb_; }
    int64_t averageBitrate() const override { return average; }
    int64_t realBitrate() const override { return real; }
    void setAverageBitrate(int64_t bps) override {
        average = bps;
        // Counting the calls tells "never set" apart from "set to the value it already had".
        ++average_sets;
    }
    void setMaxBitrate(int64_t bps) override { max = bps; }
    OXVideoSize outputSize() const override { return size; }
    void setOutputSize(const OXVideoSize& s) override { size = s; }
    bool codecMetrics(ShareStreamCodecMetrics& out) const override {
        // Until a test sets has_metrics, the stream reports no metrics and the adjuster has to
        // work from its configured capture rate.
        if (!has_metrics) return false;
        out = metrics;
        return true;
    }

    int64_t average = 0;
    int64_t real = 0;
    int64_t max = 0;
    int average_sets = 0;
    OXVideoSize size;
    bool has_metrics = false;
    ShareStreamCodecMetrics metrics;

private:
    bool thumb_;
};

class ScriptedEngine : public ShareEnginePort {
public:
    bool transportMeasures(ShareTransportMeasures& out) override {
        // Without a session the measures are withheld altogether, which is a different case from
        // measures that are all 0.
        if (!session) return false;
        out = measures;
        return true;
    }
    int maxAverageBitrateKbps() override { return max_average; }

    bool session = true;
    ShareTransportMeasures measures;
    // High enough not to cap the goals of most tests; those that check the cap lower it.
    int max_average = 4000;
};

// One stream with its engine; measures default to a calm link on which the
// video policy's goal equals the main suggestion.
struct Share {
    explicit Share(int mode, bool thumb = false, OXVideoSize full = {1920, 1080})
        : stream(std::make_shared<ScriptedStream>(thumb)), engine(std::make_shared<ScriptedEngine>()) {
        adjuster = VideoOutputAdjuster::init(stream, engine, full);
        adjuster->SetScreenShareMode(mode);
        // Set after the adjuster is made and its mode chosen, so each test starts from the full
        // size whatever those two steps did to the stream.
        stream->size = full;
        engine->measures.maxPermitBitrateExceeded = 1.0;
        // A quarter of the permit limits the video goal. Here that is 2500 kbit/s, out of the way
        // of the goals these tests expect.
        engine->measures.maxPermitBitrateKbps = 10000;
        engine->measures.trafficOut = 1000000;
    }
    void suggest(int main_kbps, int thumb_kbps = 100) {
        engine->measures.suggestedMainKbps = main_kbps;
        engine->measures.suggestedThumbKbps = thumb_kbps;
    }
    // Offers the images one after another and returns how many were let through. The thumb
    // argument belongs to the call and is separate from the flag the stream was built with.
    int passes(int images, bool key = false, bool thumb = false) {
        int n = 0;
        for (int i = 0; i < images; ++i) n += adjuster->onNewVideoCaptureDataCheckFrameRate(key, thumb) ? 1 : 0;
        return n;
    }

    std::shared_ptr<ScriptedStream> stream;
    std::shared_ptr<ScriptedEngine> engine;
    std::shared_ptr<VideoOutputAdjuster> adjuster;
};

// In the rows from 12 up, the rates from half the capture rate on climb in steps of two and end at
// least 2 below it: 30 gives 15, 17 and so on to 27, but not 29. The capture rate itself is not in
// the list, although a stream can run at it.
TEST(VideoOutputAdjuster, AcceptedFrameRatesOfACaptureRate) {
    struct Row {
        int capture;
        std::vector<int> accepted;
    };
    const Row rows[] = {
        {30, {2, 3, 4, 6, 10, 15, 17, 19, 21, 23, 25, 27}},
        {24, {2, 3, 4, 6, 8, 12, 14, 16, 18, 20, 22}},
        {12, {2, 3, 4, 6, 8, 10}},
        {4, {2, 3}},
        {36, {2, 3, 4, 6, 9, 12, 18, 20, 22, 24, 26, 28, 30, 32, 34}},
    };
    for (const Row& r : rows) {
        VideoOutputAdjuster adjuster(std::make_shared<ScriptedStream>(), {1280, 720});
        adjuster.setCaptureFrameRate(r.capture);
        EXPECT_EQ(adjuster.acceptedFrameRatesForTesting(), r.accepted) << r.capture;
    }
}

TEST(VideoOutputAdjuster, InitRefusesAMissingStream) {
    EXPECT_THROW(VideoOutputAdjuster::init(nullptr, std::make_shared<ScriptedEngine>(), {640, 360}),
                 std::invalid_argument);
}

TEST(VideoOutputAdjuster, WithoutTransportSessionEveryImageIsSkipped) {
    for (int mode : {kScreenShareDocument, kScreenShareVideo}) {
        Share share(mode);
        share.suggest(800);
        share.engine->session = false;
        // The images are offered as key frames, which otherwise pass the thinning, so the missing
        // session must be decided before that exception.
        EXPECT_EQ(share.passes(30, true), 0) << "mode " << mode;
    }
}

TEST(VideoOutputAdjuster, SuggestionOfTwelveLetsOneImagePerSecondThrough) {
    for (int mode : {kScreenShareDocument, kScreenShareVideo}) {
        SCOPED_TRACE(mode);
        Share share(mode);
        share.suggest(VideoOutputAdjuster::kOneImagePerSecondKbps);
        // Far above the suggestion, so the video policy would lower it if this case went through
        // the usual bitrate step.
        share.stream->average = 500000;
        int first = -1;
        int passed = 0;
        for (int i = 1; i <= 300; ++i) {
            if (share.adjuster->onNewVideoCaptureDataCheckFrameRate(false, false)) {
                if (first < 0) first = i;
                ++passed;
            }
        }
        // The first image passes about half a period in, not at once. At 30 images a second that
        // is image 15 or 16, and one in every 30 after it makes 10 of the 300.
        EXPECT_GE(first, 15);
        EXPECT_LE(first, 16);
        EXPECT_EQ(passed, 10);
        EXPECT_EQ(share.passes(5, true), 5) << "key frames always pass";
        if (mode == kScreenShareVideo) {
            EXPECT_EQ(share.stream->average_sets, 0) << "nothing else changes";
        }
    }
}

TEST(VideoOutputAdjuster, IdleStreamProbeForcesAnImageThrough) {
    Share share(kScreenShareDocument);
    share.suggest(VideoOutputAdjuster::kOneImagePerSecondKbps);
    share.stream->has_metrics = true;
    // Nothing sent in the last second nor in the current one counts as idle. Without the probe,
    // the one-a-second rate would hold back all three of these images.
    share.stream->metrics.outputBitrateLast = 0;
    share.stream->metrics.bytesThisSecond = 0;
    EXPECT_EQ(share.passes(3), 3) << "an encoder that sent nothing gets every image";
    // The last second's bitrate is still 0 here; a few bytes in the current second are enough to
    // return to the thinned rate.
    share.stream->metrics.bytesThisSecond = 10;
    share.stream->metrics.msSinceLastTick = 0;
    EXPECT_LT(share.passes(3), 3) << "bytes in the current second end the probe";
}

TEST(VideoOutputAdjuster, VideoPolicyMovesTheAverageBitrate) {
    vrl::ScopedManualClock clock;
    // Worked through: 1040 is 4 % from 1000, so nothing moves. A goal of 500 is taken in one step
    // and a goal of 30 is raised to 64. Toward 2000 the gap is 1000 kbit/s, a fifth of it is 200,
    // and the average becomes 1200.
    struct Row {
        const char* name;
        int64_t average_bps;
        int goal_kbps;
        int64_t want_bps;  // 0: unchanged
    };
    const Row rows[] = {
        {"within 5 % stays", 1000000, 1040, 0},
        {"far below lowers at once", 1000000, 500, 500000},
        {"never below 64", 1000000, 30, 64000},
        {"above rises by a fifth of the gap", 1000000, 2000, 1200000},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Share share(kScreenShareVideo);
        share.suggest(r.goal_kbps);
        share.stream->average = r.average_bps;
        // A real rate below the goal would pull the goal down, so it is set far above to leave the
        // suggestion as the goal.
        share.stream->real = 10000000;
        share.adjuster->onNewVideoCaptureDataCheckFrameRate(false, false);
        EXPECT_EQ(share.stream->average, r.want_bps ? r.want_bps : r.average_bps);
    }
}

TEST(VideoOutputAdjuster, VideoPolicyHoldsBitrateChangesApart) {
    vrl::ScopedManualClock clock;
    Share share(kScreenShareVideo);
    share.stream->real = 10000000;
    share.stream->average = 1000000;
    share.suggest(500);
    share.passes(1);
    ASSERT_EQ(share.stream->average, 500000);

    share.suggest(300);
    vrl::KitClock::advanceMsForTesting(100);
    share.passes(1);
    EXPECT_EQ(share.stream->average, 500000) << "down again only after 100 ms";
    // The refused pass at 100 ms did not restart the hold, or one more millisecond would not be
    // enough. The limit is strict: the change comes at 101 ms.
    vrl::KitClock::advanceMsForTesting(1);
    share.passes(1);
    EXPECT_EQ(share.stream->average, 300000);

    // The gap from 300 to 1300 is 1000 kbit/s and a rise takes a fifth of it, hence 500 below. The
    // wait counts from the last change, the drop to 300.
    share.suggest(1300);
    vrl::KitClock::advanceMsForTesting(1000);
    share.passes(1);
    EXPECT_EQ(share.stream->average, 300000) << "up only after a second";
    vrl::KitClock::advanceMsForTesting(1);
    share.passes(1);
    EXPECT_EQ(share.stream->average, 500000);
}

TEST(VideoOutputAdjuster, VideoPolicyGoalFollowsTheSessionMeasures) {
    vrl::ScopedManualClock clock;
    // The rows start from the calm link and vary what bears on the goal. Twice the permit gives
    // 1000 / 2 = 500, a real rate of 600 gives (1000 + 600) / 2 = 800, and a real rate of 0 gives
    // 500 the same way. A permit of 2000 allows a quarter, 500. The thumbnail is suggested 200 but
    // may have only half of 300, which is 150.
    struct Row {
        const char* name;
        double exceed;
        int64_t traffic_bytes;
        int permit;
        int64_t real_bps;
        int max_average;
        bool thumb;
        int64_t want_bps;
    };
    // Suggestions: main 1000, thumbnail 200; the stream's average is 5000 kbit/s
    // so every goal lowers it at once.
    const Row rows[] = {
        {"calm link", 1.0, 1000000, 10000, 10000000, 4000, false, 1000000},
        {"over the permit divides", 2.0, 1000000, 10000, 10000000, 4000, false, 500000},
        {"low traffic boosts at most 1.1", 1.0, 10, 10000, 10000000, 4000, false, 1100000},
        {"no traffic boosts 1.1", 1.0, 0, 10000, 10000000, 4000, false, 1100000},
        {"half way toward a lower real rate", 1.0, 1000000, 10000, 600000, 4000, false, 800000},
        {"no real rate measured yet", 1.0, 1000000, 10000, 0, 4000, false, 500000},
        {"small permit gives a quarter", 1.0, 1000000, 2000, 10000000, 4000, false, 500000},
        {"engine maximum", 1.0, 1000000, 10000, 10000000, 700, false, 700000},
        {"thumbnail gets half the maximum", 1.0, 1000000, 10000, 10000000, 300, true, 150000},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Share share(kScreenShareVideo, r.thumb);
        share.suggest(1000, 200);
        share.engine->measures.maxPermitBitrateExceeded = r.exceed;
        share.engine->measures.trafficOut = r.traffic_bytes;
        share.engine->measures.maxPermitBitrateKbps = r.permit;
        share.engine->max_average = r.max_average;
        share.stream->real = r.real_bps;
        share.stream->average = 5000000;
        share.adjuster->onNewVideoCaptureDataCheckFrameRate(false, r.thumb);
        EXPECT_EQ(share.stream->average, r.want_bps);
    }
}

TEST(VideoOutputAdjuster, VideoPolicyThinsImagesAtLowRates) {
    // For 128 at a real 128, each image adds 128 × 0.8 / 256 = 0.4, so 102 of 256 pass; at a real
    // 256 the step halves to 0.2 and 51 pass. The formula would give 240 images at 300, but there
    // all 256 go through, so thinning does not apply at that rate.
    struct Row {
        int average_kbps;
        int real_kbps;
        int passed_of_256;
    };
    // I × 0.8 / 256 per image, scaled down when the real rate runs above I.
    // Without a measured real rate the goal drops half way to 0, so I halves.
    const Row rows[] = {{300, 300, 256}, {256, 256, 204}, {128, 128, 102}, {128, 256, 51}, {128, 0, 51}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.average_kbps);
        Share share(kScreenShareVideo);
        share.suggest(r.average_kbps);
        share.stream->average = r.average_kbps * 1000;
        share.stream->real = r.real_kbps * 1000;
        // The expected counts are fractions in truth, such as 204.8 for 256 kbit/s, so one image
        // either way is accepted.
        EXPECT_NEAR(share.passes(256), r.passed_of_256, 1);
        EXPECT_EQ(share.passes(10, true), 10) << "key frames always pass";
    }
}

TEST(VideoOutputAdjuster, VideoPolicyHalvesTheMainSizeAtLowTargets) {
    vrl::ScopedManualClock clock;
    // Halved sides are rounded up to a multiple of 16, so 1080 becomes 540 and then 544, and 720
    // becomes 368. The 1280x1080 screen has exactly 1,382,400 pixels and falls under the higher
    // limit. In the last row 400 is below 513, yet the size stays, as 90 % of half of 800 is only
    // 360.
    struct Row {
        OXVideoSize full;
        int max_average;
        int goal;
        OXVideoSize want;
    };
    // Screens of 1,382,400 pixels and more halve below 513 kbit/s, smaller
    // ones below 385; either way only at 90 % of half the engine maximum.
    const Row rows[] = {
        {{1920, 1080}, 2000, 513, {1920, 1080}}, {{1920, 1080}, 2000, 512, {960, 544}},
        {{1280, 720}, 2000, 385, {1280, 720}},   {{1280, 720}, 2000, 384, {640, 368}},
        {{1280, 1080}, 2000, 512, {640, 544}},   {{1920, 1080}, 800, 400, {1920, 1080}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.full.width << "x" << r.full.height << " at " << r.goal);
        Share share(kScreenShareVideo, false, r.full);
        share.engine->max_average = r.max_average;
        share.stream->real = 10000000;
        share.stream->average = 1000000;
        share.suggest(r.goal);
        share.passes(1);
        EXPECT_EQ(share.stream->size, r.want);
    }

    // A suggestion of 100 is low enough to halve a main stream, so only its being a thumbnail
    // keeps the size.
    Share thumb(kScreenShareVideo, true, {480, 270});
    thumb.engine->max_average = 2000;
    thumb.suggest(1000, 100);
    thumb.passes(1, false, true);
    EXPECT_EQ(thumb.stream->size, (OXVideoSize{480, 270})) << "the thumbnail keeps its size";
}

TEST(VideoOutputAdjuster, VideoPolicyRestoresTheFullSizeAfterTheHold) {
    vrl::ScopedManualClock clock;
    Share share(kScreenShareVideo);
    share.engine->max_average = 2000;
    share.stream->real = 10000000;
    share.stream->average = 1000000;
    share.suggest(384);
    share.passes(1);
    ASSERT_EQ(share.stream->size, (OXVideoSize{960, 544}));

    share.suggest(1399);
    // Well past the hold between size changes, so the goal alone keeps the picture small: 1.4 ×
    // 1000 = 1400, and 1399 is one short.
    vrl::KitClock::advanceMsForTesting(40000);
    share.passes(1);
    EXPECT_EQ(share.stream->size, (OXVideoSize{960, 544})) << "1.4 × half the maximum is needed";
    share.suggest(1400);
    // The clock has not moved since the refused pass, which shows that a refusal starts no new
    // hold.
    share.passes(1);
    EXPECT_EQ(share.stream->size, (OXVideoSize{1920, 1080}));

    share.suggest(100);
    // The hold now counts from the return to the full size, and it delays a reduction just as it
    // does an enlargement.
    vrl::KitClock::advanceMsForTesting(30000);
    share.passes(1);
    EXPECT_EQ(share.stream->size, (OXVideoSize{1920, 1080})) << "sizes change at most every 30001 ms";
    vrl::KitClock::advanceMsForTesting(1);
    share.passes(1);
    EXPECT_EQ(share.stream->size, (OXVideoSize{960, 544}));
}

TEST(VideoOutputAdjuster, DocumentPolicyFarOverThePermitSkipsEveryImage) {
    vrltest::LogCapture logs;
    Share share(kScreenShareDocument);
    share.suggest(800);
    share.engine->measures.maxPermitBitrateExceeded = 3.5;
    // Key frames are held back too; in document mode a ratio this high outranks the exception they
    // otherwise get.
    EXPECT_EQ(share.passes(20, true), 0);
    EXPECT_TRUE(logs.contains("video frame not send"));
}

TEST(VideoOutputAdjuster, FrameRateForABitrate) {
    // The returned bitrate can be above the one passed in: 300 yields 10 images a second at 720,
    // and 50 yields 2 at 290. At 2000, above the wanted 1500, the ratio decides: 2.0 steps down
    // from 30 to 27, 1.0 keeps whichever rate is in use, and 0.5 lets 27 return to 30.
    struct Row {
        double exceed;
        int kbps;
        int frame_rate_before;  // 0: as constructed
        int want_rate;
        int want_kbps;
    };
    // Capture 30 fps, wanted 1500 kbit/s.
    const Row rows[] = {
        {1.0, 300, 0, 10, 720}, {1.0, 2000, 0, 30, 2000}, {2.0, 2000, 0, 27, 2000},
        {1.0, 2000, 27, 27, 2000}, {0.5, 2000, 27, 30, 2000}, {1.0, 50, 0, 2, 290},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.kbps);
        VideoOutputAdjuster adjuster(std::make_shared<ScriptedStream>(), {1280, 720});
        adjuster.setWanttedBitrateKbps(1500);
        // Brings the frame rate to 27 by the ordinary path: plenty of bitrate, but a ratio of 2.0,
        // which takes it to the highest accepted rate below the capture rate. The assertion after
        // it confirms the starting point.
        if (r.frame_rate_before) adjuster.adjustFrameRateAndBitrate(2.0, 100000);
        ASSERT_EQ(adjuster.getFrameRate(), r.frame_rate_before ? r.frame_rate_before : 30);
        EXPECT_EQ(adjuster.adjustFrameRateAndBitrate(r.exceed, r.kbps), r.want_kbps);
        EXPECT_EQ(adjuster.getFrameRate(), r.want_rate);
    }
    VideoOutputAdjuster thumb(std::make_shared<ScriptedStream>(true), {320, 180});
    thumb.setWanttedBitrateKbps(1500);
    thumb.adjustFrameRateAndBitrate(1.0, 2000);
    EXPECT_EQ(thumb.getFrameRate(), 15) << "a thumbnail runs at most at half the capture rate";
}

TEST(VideoOutputAdjuster, DocumentPolicySetsAverageAndMaximum) {
    Share share(kScreenShareDocument);
    share.adjuster->setWanttedBitrateKbps(1500);
    share.suggest(2000, 100);
    share.engine->measures.trafficOut = 1000000;
    // Half the permit, 2500, is above the suggestion, so the average takes the full 2000 in one
    // step, and the maximum is 1.2 times that.
    share.engine->measures.maxPermitBitrateKbps = 5000;
    share.stream->average = 1000000;
    share.passes(1);
    EXPECT_EQ(share.stream->average, 2000000);
    EXPECT_EQ(share.stream->max, 2400000);
    EXPECT_EQ(share.adjuster->getFrameRate(), 30);

    // The permitted maximum caps both.
    share.engine->measures.maxPermitBitrateKbps = 2200;
    // Half of 2200 is 1100, now below the suggestion, and the maximum follows at 1.2 × 1100 =
    // 1320.
    share.passes(1);
    EXPECT_EQ(share.stream->average, 1100000);
    EXPECT_EQ(share.stream->max, 1320000);
}

TEST(VideoOutputAdjuster, RepairRateThinsTheDocumentFrameRate) {
    // The repair rate and its jump act differently. A high repair rate leaves the frame rate at 27
    // and halves only the images let through, while a high jump lowers the frame rate itself: 30 /
    // 3 = 10 is an accepted rate and is taken.
    struct Row {
        int repair_rate;
        int repair_jump;
        int capture;
        int frame_rate;  // set through a bitrate that no rate reaches, with L > 1.5
        int want_rate;
        int want_images;
    };
    const Row rows[] = {
        {36, 0, 30, 27, 27, 14},  // repair rate above 35: half the images (13.5 rounded)
        {0, 41, 30, 27, 10, 10},  // a high jump takes the first accepted rate from c / 3 on
        {0, 25, 30, 27, 15, 15},  // a middle jump halves the capture rate
        {0, 41, 12, 10, 6, 6},    // low capture rates halve on a high jump
        {0, 20, 30, 27, 27, 27},  // below both jumps nothing changes
        {36, 0, 4, 3, 3, 2},      // never below 2
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.repair_rate << "/" << r.repair_jump << "@" << r.capture);
        Share share(kScreenShareDocument);
        share.adjuster->setCaptureFrameRate(r.capture);
        share.adjuster->setWanttedBitrateKbps(1500);
        // Puts the stream at the highest accepted rate below its capture rate: 27 for 30, 10 for
        // 12 and 3 for 4.
        share.adjuster->adjustFrameRateAndBitrate(2.0, 100000);
        ASSERT_EQ(share.adjuster->getFrameRate(), r.frame_rate);
        // Suggestions of 0 leave the frame rate as set above, so any change in this pass comes
        // from the repair measures.
        share.suggest(0, 0);
        share.engine->measures.repairRate = r.repair_rate;
        share.engine->measures.repairRateJump = r.repair_jump;
        share.passes(1);
        EXPECT_EQ(share.adjuster->getFrameRate(), r.want_rate);
        // This applies the repair rule a second time after the pass. The result must not shrink
        // further: with a jump of 41 the rate is already 10, and 10 images are returned.
        EXPECT_EQ(share.adjuster->AdjustFrameRateFromRepairRate(), r.want_images);
    }
}

TEST(VideoOutputAdjuster, DocumentPolicyLetsTheFrameRatesImagesThrough) {
    Share share(kScreenShareDocument);
    share.adjuster->setWanttedBitrateKbps(1500);
    share.adjuster->adjustFrameRateAndBitrate(1.0, 300);  // 10 fps
    share.suggest(0, 0);
    EXPECT_EQ(share.passes(300), 100) << "10 of every 30 captured images";

    share.stream->has_metrics = true;
    // Any output in the last second rules out the idle probe, which would otherwise let all 300
    // images through.
    share.stream->metrics.outputBitrateLast = 1;
    // The share let through is now 10 of 15 instead of 10 of 30, so 200 of the 300 pass.
    share.stream->metrics.inputFramesLastSecond = 15;
    EXPECT_EQ(share.passes(300), 200) << "the measured input rate replaces the capture rate";
}

TEST(VideoOutputAdjuster, SmallHelpers) {
    EXPECT_EQ(VideoOutputAdjuster::roundTo({1920, 1080}, 2.0), (OXVideoSize{960, 544}));
    // Each side is divided and then rounded up to a multiple of 16: 1366 / 3 is about 455.3 and
    // becomes 464, while 768 / 3 is 256 already.
    EXPECT_EQ(VideoOutputAdjuster::roundTo({1366, 768}, 3.0), (OXVideoSize{464, 256}));
    VideoOutputAdjuster adjuster(std::make_shared<ScriptedStream>(), {1280, 720});
    EXPECT_EQ(adjuster.getGopSize(), 150);
    EXPECT_EQ(adjuster.calculateCurrentOutputSize({1280, 720}, 4), (OXVideoSize{1280, 720}));
    // Here the halved height stays 360; unlike roundTo with its default step, this helper does not
    // raise it to 368.
    EXPECT_EQ(adjuster.calculateCurrentOutputSize({1280, 720}, 3), (OXVideoSize{640, 360}));
    // The quotient 333.3 is cut to whole kbit/s.
    EXPECT_EQ(adjuster.adjustByPermitRatio(3.0, 1000), 333);
}

}  // namespace

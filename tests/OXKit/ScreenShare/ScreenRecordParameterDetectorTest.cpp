/*
 * Runs DetectorImpl against a scripted capture and checks which recording parameters survive a
 * detection. Candidates come either from automaticDetect, which builds them from the capture's
 * source size, or straight from the test through detect. Each goes through test, which fills in
 * the missing fields and decides whether it passes, and the passes are read back as the last
 * result. That result outlives one detection, so several tests first run a detection to leave a
 * known entry behind. The default bit rate function is checked on its own.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "OXKit/ScreenShare/ScreenRecordParameterDetector.h"
#include "OXKit/ScreenShare/ScreenShareDefaultBitRate.h"
#include "VRLKit/Video/VRLVideoCapture.h"
#include "tests/support/LogCapture.h"

namespace {

using Parameter = AbstractScreenRecordParameterDetector::Parameter;

// A capture that only reports its source size, counting how often it is asked.
class SizedCapture : public VRLVideoCapture {
public:
    explicit SizedCapture(OXVideoSize size) : size_(size) {}
    OXVideoSize getCaptureVideoSize() const override {
        ++asked;
        return size_;
    }
    // Mutable because the const getter does the counting.
    mutable int asked = 0;

private:
    OXVideoSize size_;
};

// Bit rate, GOP size and achieved frame rate keep their defaults, so whatever a test later finds
// in them was written by the detector.
Parameter Candidate(int fps, int width = 1280, int height = 720) {
    Parameter p;
    p.width = width;
    p.height = height;
    p.frameRate = fps;
    return p;
}

std::vector<OXVideoSize> SizesFor(OXVideoSize source) {
    auto detector = std::make_shared<DetectorImpl>();
    detector->setVideoCapture(std::make_shared<SizedCapture>(source));
    detector->automaticDetect();
    // The empty size passed here carries no information; the expected lists follow the source that
    // automaticDetect has read from the capture.
    return detector->generateSize(OXVideoSize{});
}

// The rows sit on both sides of each step. 639 × 480 misses the second step by one pixel of width,
// and 1280 × 1000 gets the fixed 1500000 although its area is 1280000. 1920 × 1080 costs its area,
// 2073600, while 2560 × 1440 costs 3686400 × 0.9 = 3317760.
TEST(ScreenShareDefaultBitRate, StepsThenAreaThenNineTenthsOfArea) {
    struct Row {
        OXVideoSize size;
        int32_t bps;
    };
    const Row rows[] = {
        {{640, 400}, 786432},     {{639, 480}, 786432},      {{640, 480}, 1024000},    {{1279, 720}, 1024000},
        {{1280, 720}, 1310720},   {{1280, 1000}, 1500000},   {{1920, 1080}, 2073600},  {{2000, 1200}, 2400000},
        {{2560, 1440}, 3317760},  {{0, 0}, 786432},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(ScreenShareDefaultBitRate(r.size, 30), r.bps) << r.size.width << "x" << r.size.height;
        EXPECT_EQ(ScreenShareDefaultBitRate(r.size, 5), r.bps) << "frame rate must not matter";
    }
}

// A short side of 720 or 900 gives the source alone. Larger sources start with 0 × 0, then reduced
// sizes, then the source: two thirds for 1080, half for 2160, a quarter and a half for 2880.
// Portrait sources keep their orientation. 1600 × 1000 shows the rounding down: two thirds would
// be 1066.7 × 666.7, and 1064 × 666 is expected.
TEST(ScreenRecordParameterDetector, CandidateSizesFollowTheSourceShortSide) {
    struct Row {
        OXVideoSize source;
        std::vector<OXVideoSize> sizes;
    };
    const Row rows[] = {
        {{1280, 720}, {{1280, 720}}},
        {{1920, 1080}, {{0, 0}, {1280, 720}, {1920, 1080}}},
        {{1080, 1920}, {{0, 0}, {720, 1280}, {1080, 1920}}},
        {{1600, 1000}, {{0, 0}, {1064, 666}, {1600, 1000}}},
        {{3840, 2160}, {{0, 0}, {1920, 1080}, {3840, 2160}}},
        {{5120, 2880}, {{0, 0}, {1280, 720}, {2560, 1440}, {5120, 2880}}},
        {{900, 1600}, {{900, 1600}}},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(SizesFor(r.source), r.sizes) << r.source.width << "x" << r.source.height;
    }
}

// Three sizes times the frame rates 12, 12 and 24 give nine entries, grouped by size. The repeated
// 12 is kept, so duplicates are not merged.
TEST(ScreenRecordParameterDetector, FullHdSourceKeepsNineCandidatesInOrder) {
    auto capture = std::make_shared<SizedCapture>(OXVideoSize{1920, 1080});
    auto detector = std::make_shared<DetectorImpl>();
    detector->setVideoCapture(capture);
    detector->automaticDetect();

    ASSERT_TRUE(detector->allTestsAreDone());
    const auto passed = detector->getLastDetectPassedParameters();
    struct Want {
        int w, h, fps, bps;
    };
    // The first size stands for the source and keeps the price of 0 × 0.
    const Want want[] = {
        {1920, 1080, 12, 786432},  {1920, 1080, 12, 786432},  {1920, 1080, 24, 786432},
        {1280, 720, 12, 1310720},  {1280, 720, 12, 1310720},  {1280, 720, 24, 1310720},
        {1920, 1080, 12, 2073600}, {1920, 1080, 12, 2073600}, {1920, 1080, 24, 2073600},
    };
    ASSERT_EQ(passed.size(), std::size(want));
    for (size_t i = 0; i < passed.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(passed[i].width, want[i].w);
        EXPECT_EQ(passed[i].height, want[i].h);
        EXPECT_EQ(passed[i].frameRate, want[i].fps);
        EXPECT_EQ(passed[i].bitrate, want[i].bps);
        EXPECT_EQ(passed[i].gopSize, 15 * want[i].fps);
        EXPECT_EQ(passed[i].achievedFrameRate, 30);
    }
    // Three candidates of 0 × 0 were resolved to 1920 × 1080, yet the capture was asked once: the
    // size is remembered, also across a second detection.
    EXPECT_EQ(capture->asked, 1) << "the source size is read once";
    detector->automaticDetect();
    EXPECT_EQ(capture->asked, 1);
}

// The achieved rate is 30 in each row, so the verdict depends on how far the wanted rate exceeds
// it: 31 still passes, 32 and 34 fail with a log line, 35 fails without one. The candidate is
// changed in place, on failure too.
TEST(ScreenRecordParameterDetector, FrameRateBandsOfTheTest) {
    struct Row {
        int fps;
        bool passes;
        bool logged;
    };
    const Row rows[] = {{12, true, false}, {31, true, false}, {32, false, true},
                        {34, false, true}, {35, false, false}};
    DetectorImpl detector;
    for (const Row& r : rows) {
        // A new capture for each row keeps the line logged for 34 from counting for 35.
        vrltest::LogCapture logs;
        Parameter p = Candidate(r.fps);
        EXPECT_EQ(detector.test(p), r.passes) << r.fps;
        EXPECT_EQ(logs.contains("adding framerate test result"), r.logged) << r.fps;
        EXPECT_EQ(p.gopSize, 15 * r.fps);
        EXPECT_EQ(p.achievedFrameRate, 30);
    }
    Parameter preset = Candidate(12);
    preset.gopSize = 7;
    detector.test(preset);
    EXPECT_EQ(preset.gopSize, 7) << "a GOP size given by the caller stays";
}

// Failures are counted over the whole detection. In the third row 40, 40 and 40 fail with 10 and
// 20 passing in between; the third failure ends the run before 30 is tried, which leaves 2
// entries.
TEST(ScreenRecordParameterDetector, FailureRuleEndsADetection) {
    struct Row {
        const char* name;
        std::vector<int> fps;
        size_t passed;  // entries in the result after the detection
    };
    // The previous result (one 20-fps entry) stays when nothing passes.
    const Row rows[] = {
        {"all pass", {10, 20, 30}, 3},
        {"third failure ends", {40, 40, 40, 10}, 1},
        {"failures need not be in a row", {40, 10, 40, 20, 40, 30}, 2},
        {"empty list", {}, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        DetectorImpl detector;
        detector.detect({Candidate(20)});
        std::vector<Parameter> candidates;
        for (int fps : r.fps) candidates.push_back(Candidate(fps));
        detector.detect(candidates);
        EXPECT_TRUE(detector.allTestsAreDone());
        EXPECT_EQ(detector.getLastDetectPassedParameters().size(), r.passed);
    }
}

TEST(ScreenRecordParameterDetector, FirstPassReplacesEarlierResults) {
    DetectorImpl detector;
    detector.detect({Candidate(10), Candidate(11)});
    // The failing 40 leaves the two earlier entries alone; the passing 13 then replaces both
    // instead of joining them.
    detector.detect({Candidate(40), Candidate(13, 640, 360)});
    const auto passed = detector.getLastDetectPassedParameters();
    ASSERT_EQ(passed.size(), 1u);
    EXPECT_EQ(passed[0].frameRate, 13);
    EXPECT_EQ(passed[0].width, 640);
}

TEST(ScreenRecordParameterDetector, StopLeavesTheDetectionUndoneUntilTheNextOne) {
    // Stopping from inside a test of a candidate: the capture answers the
    // size of a 0-width candidate while the detection runs.
    class StoppingCapture : public VRLVideoCapture {
    public:
        // A plain pointer, because the detector already shares ownership of the capture. It must
        // be set before a detection asks for the size, since the getter uses it unchecked.
        DetectorImpl* detector = nullptr;
        OXVideoSize getCaptureVideoSize() const override {
            detector->stopTest();
            return {800, 600};
        }
    };
    auto capture = std::make_shared<StoppingCapture>();
    DetectorImpl detector;
    capture->detector = &detector;
    detector.setVideoCapture(capture);
    // The 0 × 0 candidate makes the detector ask for the size, and that call stops the detection.
    // The candidate is still finished and kept at 800 wide; the two after it are not tried.
    detector.detect({Candidate(12, 0, 0), Candidate(12), Candidate(24)});
    EXPECT_FALSE(detector.allTestsAreDone());
    const auto passed = detector.getLastDetectPassedParameters();
    ASSERT_EQ(passed.size(), 1u) << "the detection ends after the candidate it was testing";
    EXPECT_EQ(passed[0].width, 800);

    detector.detect({Candidate(12), Candidate(24)});
    EXPECT_TRUE(detector.allTestsAreDone()) << "a new detection clears the stop";
    EXPECT_EQ(detector.getLastDetectPassedParameters().size(), 2u);
}

TEST(ScreenRecordParameterDetector, NoCaptureAndNoSourceSizeIsRefused) {
    DetectorImpl detector;
    detector.detect({Candidate(10)});
    // Without a capture there is no size to build candidates from, so the call leaves the 10-fps
    // result and the done state as they were.
    detector.automaticDetect();
    EXPECT_TRUE(detector.allTestsAreDone());
    EXPECT_EQ(detector.getLastDetectPassedParameters().size(), 1u);
    EXPECT_EQ(detector.getLastDetectPassedParameters()[0].frameRate, 10);
}

}  // namespace

/*
 * Checks how the size policy turns an image size, a bitrate and the size chosen last into an
 * output size. Each row of the tier table goes through run(), which builds a new policy, sets the
 * row's state and asks once, so rows cannot influence each other. The other tests look at the tier
 * table picked for a shape, at the log text and at images with an empty side. The log and
 * empty-image tests keep one policy across two calls, so there the order of calls matters.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "VRLKit/Video/DefVideoOutputSizeAdjuster.h"
#include "tests/support/LogCapture.h"

// Has to stay outside the anonymous namespace: gtest finds it through the argument's type, and
// without it a failed comparison would print raw bytes.
std::ostream& operator<<(std::ostream& os, const OXVideoSize& s) { return os << s.width << "x" << s.height; }

namespace {

struct SizeCase {
    OXVideoSize image;
    // 0x0, written {} in the rows, stands for no earlier choice. A low first tier is then doubled,
    // as when 180 becomes 640x360.
    OXVideoSize last;
    int bitrate;
    // The hint counts even with quick off: 1280x720 at 3000000 gives 640x360, while quick off
    // without the hint returns the image size.
    bool halfHint;
    bool quick;
    OXVideoSize expected;
};

OXVideoSize run(const SizeCase& c) {
    auto policy = createDefAdjuster(false);
    policy->setLastSize(c.last);
    policy->setHalfSizeHint(c.halfHint);
    policy->setEncoderSupportQuickSizeChange(c.quick);
    const OXVideoSize got = policy->calculateCurrSize(c.image, c.bitrate, 0, 30);
    EXPECT_EQ(policy->getLastSize(), got) << "the result becomes the last size";
    return got;
}

TEST(DefVideoOutputSizeAdjuster, TierTable) {
    // Rows with the same image and bitrate but another last size pin the hysteresis: at 300000 a
    // 1280x720 image stays at 320x180 or at 640x360, whichever it had. The step up from 320x180
    // shows at 450000, the step down from 640x360 at 150000.
    const SizeCase cases[] = {
        // 720p landscape, first choice: below the 360 tier's step-up, 640x360
        // (the 180 tier doubled); from 640000 on, the image size.
        {{1280, 720}, {}, 100000, false, true, {640, 360}},
        {{1280, 720}, {}, 150000, false, true, {640, 360}},
        {{1280, 720}, {}, 500000, false, true, {640, 360}},
        {{1280, 720}, {}, 639999, false, true, {640, 360}},
        {{1280, 720}, {}, 640000, false, true, {1280, 720}},
        // Hysteresis from 640x360.
        {{1280, 720}, {640, 360}, 150000, false, true, {320, 180}},
        {{1280, 720}, {640, 360}, 300000, false, true, {640, 360}},
        {{1280, 720}, {640, 360}, 550000, false, true, {640, 360}},
        {{1280, 720}, {640, 360}, 700000, false, true, {1280, 720}},
        {{1280, 720}, {320, 180}, 300000, false, true, {320, 180}},
        {{1280, 720}, {320, 180}, 450000, false, true, {640, 360}},
        {{1920, 1080}, {}, 150000, false, true, {640, 360}},
        {{1920, 1080}, {640, 360}, 150000, false, true, {320, 180}},
        {{1920, 1080}, {1280, 720}, 1400000, false, true, {1280, 720}},
        {{1920, 1080}, {1280, 720}, 1600000, false, true, {1920, 1080}},
        {{1920, 1080}, {1280, 720}, 2500000, false, true, {1920, 1080}},
        // Short side at most 480: never scaled.
        {{640, 480}, {}, 10000, false, true, {640, 480}},
        {{640, 360}, {}, 10000, false, true, {640, 360}},
        {{320, 240}, {}, 10000, false, true, {320, 240}},
        // Portrait images are oriented like the image.
        {{720, 1280}, {360, 640}, 700000, false, true, {720, 1280}},
        {{720, 1280}, {360, 640}, 150000, false, true, {180, 320}},
        {{720, 1280}, {}, 150000, false, true, {360, 640}},
        // 1920x1088 is not 16:9 by the 0.012 rule: the other-shape tiers.
        {{1920, 1088}, {}, 500000, false, true, {848, 480}},
        {{1920, 1088}, {}, 30000, false, true, {848, 480}},
        {{1920, 1088}, {848, 480}, 800000, false, true, {1272, 720}},
        // 4:3 large image: 240 first choice is doubled.
        {{1440, 1080}, {}, 30000, false, true, {640, 480}},
        // Quick size change off: always the image.
        {{1280, 720}, {}, 100000, false, false, {1280, 720}},
        {{1920, 1080}, {640, 360}, 10, false, false, {1920, 1080}},
        // Half-size hint.
        {{1920, 1080}, {}, 3000000, true, true, {1280, 720}},
        {{1920, 1088}, {}, 3000000, true, true, {1280, 720}},
        {{1080, 1920}, {}, 3000000, true, true, {720, 1280}},
        {{1920, 1080}, {1280, 720}, 3000000, true, false, {1280, 720}},
        {{1920, 1080}, {}, 150000, true, true, {640, 360}},
        {{1280, 720}, {}, 3000000, true, true, {640, 360}},
        {{1280, 720}, {640, 360}, 3000000, true, true, {640, 360}},
        {{720, 1280}, {}, 3000000, true, true, {360, 640}},
        {{1280, 720}, {}, 3000000, true, false, {640, 360}},
    };
    for (const SizeCase& c : cases) {
        EXPECT_EQ(run(c), c.expected) << "image " << c.image << " last " << c.last << " bitrate " << c.bitrate
                                      << " half " << c.halfHint << " quick " << c.quick;
    }
}

TEST(DefVideoOutputSizeAdjuster, TablesByShape) {
    // 1920/1088 is about 1.765, 0.013 away from 16:9 (1.778), and gets a table that starts at 240.
    // 426/240 is 1.775, only 0.003 away, and gets one that starts at 180.
    const struct {
        int longSide, shortSide;
        size_t tiers;
        int firstShort;
    } rows[] = {{1280, 720, 4, 180}, {640, 360, 4, 180}, {320, 180, 4, 180}, {426, 240, 2, 180},
                {1920, 1088, 4, 240}, {640, 480, 1, 240}, {1440, 1080, 4, 240}};
    for (const auto& r : rows) {
        const auto t = DefVideoOutputSizeAdjuster::tableFor(r.longSide, r.shortSide);
        EXPECT_EQ(t.count, r.tiers) << r.longSide << "x" << r.shortSide;
        EXPECT_EQ(t.tiers[0].shortSide, r.firstShort) << r.longSide << "x" << r.shortSide;
    }
}

TEST(DefVideoOutputSizeAdjuster, LogsChangesAndTooSmallSteps) {
    vrltest::LogCapture log;
    auto policy = createDefAdjuster(true);
    policy->calculateCurrSize({1280, 720}, 150000, 0, 30);
    // ret is the tier before doubling: 180 here, though the size logged next is 640*360.
    EXPECT_TRUE(log.contains("input: suggestBitrate:150000,lastHeight:0,height:720,is169:1,confcnt:4,ret:180"));
    EXPECT_TRUE(log.contains("to size changing to: 640*360. image:1280*720, last:0*0. bitrate:150000"));
    // 1920x1088 at the 1080 tier would keep more than 70% of the pixels.
    policy->setLastSize({1272, 720});
    // Drops the first call's messages, so the check below can only match the second call.
    log.clear();
    // Scaling to the 1080 tier gives a width of 1920*1080/1088 = 1905.9, logged as 1908, a
    // multiple of 4. 1908x1080 still has about 98.6% of the image's pixels, so the image size
    // comes back unscaled.
    EXPECT_EQ(policy->calculateCurrSize({1920, 1088}, 1600000, 0, 30), (OXVideoSize{1920, 1088}));
    EXPECT_TRUE(log.contains("tosize 1908*1080 change too small from origin:1920*1088. ignore."));
}

TEST(DefVideoOutputSizeAdjuster, EmptyImagePassesThrough) {
    auto policy = createDefAdjuster(false);
    EXPECT_EQ(policy->calculateCurrSize({0, 0}, 150000, 0, 30), (OXVideoSize{0, 0}));
    policy->setHalfSizeHint(true);
    // Only the width is checked with the hint on; this test leaves the height open.
    EXPECT_EQ(policy->calculateCurrSize({0, 720}, 150000, 0, 30).width, 0);
}

}  // namespace

// The capture-format order and the size choice, built with the standard
// library's debug mode, whose sort checks that the comparator is a strict
// weak ordering.

#include <gtest/gtest.h>

#include <algorithm>

#include "VRLKit/DeviceUtil/NativeCameraInfo.h"

namespace {

// Sets only size and rate, so the codec and pixel format keep their defaults, which the last test
// prints as 0.
NativeCameraSupportParam p(int w, int h, int fps = 30) {
    NativeCameraSupportParam x;
    x.width = w;
    x.height = h;
    x.fps = fps;
    return x;
}

// Sorts before returning, so every index into params in these tests is a position in sorted order,
// not in the order the formats were passed.
NativeCameraInfo camera(std::vector<NativeCameraSupportParam> params) {
    NativeCameraInfo c;
    c.device.id = "cam";
    c.params = std::move(params);
    sortDevideParamList(c);
    return c;
}

TEST(NativeCameraOrder, SameSizeRatesRunDownToFortyThenUpAboveIt) {
    struct Case {
        std::vector<int> rates;
        std::vector<int> expected;
    };
    // Rates up to 40 come first, highest to lowest, and rates above 40 follow, lowest to highest.
    // So {60, 40, 41, 39, 1} splits into 40, 39, 1 and then 41, 60. The last row shows that
    // duplicates are kept.
    const std::vector<Case> cases = {
        {{15, 25, 30, 50, 60}, {30, 25, 15, 50, 60}},
        {{60, 40, 41, 39, 1}, {40, 39, 1, 41, 60}},
        {{30, 30, 5}, {30, 30, 5}},
    };
    for (const auto& c : cases) {
        std::vector<NativeCameraSupportParam> params;
        for (int r : c.rates) params.push_back(p(640, 480, r));
        const auto cam = camera(params);
        std::vector<int> got;
        for (const auto& x : cam.params) got.push_back(x.fps);
        EXPECT_EQ(got, c.expected);
    }
}

TEST(NativeCameraOrder, LargerAreaThenWidthThenHeightComeFirst) {
    // 1280x720 and 720x1280 both cover 921600 pixels, so only the width puts the landscape one
    // first. The 60 fps entry shares a size with a 30 fps one, which brings in the rate order.
    const auto cam = camera({p(640, 480), p(1280, 720), p(720, 1280), p(1920, 1080), p(1280, 720, 60)});
    std::vector<std::pair<int, int>> got;
    for (const auto& x : cam.params) got.emplace_back(x.width, x.height);
    const std::vector<std::pair<int, int>> want = {{1920, 1080}, {1280, 720}, {1280, 720}, {720, 1280}, {640, 480}};
    EXPECT_EQ(got, want);
    // The 30 fps format precedes the 60 fps one of the same size, because 60 lies above the limit
    // of 40.
    EXPECT_EQ(cam.params[1].fps, 30);
    // With equal areas the result is the width difference, 1280 - 720 = 560, and swapping the
    // operands flips the sign. The rate plays no part, as the 30 against 5 fps check shows.
    EXPECT_EQ(p(1280, 720).compareSize(p(720, 1280)), 560);
    EXPECT_EQ(p(720, 1280).compareSize(p(1280, 720)), -560);
    EXPECT_EQ(p(640, 480).compareSize(p(640, 480, 5)), 0);
    EXPECT_GT(p(1920, 1080).compareSize(p(640, 480)), 0);
}

// Every pair and triple of a mixed set: irreflexive, asymmetric, transitive,
// and incomparability is transitive.
TEST(NativeCameraOrder, TheComparatorIsAStrictWeakOrdering) {
    std::vector<NativeCameraSupportParam> all;
    // The sizes include two pairs of equal area, 640x480 with 480x640 and 1280x720 with 960x960,
    // so the tie-breaks are reached. The rates lie on both sides of 40, where the direction of the
    // order changes.
    for (auto [w, h] : std::vector<std::pair<int, int>>{{640, 480}, {480, 640}, {1280, 720}, {0, 0}, {960, 960}}) {
        for (int fps : {1, 15, 39, 40, 41, 60}) all.push_back(p(w, h, fps));
    }
    // Two formats count as equivalent when neither goes before the other, which is how std::sort
    // sees equality.
    auto eq = [](const NativeCameraSupportParam& a, const NativeCameraSupportParam& b) {
        return !cameraParamBefore(a, b) && !cameraParamBefore(b, a);
    };
    for (const auto& a : all) {
        EXPECT_FALSE(cameraParamBefore(a, a));
        for (const auto& b : all) {
            EXPECT_FALSE(cameraParamBefore(a, b) && cameraParamBefore(b, a));
            for (const auto& c : all) {
                if (cameraParamBefore(a, b) && cameraParamBefore(b, c)) {
                    EXPECT_TRUE(cameraParamBefore(a, c));
                }
                if (eq(a, b) && eq(b, c)) {
                    EXPECT_TRUE(eq(a, c));
                }
            }
        }
    }
    // A 1 to 60 fps range, as the enumeration expands it, sorts cleanly.
    std::vector<NativeCameraSupportParam> range;
    // All entries share one size, so the rates alone decide: 40 down to 1 fill indexes 0 to 39,
    // and 41 up to 60 fill 40 to 59.
    for (int fps = 60; fps >= 1; --fps) range.push_back(p(1280, 720, fps));
    const auto cam = camera(range);
    EXPECT_EQ(cam.params.front().fps, 40);
    EXPECT_EQ(cam.params[40].fps, 41);
    EXPECT_EQ(cam.params.back().fps, 60);
}

// A smaller format is preferred to a larger one even when only the larger one has the requested
// ratio: 960x540 is 16:9, yet 640x480 wins over 1280x720. A larger format is taken when nothing
// smaller exists, or when it is only slightly larger with a close ratio, as 864x480 (1.80) is for
// 854x480 (about 1.78).
TEST(NativeCameraOrder, AutoSelectBySizePicksTheNearestFormat) {
    struct Case {
        const char* what;
        std::vector<NativeCameraSupportParam> params;
        int w, h;
        std::pair<int, int> expected;  // chosen size; {-1,-1} for none
    };
    std::vector<NativeCameraSupportParam> range;
    for (int fps = 30; fps >= 1; --fps) range.push_back(p(1280, 720, fps));
    const std::vector<Case> cases = {
        {"exact size, first rate", range, 1280, 720, {1280, 720}},
        {"first smaller when no ratio fits", {p(1920, 1080), p(1280, 720), p(640, 480)}, 960, 540, {640, 480}},
        {"smaller of the same ratio", {p(1920, 1080), p(1280, 720), p(640, 360)}, 960, 540, {640, 360}},
        {"the smallest larger when none is smaller", {p(1920, 1080), p(1280, 720)}, 640, 360, {1280, 720}},
        {"854x480 takes a slightly larger near ratio", {p(1280, 720), p(864, 480)}, 854, 480, {864, 480}},
        {"0x0 gives the last format", {p(1920, 1080), p(640, 480)}, 0, 0, {640, 480}},
        {"no formats", {}, 640, 480, {-1, -1}},
        {"portrait request", {p(1920, 1080), p(720, 1280), p(360, 640)}, 540, 960, {360, 640}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto cam = camera(c.params);
        // The result is an index into the sorted list, so it has to be used with the params of
        // this same object.
        const int i = cam.autoSelectBySize(c.w, c.h);
        // A negative width marks a case with no answer. The loop moves on here because -1 must not
        // be used as an index below.
        if (c.expected.first < 0) {
            EXPECT_EQ(i, -1);
            continue;
        }
        ASSERT_GE(i, 0);
        EXPECT_EQ(std::make_pair(cam.params[i].width, cam.params[i].height), c.expected);
        // All entries of this case have the same size, so only the index can show that the first
        // one, at 30 fps, was picked.
        if (std::string(c.what) == "exact size, first rate") {
            EXPECT_EQ(i, 0);
        }
    }
}

TEST(NativeCameraOrder, EqualityIgnoresRatesAndNames) {
    auto a = camera({p(1280, 720, 30), p(640, 480, 30)});
    auto b = camera({p(1280, 720, 25), p(640, 480, 5)});
    b.device.name = "other";
    b.index = 3;
    EXPECT_TRUE(a == b);
    // After sorting, index 1 is the 640x480 entry. Unlike the rate, the pixel format takes part in
    // equality.
    b.params[1].pix_fmt = 1;
    EXPECT_FALSE(a == b);
    auto c = camera({p(1280, 720)});
    EXPECT_FALSE(a == c);
    EXPECT_EQ(
        camera({p(2, 1, 7)}).testToString(),
        "NativeCameraInfo :\nindex: 0\ndevice_name: \ndevice_id: cam\n\tsize: 2x1, fps: 7, codec_id: 0, pix_fmt: 0\n");
}

}  // namespace

// The bitrate decision's pure stages on worked examples: each row's figures
// are worked out by hand in its comment.
#include <gtest/gtest.h>

#include "VRLSdwan/Metrix/MetrixBitrateStages.h"

namespace {

using namespace vrl::metrix;

ParticipantSurvey survey(int members, int micOpen, int minAll, bool hasMain, int minMain, int minThumb) {
    ParticipantSurvey s;
    s.members = members;
    s.micOpen = micOpen;
    s.minAll = minAll;
    s.hasMain = hasMain;
    s.minMain = minMain;
    s.minThumb = minThumb;
    return s;
}

TEST(BitrateStages, CandidatesFromTheSurveyAndTheUplink) {
    const struct {
        const char* what;
        ParticipantSurvey in;
        int uplink;
        BitrateCandidates out;
    } cases[] = {
        // Nobody measured: the overhead-adjusted "none" stays none, so main
        // 320 and thumb and all-share at the 64 floor; 800 > 320 + 360.
        {"alone", ParticipantSurvey{}, 800, {0, 320, 64, 320, 64, false}},
        {"alone, weak uplink", ParticipantSurvey{}, 600, {0, 320, 64, 320, 64, true}},
        // minMain 300 lies in [280, 320): raised to 320. (1000 - 18 - 80) / 2 = 451.
        {"main in the floor band", survey(3, 2, 1000, true, 300, kNoBandwidth), 2000, {2, 320, 64, 320, 451, false}},
        {"main above the band", survey(3, 2, 1000, true, 500, kNoBandwidth), 2000, {2, 500, 64, 500, 451, false}},
        // No main: the thumbnail's downlink is the main candidate;
        // (200 - 12 - 80) / 1 = 108; 300 <= 150 + 360.
        {"thumbnail only", survey(2, 1, 200, false, kNoBandwidth, 150), 300, {1, 150, 150, 150, 108, true}},
        // (100 - 24 - 80) / 1 = -4: below 64, so main floor and share 64.
        {"starved downlinks", survey(4, 0, 100, false, kNoBandwidth, kNoBandwidth), 100, {0, -4, 64, 64, 64, true}},
        // Thumbnail capped at 1000; nine open microphones count as six:
        // (5000 - 60 - 80) / 6 = 810.
        {"caps", survey(10, 9, 5000, false, kNoBandwidth, 5000), 8000, {6, 5000, 1000, 5000, 810, false}},
    };
    for (const auto& c : cases) {
        const BitrateCandidates got = bitrateCandidates(c.in, c.uplink);
        EXPECT_EQ(got.micShares, c.out.micShares) << c.what;
        EXPECT_EQ(got.main, c.out.main) << c.what;
        EXPECT_EQ(got.thumb, c.out.thumb) << c.what;
        EXPECT_EQ(got.mainOrFloor, c.out.mainOrFloor) << c.what;
        EXPECT_EQ(got.allShare, c.out.allShare) << c.what;
        EXPECT_EQ(got.limitedByUp, c.out.limitedByUp) << c.what;
    }
}

TEST(BitrateStages, ShareOfAllKeepsLargeDownlinksIn64Bits) {
    BitrateCandidates c;
    c.allShare = 451;
    EXPECT_EQ(shareOfAll(c, 80), 300);  // 36080 / 120
    c.allShare = 2000000000;
    EXPECT_EQ(shareOfAll(c, 100), 1666666666);
}

StreamSplitInputs split(int total, int allShare, int thumbBudget, int soft, bool hasMain, bool hasThumb, int showingMe,
                        bool limited, bool muted) {
    StreamSplitInputs in;
    in.total = total;
    in.allShare = allShare;
    in.thumbBudget = thumbBudget;
    in.softLimit = soft;
    in.hasMain = hasMain;
    in.hasThumb = hasThumb;
    in.showingMe = showingMe;
    in.limitedByUp = limited;
    in.ownMuted = muted;
    return in;
}

TEST(BitrateStages, TotalSplitIntoAudioThumbnailAndMain) {
    const struct {
        const char* what;
        StreamSplitInputs in;
        StreamRates out;  // audio, thumb, main
    } cases[] = {
        // audio min(300, 20% of 1000) = 200; thumb 5120/120 - 200 < 13 -> 13; main 80%.
        {"main, room to spare", split(1000, 300, 5120, 0, true, false, 1, false, false), {200, 13, 800}},
        // audio min(200, 8000/240 = 33); thumb 66 - 33 = 33; main 800 - 33.
        {"main, uplink-bound", split(1000, 300, 8000, 0, true, true, 2, true, false), {33, 33, 767}},
        // Nobody shows this user: 12/12 and audio raised to max(2*60/3, 40).
        {"unseen", split(60, 20, 5120, 0, false, false, 0, false, false), {40, 12, 12}},
        // Muted with a small thumbnail budget: audio 6, thumb 42 - 6 = 36,
        // main clamp(450 - 36, 24, 100).
        {"muted", split(500, 300, 5120, 0, false, false, 1, true, true), {6, 36, 100}},
        // audio 30; thumb 133 - 30 = 103; main clamp(150 - 103, 24, 200).
        {"thumbnail only", split(150, 200, 16000, 0, false, true, 1, false, false), {30, 103, 47}},
        // audio min(1000, 600) -> 400 without thumbnails -> soft limit 200
        // allows 200 / 2 = 100.
        {"soft limit", split(3000, 1000, 5120, 200, true, false, 1, false, false), {100, 13, 2400}},
    };
    for (const auto& c : cases) {
        const StreamRates got = splitStreams(c.in);
        EXPECT_EQ(got.audio, c.out.audio) << c.what;
        EXPECT_EQ(got.thumb, c.out.thumb) << c.what;
        EXPECT_EQ(got.main, c.out.main) << c.what;
    }
}

VideoSizeInputs view(int soft, int showingMe, float ratio, int size, float bigShare) {
    VideoSizeInputs in;
    in.total = 1000;
    in.softLimit = soft;
    in.showingMe = showingMe;
    in.biggestRatio = ratio;
    in.biggestSize = size;
    in.bigViewShare = bigShare;
    return in;
}

TEST(BitrateStages, MainFollowsHowLargeThisUserIsShown) {
    constexpr int kFullHd = 1920 * 1080;
    const struct {
        const char* what;
        StreamRates split;  // audio, thumb, main before
        VideoSizeInputs in;
        int main;
        int thumb;
    } cases[] = {
        // Below 221 only the 201 cap applies (101 when nobody shows this user).
        {"small main", {50, 30, 200}, view(0, 1, 0.5f, 100000, 0), 200, 30},
        {"small main, unseen", {50, 30, 200}, view(0, 0, 0.5f, 100000, 0), 101, 30},
        {"no view facts", {50, 30, 500}, view(0, 2, 0, 0, 0), 201, 30},
        // Full screen at 1080p: cap min(1000, 6220); by ratio 0.25 -> 262,
        // boosted by 1.1 for one viewer to 1000 * 0.275 = 275.
        {"quarter of the screen", {50, 100, 1000}, view(0, 1, 0.25f, kFullHd, 0), 275, 100},
        // Same rate, thumbnail above it is cut to it.
        {"thumbnail cut", {50, 400, 1000}, view(0, 1, 0.25f, kFullHd, 0), 275, 275},
        // A 200000-pixel view caps at min(622, 600 / 1.06) = 566; the cut
        // thumbnail keeps 80 % of 275.
        {"small view", {50, 400, 1000}, view(0, 1, 0.25f, 200000, 0), 275, 220},
        // Soft limit 300: factor ln(3) * 0.13 + 0.2274 = 0.370; cap 280 gives
        // 103, boosted 1.2 for a big-view share of 0.5 to 123; by ratio
        // (800 - 150) * 0.15 * 1.4 + 150 = 286; the smaller wins.
        {"soft limit", {50, 50, 800}, view(300, 3, 0.15f, 100000, 0.5f), 123, 50},
    };
    for (const auto& c : cases) {
        const StreamRates got = adjustMainForVideoSize(c.split, c.in);
        EXPECT_EQ(got.main, c.main) << c.what;
        EXPECT_EQ(got.thumb, c.thumb) << c.what;
        EXPECT_EQ(got.audio, c.split.audio) << c.what;
    }
}

TEST(BitrateStages, AudioNeverAboveBothVideosUnderASmallSoftLimit) {
    const struct {
        StreamRates rates;
        int soft;
        int audio;
    } cases[] = {
        {{80, 40, 50}, 100, 50},  // above both: the larger video
        {{80, 40, 50}, 300, 80},  // soft limit outside 81..239
        {{80, 40, 50}, 0, 80},    // no soft limit
        {{30, 40, 50}, 100, 30},  // not above both
    };
    for (const auto& c : cases) EXPECT_EQ(finalAudio(c.rates, c.soft), c.audio) << c.soft;
}

}  // namespace

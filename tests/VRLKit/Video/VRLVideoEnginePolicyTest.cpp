// The video engine's decision tables, checked without captures or sessions.

#include <gtest/gtest.h>

#include <deque>

#include "VRLKit/Video/VRLVideoEnginePolicy.h"
#include "VRLSdwan/Metrix/OXMemberUIOfMeInfo.h"

using namespace vrl::video;

namespace {

// Checks the pure decision functions of the video engine against tables of inputs and expected
// results: capture sizes, presets, frame rates, codec choice, bitrate cuts and load levels. State
// such as the current level, the clock and the time of the last change is passed in as arguments,
// so the tests need no waiting. The one random input, the coin of the send decision, is replaced
// by a scripted list of draws. Sizes are compared exactly, width with width, so 720x1280 does not
// match 1280x720.
bool sameSize(const OXVideoSize& a, const OXVideoSize& b) { return a.width == b.width && b.height == a.height; }

// Coins the decision draws, in order; running out is a test fault.
struct ScriptedCoin {
    std::deque<bool> draws;
    int drawn = 0;
    // The returned function captures this object by pointer, so the ScriptedCoin must outlive it
    // and stay where it is. With no draws left it records a failure and returns false before
    // front() could be called on an empty deque.
    Coin fn() {
        return [this] {
            ++drawn;
            if (draws.empty()) {
                ADD_FAILURE() << "unexpected coin draw";
                return false;
            }
            const bool b = draws.front();
            draws.pop_front();
            return b;
        };
    }
};

// Builds a member's view as the codec choice reads it. The pairs fill the capacity table from
// index 0 and the remaining entries keep their defaults, so an empty list stands for a member that
// announced no codecs. The list must fit the table, since the index is not checked.
std::shared_ptr<OXMemberUIOfMeInfo> viewWith(std::initializer_list<std::pair<int, int>> pairs, int16_t value = 0,
                                             uint8_t streamType = 0) {
    auto v = std::make_shared<OXMemberUIOfMeInfo>();
    size_t i = 0;
    for (const auto& p : pairs) {
        v->decoderCapacity.entries[i].codec = p.first;
        v->decoderCapacity.entries[i].capability = p.second;
        ++i;
    }
    v->decoderCapacity.value = value;
    v->streamType = streamType;
    return v;
}

}  // namespace

// A maximum of 0x0 means no limit. The expected sizes are wide even when the maximum is upright:
// the maximum only limits the size, it does not turn the capture.
TEST(VRLVideoEnginePolicy, CaptureSizeFollowsPresetAndMaximum) {
    struct Case {
        int preset;
        OXVideoSize max;
        OXVideoSize expected;
    };
    // Preset 42 is outside the known range and falls back to 1280x720, the size of preset 3.
    const Case cases[] = {
        {1, {0, 0}, {640, 360}},        {2, {0, 0}, {848, 480}},      {3, {0, 0}, {1280, 720}},
        {6, {0, 0}, {1920, 1080}},      {7, {0, 0}, {3840, 2160}},    {42, {0, 0}, {1280, 720}},
        {6, {1280, 720}, {1280, 720}},  // same orientation, larger: the maximum
        {6, {720, 1280}, {1280, 720}},  // other orientation: the maximum turned
        {4, {480, 848}, {848, 480}},    // fits once turned: the preset stays
        {1, {1280, 720}, {640, 360}},   // smaller than the maximum: unchanged
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(sameSize(limitedCaptureSize(c.preset, c.max), c.expected))
            << "preset " << c.preset << " max " << c.max.width << "x" << c.max.height;
    }
}

// Orientation does not matter here, and 0 is the answer for a size that matches no preset. The
// mapping is not the inverse of the capture table: preset 3 captures 1280x720, but that size maps
// back to 5.
TEST(VRLVideoEnginePolicy, PresetOfSizes) {
    struct Case {
        OXVideoSize size;
        int capture;
        int max;
    };
    // The two functions differ in one row only: 640x360 is 0 as a capture size but 1 as a maximum.
    // Sizes close to 848x480, such as 856x480 and 480x864, still count as preset 4.
    const Case cases[] = {
        {{1280, 720}, 5, 5}, {{720, 1280}, 5, 5}, {{1920, 1080}, 6, 6}, {{2160, 3840}, 7, 7}, {{848, 480}, 4, 4},
        {{480, 864}, 4, 4},  {{856, 480}, 4, 4},  {{640, 360}, 0, 1},   {{640, 480}, 0, 0},   {{0, 0}, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(presetOfCaptureSize(c.size), c.capture) << c.size.width << "x" << c.size.height;
        EXPECT_EQ(presetOfMaxSize(c.size), c.max) << c.size.width << "x" << c.size.height;
    }
}

// Accepting and storing are separate answers. 1920x1080 without hardware H.264 on 2 cores is
// refused, yet 1280x720 is stored in its place, whereas a zero or negative side is refused and
// stores nothing.
TEST(VRLVideoEnginePolicy, MaximumSizeChoice) {
    struct Case {
        OXVideoSize wanted;
        bool hw264;
        int cores;
        bool accepted;
        bool store;
        OXVideoSize stored;
    };
    // Hardware H.264 or four cores is enough for 1920x1080, and 1280x720 passes even on one core
    // without hardware.
    const Case cases[] = {
        {{864, 480}, true, 8, true, true, {848, 480}},
        {{480, 864}, true, 8, true, true, {480, 848}},
        // Same area as 864 by 480, but a different shape: kept as given.
        {{720, 576}, true, 8, true, true, {720, 576}},
        {{0, 720}, true, 8, false, false, {0, 0}},
        {{1280, -1}, true, 8, false, false, {0, 0}},
        {{1920, 1080}, false, 2, false, true, {1280, 720}},
        {{1920, 1080}, true, 2, true, true, {1920, 1080}},
        {{1920, 1080}, false, 4, true, true, {1920, 1080}},
        {{1280, 720}, false, 1, true, true, {1280, 720}},
    };
    for (const auto& c : cases) {
        const auto r = chooseMaxVideoSize(c.wanted, c.hw264, c.cores);
        SCOPED_TRACE(std::to_string(c.wanted.width) + "x" + std::to_string(c.wanted.height));
        EXPECT_EQ(r.accepted, c.accepted);
        EXPECT_EQ(r.store, c.store);
        // The size means something only when it is to be stored, so the 0x0 in the refused rows is
        // not compared.
        if (c.store) {
            EXPECT_TRUE(sameSize(r.size, c.stored));
        }
    }
}

TEST(VRLVideoEnginePolicy, DefaultFrameRate) {
    struct Case {
        int preset;
        OXVideoSize max;
        // The high CPU flag is set in low-end rows only, where it lowers the rate: 15 to 12, 12 to
        // 10 and 10 to 8.
        bool lowEnd, allPreChecked, hevc, cpuHigh;
        int expected;
    };
    const Case cases[] = {
        {0, {0, 0}, false, false, false, false, 30},  // desktop before the probe
        {0, {0, 0}, false, true, true, false, 30},    // decodes HEVC
        {0, {0, 0}, false, true, false, false, 20},   // no HEVC: table by level 0
        {1, {0, 0}, false, true, false, false, 24},
        {6, {0, 0}, false, true, false, false, 18},
        {7, {0, 0}, false, true, false, false, 15},  // level 7 is past the table
        // Preset 6 is level 6, capped by a 720p maximum at level 5.
        {6, {1280, 720}, false, true, false, false, 20},
        // A small maximum gives level 1.
        {0, {320, 240}, false, true, false, false, 24},
        {1, {0, 0}, true, false, false, false, 15},
        {1, {0, 0}, true, false, false, true, 12},
        {3, {0, 0}, true, false, false, false, 12},
        {3, {0, 0}, true, false, false, true, 10},
        {6, {0, 0}, true, false, false, false, 10},
        {6, {0, 0}, true, false, false, true, 8},
    };
    for (const auto& c : cases) {
        // A fresh input for each row, so that nothing carries over from the row before.
        DefaultRateInput in;
        in.preset = c.preset;
        in.maxSize = c.max;
        in.lowEnd = c.lowEnd;
        in.allPreChecked = c.allPreChecked;
        in.decodesHevc = c.hevc;
        in.cpuHigh = c.cpuHigh;
        EXPECT_EQ(defaultFrameRate(in), c.expected) << "preset " << c.preset << " lowEnd " << c.lowEnd;
    }
}

// The rows follow the order of precedence: a fixed codec wins outright, then a sender without
// hardware HEVC gets H.264, and only then does the member's view count.
TEST(VRLVideoEnginePolicy, CodecTowardsAMember) {
    struct Case {
        const char* what;
        VideoCodecCategory configured;
        bool hwHevc;
        bool thumb;
        // A null view and a view with an empty capacity must give the same result: HEVC for the
        // main stream, H.264 for the thumbnail.
        std::shared_ptr<OXMemberUIOfMeInfo> view;
        VideoCodecCategory expected;
    };
    // In each pair the first number is the codec, 1 for H.264 and 2 for HEVC, and the second its
    // decoding support, where 1 is software and 2 hardware. Software HEVC is chosen only with a
    // capacity value of 1, the spare CPU case.
    const Case cases[] = {
        {"fixed codec", VIDEO_CODEC_VP8, true, false, nullptr, VIDEO_CODEC_VP8},
        {"no hardware HEVC", VIDEO_CODEC_AUTO, false, false, viewWith({{1, 3}, {2, 3}}), VIDEO_CODEC_H264},
        {"no view, main", VIDEO_CODEC_AUTO, true, false, nullptr, VIDEO_CODEC_H265},
        {"no view, thumb", VIDEO_CODEC_AUTO, true, true, nullptr, VIDEO_CODEC_H264},
        {"empty capacity, main", VIDEO_CODEC_AUTO, true, false, viewWith({}), VIDEO_CODEC_H265},
        {"empty capacity, thumb", VIDEO_CODEC_AUTO, true, true, viewWith({}), VIDEO_CODEC_H264},
        {"stream type 2 keeps main", VIDEO_CODEC_AUTO, true, false, viewWith({{1, 3}}, 0, 2), VIDEO_CODEC_AUTO},
        {"stream type 2 keeps main, none", VIDEO_CODEC_NONE, true, false, viewWith({{1, 3}}, 0, 2),
         VIDEO_CODEC_NONE},
        {"stream type 1 keeps thumb", VIDEO_CODEC_AUTO, true, true, viewWith({{1, 3}}, 0, 1), VIDEO_CODEC_AUTO},
        {"stream type 1 on main walks on", VIDEO_CODEC_AUTO, true, false, viewWith({{1, 3}}, 0, 1),
         VIDEO_CODEC_H264},
        {"no H.264 decoding", VIDEO_CODEC_AUTO, true, false, viewWith({{2, 3}}), VIDEO_CODEC_H265},
        {"H.264 only", VIDEO_CODEC_AUTO, true, false, viewWith({{1, 3}}), VIDEO_CODEC_H264},
        {"soft HEVC, spare CPU", VIDEO_CODEC_AUTO, true, false, viewWith({{1, 3}, {2, 1}}, 1), VIDEO_CODEC_H265},
        {"soft HEVC, busy", VIDEO_CODEC_AUTO, true, false, viewWith({{1, 3}, {2, 1}}, 0), VIDEO_CODEC_H264},
        {"hard HEVC", VIDEO_CODEC_AUTO, true, false, viewWith({{1, 1}, {2, 2}}), VIDEO_CODEC_H265},
        // The walk stops at the first empty pair.
        {"HEVC after an empty pair", VIDEO_CODEC_AUTO, true, false, viewWith({{1, 3}, {-1, 0}, {2, 3}}),
         VIDEO_CODEC_H264},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decideCodec(c.configured, c.hwHevc, c.thumb, c.view), c.expected) << c.what;
    }
}

// Each row fixes the rule chosen, the resulting rates and the exact number of coin draws. Divided
// rates are cut to whole numbers.
TEST(VRLVideoEnginePolicy, SendDecisionRules) {
    struct Case {
        const char* what;
        SendInput in;
        std::deque<bool> coins;
        bool dropAll;
        SendRule rule;
        int main;
        int thumb;
        bool encodeThumb;
    };
    // A call in which a thumbnail may be sent: mode 2, three participants and a thumbnail stream.
    // The maximum average lies far above the main rate and both overflows are 1, so neither
    // changes a result until a row says so. Ratio, permit and repair keep the defaults of
    // SendInput.
    auto base = [] {
        SendInput in;
        in.main = 1000;
        in.thumb = 200;
        in.maxAverage = 500000;
        in.callMode = 2;
        in.participants = 3;
        in.hasThumbStream = true;
        in.mainOverflow = 1.0f;
        in.thumbOverflow = 1.0f;
        return in;
    };
    // Applies a row's changes to a new copy of the base, so a row shows just what sets it apart.
    auto with = [&](auto fn) {
        SendInput in = base();
        fn(in);
        return in;
    };
    const Case cases[] = {
        {"under the permit", with([](SendInput& i) { i.ratio = 0.5f; }), {}, false, SendRule::None, 1000, 200, true},
        {"exactly 3.0 still encodes", with([](SendInput& i) {
             // The limit itself is still sent: 1000 / 3 = 333 and 200 / 3 = 66.
             i.ratio = 3.0f;
             i.permit = 600;
         }),
         {}, false, SendRule::Scaled, 333, 66, true},
        {"3.01 drops", with([](SendInput& i) { i.ratio = 3.01f; }), {}, true, SendRule::None, 1000, 200, false},
        {"low repair scales both", with([](SendInput& i) {
             // Same permit as the thumbnail rows below, but with repair at 30 both streams are
             // simply divided by the ratio: 1000 / 2 and 200 / 2.
             i.ratio = 2.0f;
             i.permit = 400;
             i.repair = 30;
         }),
         {}, false, SendRule::Scaled, 500, 100, true},
        // permit 400, repair 50, ratio 1.5, thumb overflow 1: F = 2, and
        // 24 x 1 x 2 / 100 is well within 0.6 x 400.
        {"thumbnail halved", with([](SendInput& i) {
             // Both rates are divided by the ratio times F, 1.5 x 2 = 3, giving 333 and 66.
             i.ratio = 1.5f;
             i.permit = 400;
             i.repair = 50;
         }),
         {true}, false, SendRule::ThumbHalved, 333, 66, true},
        {"thumbnail halved, coin says no", with([](SendInput& i) {
             // The coin settles only whether this frame gets a thumbnail; the rates are the same
             // either way.
             i.ratio = 1.5f;
             i.permit = 400;
             i.repair = 50;
         }),
         {false}, false, SendRule::ThumbHalved, 333, 66, false},
        // Repair above 59 rules out the halved thumbnail.
        {"thumbnail paused", with([](SendInput& i) {
             // Only the main stream is cut, 1000 / 1.5 = 666. The thumbnail's rate stays at 200
             // because nothing is encoded for it, and no coin is drawn.
             i.ratio = 1.5f;
             i.permit = 400;
             i.repair = 60;
         }),
         {}, false, SendRule::ThumbPaused, 666, 200, false},
        {"thumbnail paused, main overflowing", with([](SendInput& i) {
             i.ratio = 1.5f;
             i.permit = 400;
             i.repair = 60;
             // The overflow multiplies the divisor: 1000 / (1.5 x 2) = 333.
             i.mainOverflow = 2.0f;
         }),
         {}, false, SendRule::ThumbPaused, 333, 200, false},
        {"no thumbnail stream: paused rule", with([](SendInput& i) {
             // These are the figures that halve the thumbnail above; without a thumbnail stream
             // the decision moves on to the paused rule and draws no coin.
             i.ratio = 1.5f;
             i.permit = 400;
             i.repair = 50;
             i.hasThumbStream = false;
         }),
         {}, false, SendRule::ThumbPaused, 666, 200, false},
        // ratio 2.5 rules out both thumbnail rules: the coin drops the frame.
        {"main halved, frame dropped", with([](SendInput& i) {
             i.ratio = 2.5f;
             i.permit = 400;
             i.repair = 50;
         }),
         {true}, true, SendRule::MainHalved, 1000, 200, false},
        {"main halved, frame kept", with([](SendInput& i) {
             // A kept frame gets 1000 / (2.5 x 2) = 200, so half the frames at half the rate.
             i.ratio = 2.5f;
             i.permit = 400;
             i.repair = 50;
         }),
         {false}, false, SendRule::MainHalved, 200, 200, false},
        {"one-to-one never encodes a thumbnail", with([](SendInput& i) { i.callMode = 1; }), {}, false,
         SendRule::None, 1000, 200, false},
        {"two participants never encode a thumbnail", with([](SendInput& i) { i.participants = 2; }), {}, false,
         SendRule::None, 1000, 200, false},
        {"capped by the maximum average", with([](SendInput& i) { i.maxAverage = 300; }), {}, false,
         SendRule::None, 300, 200, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The draws are copied, which leaves the table intact, and the coin is a named object
        // because the function made from it points back to it.
        ScriptedCoin coin{c.coins};
        const auto d = decideSend(c.in, coin.fn());
        EXPECT_EQ(d.dropAll, c.dropAll);
        EXPECT_EQ(static_cast<int>(d.rule), static_cast<int>(c.rule));
        // A dropped frame has no use for rates, so those columns are not compared in the drop
        // rows.
        if (!c.dropAll) {
            EXPECT_EQ(d.main, c.main);
            EXPECT_EQ(d.thumb, c.thumb);
            EXPECT_EQ(d.encodeThumb, c.encodeThumb);
        }
        // Together with the failure on an extra draw, this pins the number of draws exactly.
        EXPECT_TRUE(coin.draws.empty()) << "coins left undrawn";
    }
}

// Checks both sides of the step, and that the divisor does not grow further up to 100.
TEST(VRLVideoEnginePolicy, ThumbPauseDivisorDoublesFromRepair95) {
    EXPECT_EQ(thumbPauseDivisor(0), 1);
    EXPECT_EQ(thumbPauseDivisor(94), 1);
    EXPECT_EQ(thumbPauseDivisor(95), 2);
    EXPECT_EQ(thumbPauseDivisor(100), 2);
}

// The flag comes on long before rates are cut: at a ratio of 0.5 the table above still expects no
// rule. The null coin is acceptable because such low ratios must not reach a rule that draws.
TEST(VRLVideoEnginePolicy, OverPermitFlagStartsAtThreeTenths) {
    SendInput in;
    in.main = 100;
    in.maxAverage = 1000;
    in.ratio = 0.29f;
    EXPECT_FALSE(decideSend(in, nullptr).overPermit);
    in.ratio = 0.3f;
    EXPECT_TRUE(decideSend(in, nullptr).overPermit);
}

// Six frames hold whole cycles of both patterns: dropping every third loses 2, every second loses
// 3. The stream rate follows the frames kept, so 30 becomes 20 or 15, and 15 halves to 7.
TEST(VRLVideoEnginePolicy, FrameSkippingByCpuLevel) {
    struct Case {
        int level;
        int wanted;
        float processCpu;
        int streamRate;
        int droppedOfSix;  // frames 1..6
    };
    const Case cases[] = {
        {0, 30, 0, 30, 0},   {7, 30, 0, 30, 0},   {8, 30, 0, 20, 2},  {9, 24, 0, 16, 2},
        {10, 30, 0, 15, 3},  // at 20 fps and above: every other frame
        {10, 15, 40, 10, 2},  // slow camera, quiet process: every third
        {10, 15, 80, 7, 3},   // slow camera, busy process: every other
    };
    for (const auto& c : cases) {
        int dropped = 0;
        int rate = 0;
        for (int n = 1; n <= 6; ++n) {
            const auto s = skipForCpuLevel(n, c.wanted, c.level, c.processCpu);
            dropped += s.drop ? 1 : 0;
            // The rate is overwritten on each pass, so the check below sees the one given for the
            // sixth frame.
            rate = s.streamRate;
        }
        EXPECT_EQ(rate, c.streamRate) << "level " << c.level;
        EXPECT_EQ(dropped, c.droppedOfSix) << "level " << c.level;
    }
}

TEST(VRLVideoEnginePolicy, CpuLevelRisesQuicklyAndFallsSlowly) {
    // Three checks at a measured level of 10 from 0: 7, 9, 10.
    int level = 0;
    const int rising[] = {7, 9, 10};
    for (const int expected : rising) {
        // The times stay at 0 throughout: a rise does not wait for the last change. The steps fit
        // the same sum as the fall below, (level + 2 x measured + 2) / 3: 22 / 3 = 7, 29 / 3 = 9,
        // 31 / 3 = 10.
        const auto s = stepCpuLevel(level, 100, 0, 0);
        EXPECT_EQ(s.move, LevelMove::Rising);
        level = s.level;
        EXPECT_EQ(level, expected);
    }
    // Falling waits for 5000 ms since the last change.
    auto held = stepCpuLevel(10, 20, 4999, 0);
    // One millisecond short of the wait, the old level is kept although the load has dropped.
    EXPECT_EQ(held.move, LevelMove::FallHeld);
    EXPECT_EQ(held.level, 10);
    auto fall = stepCpuLevel(10, 20, 5000, 0);
    EXPECT_EQ(fall.move, LevelMove::Falling);
    EXPECT_EQ(fall.level, 5);  // (10 + 4 + 2) / 3
    // A usage of 50 measures as level 5, the current level, so there is nothing to change.
    auto steady = stepCpuLevel(5, 50, 0, 0);
    EXPECT_EQ(steady.move, LevelMove::Steady);
    // Unreadable or out-of-range figures stay within the levels.
    EXPECT_EQ(measuredCpuLevel(-1), 0);
    EXPECT_EQ(measuredCpuLevel(250), 10);
    // Usage is rounded to the nearest ten, so the step from level 4 to 5 lies at 45.
    EXPECT_EQ(measuredCpuLevel(44.9f), 4);
    EXPECT_EQ(measuredCpuLevel(45), 5);
}

// The rate depends on both the measured level and the new, smoothed one. At a measured 10 the
// camera drops to 3 only once the new level is 9; at 8 it still gets 27.
TEST(VRLVideoEnginePolicy, CameraRateWhileTheLevelRises) {
    struct Case {
        // A wanted rate of 0 means none was set, and the engine's own rate takes its place. The
        // actual rate is an upper bound for the result.
        int wanted, measured, newLevel, videoFramerate, actual, expected;
    };
    const Case cases[] = {
        {30, 4, 3, 30, 30, 27}, {22, 5, 4, 30, 30, 18}, {18, 4, 3, 30, 30, 15},
        {0, 4, 3, 25, 30, 25},   // W' from the engine's rate
        {30, 6, 5, 30, 30, 15},  {14, 7, 5, 30, 30, 12}, {10, 6, 5, 30, 30, 9},
        {30, 8, 6, 30, 30, 12},  {12, 8, 6, 30, 10, 9},  // 10 equals the actual rate: one less
        {13, 8, 6, 30, 30, 10},  // W' of 11 gives 10
        {30, 9, 8, 30, 30, 6},   {30, 9, 7, 30, 30, 8},  {30, 10, 9, 30, 30, 3},
        {30, 10, 8, 30, 30, 27}, {3, 10, 9, 30, 30, 3},  {30, 4, 3, 30, 20, 20},  // limited by the actual rate
    };
    for (const auto& c : cases) {
        EXPECT_EQ(risingCameraRate(c.wanted, c.measured, c.newLevel, c.videoFramerate, c.actual), c.expected)
            << "W " << c.wanted << " L " << c.measured << " new " << c.newLevel;
    }
}

// The rate climbs back in steps that grow as the load falls: 3 becomes 4 at a measured level of 8,
// 6 at level 6 and 24 at level 2.
TEST(VRLVideoEnginePolicy, CameraRateWhileTheLevelFalls) {
    struct Case {
        int wanted, measured, newLevel, actual, expected;
    };
    // The last two rows would reach 16, as the row with an actual rate of 30 shows. An actual rate
    // of 14 limits them to 14 at new level 7 and to 13 at new level 8.
    const Case cases[] = {
        {4, 8, 8, 30, 5},    // creeping at level 8
        {3, 2, 5, 30, 24},   {20, 1, 4, 30, 24}, {10, 3, 5, 30, 15}, {4, 5, 6, 30, 10},
        {10, 5, 6, 30, 13},  {3, 6, 7, 30, 6},   {3, 8, 8, 30, 4},   {12, 7, 7, 30, 16},
        {12, 7, 8, 14, 13},  // above the actual rate at a high level: one less
        {12, 7, 7, 14, 14},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fallingCameraRate(c.wanted, c.measured, c.newLevel, c.actual), c.expected)
            << "W " << c.wanted << " L " << c.measured;
    }
}

// The flag has two thresholds, so it does not flicker: it goes up above 150, holds from 80
// upwards, and below 80 goes down only when more than 5000 ms have passed since the last high
// reading.
TEST(VRLVideoEnginePolicy, DecoderLoadFlag) {
    struct Case {
        bool wasHigh;
        int avg;
        int64_t now, lastHigh;
        // During the wait the flag is still high while seen is already false. Cleared marks only
        // the change from high to low, so a flag that was low to begin with does not report it.
        bool high, seen, cleared;
    };
    // An average of -1 counts as low load: it clears the flag after the wait and does not raise
    // it.
    const Case cases[] = {
        {false, 151, 0, 0, true, true, false},     {false, 150, 0, 0, false, false, false},
        {true, 80, 100, 0, true, true, false},     {true, 79, 5000, 0, true, false, false},
        {true, 79, 5001, 0, false, false, true},   {true, -1, 6000, 0, false, false, true},
        {false, -1, 6000, 0, false, false, false},
    };
    for (const auto& c : cases) {
        const auto s = stepGpuLoad(c.wasHigh, c.avg, c.now, c.lastHigh);
        EXPECT_EQ(s.high, c.high) << c.avg << " at " << c.now;
        EXPECT_EQ(s.seenHigh, c.seen) << c.avg << " at " << c.now;
        EXPECT_EQ(s.cleared, c.cleared) << c.avg << " at " << c.now;
    }
}

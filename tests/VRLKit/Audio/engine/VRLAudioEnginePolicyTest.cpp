/*
 * Pins the numeric rules by which a sender picks frame length and quality and a mixer picks its
 * loudness cut-off, by calling the policy functions directly with no engine or device. Each frame
 * choice depends on the previous frame length as well as the bitrate, so tests pass that length in
 * or feed the last result back. The same feedback drives the repeat factor. The expected values
 * sit on both sides of each step, so moving a boundary by one fails a row.
 */
#include <gtest/gtest.h>

#include <vector>

#include "VRLKit/Audio/VRLAudioEnginePolicy.h"

using vrl::audio::FrameChoiceInput;
using vrl::audio::chooseFrame;

namespace {

// Starts from mode 1 with echo cancellation on, which rules out 5 ms frames; fields not set here
// keep the struct's own defaults.
FrameChoiceInput base(int bitrate, int last = 20) {
    FrameChoiceInput in;
    in.bitrate = bitrate;
    in.lastFrameMs = last;
    in.callMode = 1;
    in.echoCancelActive = true;
    return in;
}

}  // namespace

TEST(AudioEnginePolicy, FrameLengthAndQualityByBitrate) {
    // Rows with equal bitrate and different last show the hysteresis: at 30 a 40 ms sender stays
    // at 40 while a 10 ms one goes to 20, and at 80 a 10 ms sender stays while a 20 ms one waits
    // until 120.
    struct Row {
        int b, last, ms, q;
    } rows[] = {
        {29, 20, 40, 0},  {30, 10, 20, 1},  {30, 40, 40, 1},  {59, 20, 20, 1},  {60, 40, 20, 1},
        {79, 10, 20, 1},  {80, 20, 20, 1},  {80, 10, 10, 1},  {99, 10, 10, 1},  {100, 20, 20, 2},
        {119, 5, 10, 2},  {120, 20, 10, 3}, {139, 20, 10, 3}, {140, 20, 10, 3}, {440, 10, 10, 11},
        {480, 10, 10, 12}, {600, 10, 10, 12},
    };
    for (const auto& r : rows) {
        const auto c = chooseFrame(base(r.b, r.last));
        EXPECT_EQ(c.frameMs, r.ms) << "B=" << r.b << " P=" << r.last;
        EXPECT_EQ(c.quality, r.q) << "B=" << r.b << " P=" << r.last;
    }
}

// The same bitrate gives quality 12 in mode 1.
TEST(AudioEnginePolicy, MultipartyCapsQualityAtNine) {
    auto in = base(600);
    in.callMode = 2;
    EXPECT_EQ(chooseFrame(in).quality, 9);
}

TEST(AudioEnginePolicy, FiveMillisecondWalkWithoutEchoCancellation) {
    auto in = base(301, 10);
    in.echoCancelActive = false;
    auto c = chooseFrame(in);
    EXPECT_EQ(c.frameMs, 5);
    // 5 ms, once entered, survives down to 241 and ends at 240.
    in.bitrate = 241;
    in.lastFrameMs = c.frameMs;
    c = chooseFrame(in);
    EXPECT_EQ(c.frameMs, 5);
    in.bitrate = 240;
    in.lastFrameMs = c.frameMs;
    EXPECT_EQ(chooseFrame(in).frameMs, 10);
    // Echo cancellation active: never 5 ms.
    auto aec = base(400, 5);
    EXPECT_EQ(chooseFrame(aec).frameMs, 10);
}

TEST(AudioEnginePolicy, LoadAndSilenceRules) {
    auto low = base(600);
    low.lowEndDevice = true;
    EXPECT_EQ(chooseFrame(low).frameMs, 20);
    EXPECT_EQ(chooseFrame(low).quality, 12);
    // Quality falls to 3 only when both flags are set; either alone just lengthens the frame to 20
    // ms.
    low.cpuHigh = true;
    EXPECT_EQ(chooseFrame(low).quality, 3);
    auto busy = base(600);
    busy.cpuHigh = true;
    EXPECT_EQ(chooseFrame(busy).frameMs, 20);
    EXPECT_EQ(chooseFrame(busy).quality, 12);

    auto quiet = base(100, 20);  // Q 2
    quiet.participants = 3;
    quiet.voiceActive = false;
    auto c = chooseFrame(quiet);
    EXPECT_EQ(c.frameMs, 40);
    EXPECT_EQ(c.quality, 0);
    // Muting keeps the long frame but restores the bitrate's own quality, 2 instead of 0.
    quiet.muted = true;
    c = chooseFrame(quiet);
    EXPECT_EQ(c.frameMs, 40);
    EXPECT_EQ(c.quality, 2);
    quiet.participants = 1;
    EXPECT_EQ(chooseFrame(quiet).frameMs, 20);
    // At 600 silence among three participants does not lengthen the frame.
    auto loud = base(600);
    loud.participants = 3;
    loud.voiceActive = false;
    EXPECT_EQ(chooseFrame(loud).frameMs, 10);
}

TEST(AudioEnginePolicy, FrameMarks) {
    uint8_t m = 0xff;
    EXPECT_TRUE(vrl::audio::frameMsMark(5, m));
    EXPECT_EQ(m, 0x30);
    EXPECT_TRUE(vrl::audio::frameMsMark(40, m));
    EXPECT_EQ(m, 0x20);
    EXPECT_FALSE(vrl::audio::frameMsMark(30, m));
}

// The result is the n-th largest level in whatever order they come, with a floor of 1, also used
// when there are fewer than n levels.
TEST(AudioEnginePolicy, RankingThreshold) {
    EXPECT_EQ(vrl::audio::mixThreshold({9, 8, 7, 6, 5, 4, 3}, 5), 5);
    EXPECT_EQ(vrl::audio::mixThreshold({3, 4, 5, 6, 7, 8, 9}, 5), 5);
    EXPECT_EQ(vrl::audio::mixThreshold({0, 0, 0, 0, 0, 0, 0}, 5), 1);
    EXPECT_EQ(vrl::audio::mixThreshold({50, 40}, 5), 1);
    // More senders than the ranking table holds: no write past it.
    std::vector<int> many(1000, 7);
    // The top twenty are 1000 and nineteen sevens, so the twentieth is 7.
    many[999] = 1000;
    EXPECT_EQ(vrl::audio::mixThreshold(many, 20), 7);
}

// The hold grows by 500 ms at 10, 20 and 30 members, then stays at 2500.
TEST(AudioEnginePolicy, SilenceHoldSteps) {
    struct Row {
        int members, hold;
    } rows[] = {{0, 1000}, {9, 1000}, {10, 1500}, {11, 1500}, {19, 1500},
                {20, 2000}, {29, 2000}, {30, 2500}, {300, 2500}};
    for (const auto& r : rows) EXPECT_EQ(vrl::audio::silenceHoldMs(r.members), r.hold) << r.members;
}

TEST(AudioEnginePolicy, RepeatFactorWalk) {
    int f = 0;
    std::vector<int> up;
    for (int i = 0; i < 7; ++i) up.push_back(f = vrl::audio::nextRepeatFactor(f, 11));
    EXPECT_EQ(up, (std::vector<int>{1, 2, 3, 4, 5, 5, 5}));
    EXPECT_EQ(vrl::audio::nextRepeatFactor(3, 7), 3);
    std::vector<int> down;
    // f still holds 5 from the climb, so the first step down gives 4; the walk stops at 0.
    for (int i = 0; i < 7; ++i) down.push_back(f = vrl::audio::nextRepeatFactor(f, 3));
    EXPECT_EQ(down, (std::vector<int>{4, 3, 2, 1, 0, 0, 0}));
}

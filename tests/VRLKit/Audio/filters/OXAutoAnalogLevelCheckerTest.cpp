// The automatic microphone level checker on the kit's manual clock with a
// scripted device manager: the probability rules, the volume steps, the
// spacing of changes and the pauses.

#include "VRLKit/Audio/OXAutoAnalogLevelChecker.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <vector>

#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLRandom.h"
#include "tests/support/LogCapture.h"

namespace {

// Answers from plain fields and records volume changes without applying them: cached stays as it
// was after setMicrophoneVolume, so a second step starts again from the same volume. Only
// getMicrophoneVolume counts as a read; asking for the cached volume does not.
class ScriptedMic : public VRLMicVolumePort {
public:
    float cached = 0.9f;
    std::string selected = "3";
    std::vector<std::pair<std::string, float>> sets;
    int reads = 0;

    float getCachedSelectedMicVolume() override { return cached; }
    std::string getSelectedMicrophone() override { return selected; }
    float getMicrophoneVolume(const std::string&) override {
        ++reads;
        return cached;
    }
    void setMicrophoneVolume(const std::string& mic, float v) override { sets.emplace_back(mic, v); }
};

struct Fixture {
    // The checker's deferred work is caught in tasks instead of run, so a test decides when device
    // calls happen. The 10 s advance puts the first frame far beyond the spacing between volume
    // changes that the tests look for.
    Fixture() : mic(std::make_shared<ScriptedMic>()), checker(mic, [this](std::function<void()> fn) { tasks.push_back(std::move(fn)); }) {
        vrl::KitClock::advanceMsForTesting(10000);
    }
    void runTasks() {
        // The vector is walked while its tasks run, so a task must not queue another one through
        // the checker.
        for (auto& t : tasks) t();
        tasks.clear();
    }
    // One 20 ms frame: raw and filtered copies at the given levels.
    bool frame(int16_t rawLevel, int rawLoud, int16_t procLevel, int procLoud, int& down, int& up) {
        std::vector<short> raw(960, rawLevel), proc(960, procLevel);
        for (int i = 0; i < rawLoud; ++i) raw[i] = 31000;
        for (int i = 0; i < procLoud; ++i) proc[i] = 31000;
        checker.processRawAudio(raw.data(), raw.size());
        checker.processFilteredAudio(proc.data(), proc.size());
        return checker.getProbResult(down, up);
    }

    vrl::ScopedManualClock clock;
    std::shared_ptr<ScriptedMic> mic;
    // Must stay above checker: the checker posts into this vector, so it has to be constructed
    // before the checker and destroyed after it.
    std::vector<std::function<void()>> tasks;
    OXAutoAnalogLevelChecker checker;
};

}  // namespace

TEST(OXAutoAnalogLevelChecker, ClippingAtHighVolumeStepsDownByFive) {
    vrltest::LogCapture log;
    Fixture f;
    int down = 0, up = 0;
    ASSERT_TRUE(f.frame(1000, 150, 1000, 20, down, up));
    EXPECT_EQ(f.checker.rawOver, 150);
    EXPECT_EQ(down, 100);
    // True means the change was issued, not done: the device is touched only when runTasks runs
    // the queued work, which is why the recorded volume is checked after it.
    EXPECT_TRUE(f.checker.changeVolumeIfNeed());
    f.runTasks();
    ASSERT_EQ(f.mic->sets.size(), 1u);
    EXPECT_EQ(f.mic->sets[0].first, "3");
    EXPECT_FLOAT_EQ(f.mic->sets[0].second, 0.85f);
    EXPECT_TRUE(log.contains("set mic volume from 90 to 85 by autoAnalogLevelCheck. prob:100"));
    // A second attempt 100 ms later issues nothing.
    vrl::KitClock::advanceMsForTesting(100);
    ASSERT_TRUE(f.frame(1000, 150, 1000, 20, down, up));
    EXPECT_FALSE(f.checker.changeVolumeIfNeed());
    // 100 + 150 = 250 ms after the first change the next one is allowed. Together with the refusal
    // at 100 ms this puts the spacing above 100 ms and at or below 250 ms.
    vrl::KitClock::advanceMsForTesting(150);
    ASSERT_TRUE(f.frame(1000, 150, 1000, 20, down, up));
    EXPECT_TRUE(f.checker.changeVolumeIfNeed());
}

TEST(OXAutoAnalogLevelChecker, MiddleVolumesPauseAndNeverChange) {
    Fixture f;
    f.mic->cached = 0.5f;
    int down = 0, up = 0;
    for (int i = 0; i < 10; ++i) {
        vrl::KitClock::advanceMsForTesting(20);
        // The result is not checked, as a paused checker need not produce one; what matters is
        // that no change is issued in 200 ms of clipping frames.
        f.frame(1000, 150, 1000, 20, down, up);
        EXPECT_FALSE(f.checker.changeVolumeIfNeed());
    }
    EXPECT_TRUE(f.checker.paused);
    EXPECT_TRUE(f.mic->sets.empty());
    // 0.3 is no pause volume, but still inside the band left alone.
    f.mic->cached = 0.3f;
    // After 600 ms the checker must give a result again, so the refusal that follows comes from
    // the volume band and not from a missing result.
    vrl::KitClock::advanceMsForTesting(600);
    EXPECT_TRUE(f.frame(1000, 150, 1000, 20, down, up));
    EXPECT_FALSE(f.checker.changeVolumeIfNeed());
}

TEST(OXAutoAnalogLevelChecker, QuietSpeakerAtLowVolumeStepsUpByOne) {
    Fixture f;
    f.mic->cached = 0.15f;
    int down = 0, up = 0;
    // Constant samples make the averages exact, 80 raw and 400 filtered. The up figure then works
    // out as 400 * 30 / 80 = 150, 150 / 3 = 50, plus 50 = 100.
    ASSERT_TRUE(f.frame(80, 0, 400, 0, down, up));
    EXPECT_EQ(f.checker.rawAvg, 80);
    EXPECT_EQ(f.checker.procAvg, 400);
    EXPECT_EQ(up, 100);  // min(400 * 30 / 80 / 3, 100) + 50
    EXPECT_TRUE(f.checker.changeVolumeIfNeed());
    f.runTasks();
    ASSERT_EQ(f.mic->sets.size(), 1u);
    // Upward steps are 0.01, against 0.05 downward.
    EXPECT_FLOAT_EQ(f.mic->sets[0].second, 0.16f);
    EXPECT_EQ(f.mic->reads, 1);
}

TEST(OXAutoAnalogLevelChecker, DownProbabilityTable) {
    struct Case {
        int rawOver, procOver, rawAvg, procAvg, expected;
    };
    // Raw overs add four fifths of their count, up to 80 (8 gives 6, 200 stops at 80), and
    // filtered overs add 4 each (2 gives 8). In the last row 9000 * 15 / 7000 is 19 in whole
    // numbers, half of that is 9, and 9 + 9 = 18.
    const Case cases[] = {
        {0, 0, 100, 100, 0},
        {50, 5, 100, 100, 60},     // 40 + 20
        {5, 1, 100, 100, 8},       // 4 + 4, no raise rule met
        {8, 2, 100, 100, 40},      // 6 + 8, raised: over counts sum to 10
        {200, 5, 100, 100, 100},   // 80 + 20 (procOver too small for the shortcut)
        {0, 0, 21000, 100, 40},    // raised: loud raw average
        {0, 0, 9000, 7000, 18},    // min(9, 20) + min((9000 * 15 / 7000) / 2, 15)
    };
    for (const Case& c : cases) {
        Fixture f;
        // The counters are set directly, without any audio, so each row tests the rule alone. A
        // new fixture per row keeps the state of one row out of the next.
        f.checker.rawOver = c.rawOver;
        f.checker.procOver = c.procOver;
        f.checker.rawAvg = c.rawAvg;
        f.checker.procAvg = c.procAvg;
        int down = 0, up = 0;
        ASSERT_TRUE(f.checker.getProbResult(down, up));
        const int expected = c.expected;
        EXPECT_EQ(down, expected) << c.rawOver << "/" << c.procOver << "/" << c.rawAvg;
    }
}

TEST(OXAutoAnalogLevelChecker, OldMicrophonesAreLeftAloneAndShortOrEmptyFramesAreSafe) {
    Fixture f;
    int down = 0, up = 0;
    f.mic->cached = -1;  // unknown: the checker asks the manager and learns the microphone
    std::vector<short> quiet(960, 10);
    f.checker.processRawAudio(quiet.data(), quiet.size());
    f.runTasks();
    EXPECT_EQ(f.mic->reads, 1);
    EXPECT_EQ(f.checker.microphone, "3");
    f.mic->cached = 0.9f;
    // One millisecond over five minutes after the microphone was learned. The same clipping frame
    // that steps the volume down in the first test must now only pause the checker.
    vrl::KitClock::advanceMsForTesting(300001);
    ASSERT_TRUE(f.frame(1000, 150, 1000, 20, down, up));
    EXPECT_FALSE(f.checker.changeVolumeIfNeed());
    EXPECT_TRUE(f.checker.paused);

    // Zero-length and null frames change nothing; -32768 counts as neither
    // high nor over the limit; 10 ms frames halve the counts.
    Fixture g;
    g.checker.processRawAudio(nullptr, 480);
    g.checker.processRawAudio(quiet.data(), 0);
    EXPECT_EQ(g.checker.frameSize, 0);
    std::vector<short> clip(480, -32768);
    clip[0] = 31000;
    clip[1] = 31000;
    g.checker.processRawAudio(clip.data(), clip.size());
    // Two samples at 31000 in a 10 ms frame halve to 1. If the other 478 samples at -32768 were
    // counted as well, the result would be 240.
    EXPECT_EQ(g.checker.rawOver, 1);
    EXPECT_EQ(g.checker.rawHigh, 1);
    EXPECT_EQ(g.checker.frameSize, 480);
}

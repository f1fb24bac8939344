// The per-minute stall and round-trip models: windows, thresholds and the
// special values, as tables of event scripts.

#include <gtest/gtest.h>

#include <vector>

#include "VRLKit/CallQuality/VRLQXLACaton.h"
#include "VRLKit/CallQuality/VRLQXLARTT.h"
#include "VRLSdwan/Utils/KitClock.h"

namespace {

constexpr int64_t kUid = 7;

class ManualClock : public ::testing::Test {
protected:
    vrl::ScopedManualClock clock_;
    // Advances one second and ticks every given model.
    template <class... Models>
    void second(Models&... models) {
        vrl::KitClock::advanceMsForTesting(1000);
        (models.tick(), ...);
    }
    static int64_t now() { return vrl::KitClock::wallMs(); }
};

using StallModelTest = ManualClock;

struct StallCase {
    const char* name;
    bool audio;
    // freeze lengths reported through start/endFreeze (audio) or
    // setFreezeDuration (video), in ms, inside a 60 s session window
    std::vector<int32_t> freezes;
    int32_t expected;
};

TEST_F(StallModelTest, FreezeThresholdsAndRates) {
    const StallCase cases[] = {
        {"audio 200 ms is dropped", true, {200}, 0},
        {"audio 201 ms counts", true, {201, 999}, 1},  // 1200 of 61200 ms session time
        {"video 600 ms is dropped", false, {600}, 0},
        {"video 601 ms counts against the window length", false, {601, 5399}, 10},
        {"video longer than the window gives 100", false, {70000}, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VRLQXLACaton m;
        m.setMediaKind(c.audio);
        m.joinUid(kUid);
        m.startTimerFirst(60, kUid);
        m.setEnable(true, now(), kUid);
        m.start(now(), kUid);
        for (const int32_t f : c.freezes) {
            if (c.audio) {
                m.startFreeze(now(), kUid);  // one miss opens nothing
                m.startFreeze(now(), kUid);
                vrl::KitClock::advanceMsForTesting(f);
                m.endFreeze(now(), kUid);
            } else {
                m.setFreezeDuration(f, kUid);
            }
        }
        for (int i = 0; i < 61; ++i) second(m);
        const auto values = m.result(kUid);
        ASSERT_EQ(values.size(), 1u);
        EXPECT_EQ(values[0], c.expected);
    }
}

TEST_F(StallModelTest, SpecialValuesAndStop) {
    VRLQXLACaton never;  // never joined: left
    never.setEnable(true, now(), 1);
    VRLQXLACaton off;  // joined, medium never on: no session time
    off.joinUid(2);
    for (int i = 0; i < 61; ++i) second(never, off);
    EXPECT_EQ(never.result(1), std::vector<int32_t>{-2});
    EXPECT_EQ(off.result(2), std::vector<int32_t>{-1});

    // After stop, a window needs more than 15000 ms of session time.
    for (const int64_t sessionMs : {15000, 15001}) {
        VRLQXLACaton m;
        m.joinUid(kUid);
        m.setEnable(true, now(), kUid);
        m.start(now(), kUid);
        vrl::KitClock::advanceMsForTesting(sessionMs);
        m.end(now(), kUid);
        m.stop();
        for (int i = 0; i < 61; ++i) {
            vrl::KitClock::advanceMsForTesting(1);
            m.tick();
        }
        EXPECT_EQ(m.result(kUid).size(), sessionMs > 15000 ? 1u : 0u) << sessionMs;
    }
}

TEST_F(StallModelTest, AudioMissCountSurvivesEndFreezeWithoutFreeze) {
    VRLQXLACaton m;
    m.joinUid(kUid);
    m.setEnable(true, now(), kUid);
    m.start(now(), kUid);
    m.startFreeze(now(), kUid);
    m.endFreeze(now(), kUid);  // no open freeze: miss count stays 1
    m.startFreeze(now(), kUid);  // second miss opens the freeze
    vrl::KitClock::advanceMsForTesting(3000);
    m.endFreeze(now(), kUid);
    for (int i = 0; i < 61; ++i) second(m);
    // 3000 ms of freeze in 63000 ms of session time
    EXPECT_EQ(m.result(kUid), std::vector<int32_t>{4});
}

TEST_F(StallModelTest, QueriesCreateNothing) {
    VRLQXLACaton m;
    int calls = 0;
    m.lastLostRate([&](int64_t, float) { ++calls; });
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(m.result(99).empty());
    m.lastLostRate([&](int64_t, float) { ++calls; });
    EXPECT_EQ(calls, 0);
}

using RttModelTest = ManualClock;

struct RttCase {
    const char* name;
    int high;
    int lost;
    int32_t expected;
};

TEST_F(RttModelTest, WindowRates) {
    const RttCase cases[] = {
        {"6 high of 60", 6, 0, 90},
        {"7 high of 60 truncates", 7, 0, 88},
        {"more high samples than ticks", 70, 0, 0},
        {"50 lost samples still count", 0, 50, 100},
        {"51 lost samples give 0", 0, 51, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VRLQXLARTT m;
        m.joinUid(kUid);
        m.startAudio(true, now(), kUid);
        m.startTimerFirst(60, kUid);
        for (int i = 0; i < c.high; ++i) m.saveRTT(400, kUid);
        for (int i = 0; i < c.lost; ++i) m.saveRTT(-1, kUid);
        m.saveRTT(399, kUid);  // neither high nor lost
        for (int i = 0; i < 61; ++i) second(m);
        EXPECT_EQ(m.result(kUid), std::vector<int32_t>{c.expected});
    }
}

TEST_F(RttModelTest, SpecialValues) {
    VRLQXLARTT m;
    m.saveRTT(500, 1);  // never joined
    m.joinUid(2);       // joined, not counting
    m.joinUid(3);
    m.startVideo(true, now(), 3);
    m.leavedTime(now(), 3);
    for (int i = 0; i < 61; ++i) second(m);
    EXPECT_EQ(m.result(1), std::vector<int32_t>{-2});
    EXPECT_EQ(m.result(2), std::vector<int32_t>{-1});
    EXPECT_EQ(m.result(3), std::vector<int32_t>{-2});
    std::vector<std::pair<int64_t, float>> last;
    m.lastLowRTTRate([&](int64_t uid, float rate) { last.emplace_back(uid, rate); });
    EXPECT_EQ(last, (std::vector<std::pair<int64_t, float>>{{1, -2.f}, {2, -1.f}, {3, -2.f}}));
}

// Switching video on while audio already counts clears the video flag, so
// muting audio later leaves counting running while the camera is on.
TEST_F(RttModelTest, VideoOnWhileAudioCountsKeepsCountingAfterMute) {
    VRLQXLARTT m;
    m.joinUid(kUid);
    m.startAudio(true, now(), kUid);
    m.startVideo(true, now(), kUid);
    m.startAudio(false, now(), kUid);
    m.saveRTT(400, kUid);
    for (int i = 0; i < 61; ++i) second(m);
    EXPECT_EQ(m.result(kUid), std::vector<int32_t>{98});  // counting went on
    m.startVideo(false, now(), kUid);  // both off now: counting ends
    for (int i = 0; i < 60; ++i) second(m);
    EXPECT_EQ(m.result(kUid), (std::vector<int32_t>{98, -1}));
}

// A window cut short by the end of the call is rated over the ticks it
// counted, not over a full minute.
TEST_F(RttModelTest, StopRatesThePartialWindowOverItsTicks) {
    VRLQXLARTT m;
    m.joinUid(kUid);
    m.startAudio(true, now(), kUid);
    for (int i = 0; i < 61; ++i) second(m);  // first window closes
    for (int i = 0; i < 4; ++i) {
        m.saveRTT(450, kUid);
        second(m);
    }
    m.stop();
    // 4 high samples in 5 ticks since the window closed (the closing tick counts)
    EXPECT_EQ(m.result(kUid), (std::vector<int32_t>{100, 20}));
}

TEST_F(RttModelTest, FirstWindowClosesOnTheTickAfterItsLength) {
    VRLQXLARTT m;
    m.joinUid(kUid);
    m.startAudio(true, now(), kUid);
    m.startTimerFirst(16, kUid);
    for (int i = 0; i < 16; ++i) second(m);
    EXPECT_TRUE(m.result(kUid).empty());
    second(m);
    EXPECT_EQ(m.result(kUid).size(), 1u);
    for (int i = 0; i < 59; ++i) second(m);
    EXPECT_EQ(m.result(kUid).size(), 1u);
    second(m);
    EXPECT_EQ(m.result(kUid).size(), 2u);
}

}  // namespace

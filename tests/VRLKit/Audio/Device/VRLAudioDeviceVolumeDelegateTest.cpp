// The device-test level meter: its table, report spacing and peak decay.

#include "VRLKit/Audio/Device/VRLAudioDeviceVolumeDelegate.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Feeds 16-bit samples to the level meter and checks the levels it reports, from 0 to 9. A small
// subclass stores reported levels in order, so the tests can check both when reports come and what
// they say. Tests that feed buffers call init first to set the spacing, and the peak carries over
// from one report to the next.
class RecordingMeter : public VRLAudioDeviceVolumeDelegate {
public:
    void onVolumeLevel(int32_t level) override { levels.push_back(level); }
    std::vector<int32_t> levels;

    void feed(std::vector<int16_t> samples) {
        setAudioFrameVolume(reinterpret_cast<char*>(samples.data()),
                            static_cast<int>(samples.size() * 2));
    }
};

}  // namespace

TEST(VRLAudioDeviceVolumeDelegate, LevelTable) {
    // Pairs sit on both sides of thresholds. 32768 is included because it is the magnitude of
    // -32768, which does not fit in int16_t.
    const std::pair<int32_t, int32_t> cases[] = {
        {0, 0},     {999, 0},   {1000, 1},  {2500, 2},  {3999, 3},  {4000, 4},  {5999, 4},
        {6000, 5},  {9999, 5},  {10000, 6}, {14999, 6}, {15000, 7}, {18999, 7}, {19000, 8},
        {21999, 8}, {22000, 9}, {32767, 9}, {32768, 9},
    };
    for (const auto& [peak, level] : cases) {
        EXPECT_EQ(VRLAudioDeviceVolumeDelegate::levelOfPeak(peak), level) << peak;
    }
}

TEST(VRLAudioDeviceVolumeDelegate, ReportsEveryIntervalPlusOneBuffers) {
    RecordingMeter every;
    every.init(0);
    for (int i = 0; i < 3; ++i) every.feed({1000});
    EXPECT_EQ(every.levels.size(), 3u);

    RecordingMeter second;
    second.init(1);
    for (int i = 0; i < 6; ++i) {
        second.feed({2000});
        // Reports come on every second buffer: none after the first, one after the second, three
        // after the sixth.
        EXPECT_EQ(second.levels.size(), static_cast<size_t>((i + 1) / 2)) << i;
    }

    RecordingMeter divided;  // init(100, 0) behaves as init(100, 1)
    divided.init(100, 0);
    for (int i = 0; i < 100; ++i) divided.feed({1});
    EXPECT_TRUE(divided.levels.empty());
    divided.feed({1});
    EXPECT_EQ(divided.levels.size(), 1u);
}

TEST(VRLAudioDeviceVolumeDelegate, PeakDecaysByAQuarterPerReport) {
    RecordingMeter m;
    m.init(0);
    m.feed({100, -15000, 3});
    m.feed({0});
    // Each report leaves a quarter of the peak: 3750 gives level 3, then 937 falls below 1000 and
    // gives 0.
    m.feed({0});
    EXPECT_EQ(m.levels, (std::vector<int32_t>{7, 3, 0}));  // 15000, 3750, 937
    m.feed({-32768});  // counts as 32768
    EXPECT_EQ(m.levels.back(), 9);
}

TEST(VRLAudioDeviceVolumeDelegate, ShortAndOddBuffersStillCount) {
    RecordingMeter m;
    m.init(1);
    char one = 0x7f;
    m.setAudioFrameVolume(&one, 1);  // no sample, but a buffer
    m.setAudioFrameVolume(nullptr, 0);
    EXPECT_EQ(m.levels, (std::vector<int32_t>{0}));
    int16_t s[2] = {12000, 0};
    m.setAudioFrameVolume(reinterpret_cast<char*>(s), 3);  // the odd byte is ignored
    // With init(1) the second buffer triggers the report; three bytes hold one whole sample,
    // 12000, which is level 6.
    m.setAudioFrameVolume(reinterpret_cast<char*>(s), 3);
    EXPECT_EQ(m.levels.back(), 6);
}

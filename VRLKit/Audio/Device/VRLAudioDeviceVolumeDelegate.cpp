/*
 * Tracks the largest sample magnitude over a run of buffers, turns it into a level through a table
 * and reports it from within the call that feeds the buffer. The peak is then reduced rather than
 * cleared, so a single peak of 20000 reports 8, then 4 (5000), then 1 (1250) if silence follows.
 */
#include "VRLKit/Audio/Device/VRLAudioDeviceVolumeDelegate.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr int32_t kPeakStep = 1000;
// Level by peak / 1000 (0 to 32).
constexpr int32_t kLevels[] = {0, 1, 2, 3, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 6, 7, 7,
                               7, 7, 8, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
constexpr int32_t kLevelCount = static_cast<int32_t>(sizeof(kLevels) / sizeof(kLevels[0]));
constexpr int kDecayShift = 2;  // the peak keeps a quarter after each report

}  // namespace

void VRLAudioDeviceVolumeDelegate::init(int a, int b) {
    count = 0;
    peak = 0;
    interval = a / (b == 0 ? 1 : b);
}

void VRLAudioDeviceVolumeDelegate::init(int a) {
    count = 0;
    peak = 0;
    interval = a;
}

int32_t VRLAudioDeviceVolumeDelegate::levelOfPeak(int32_t value) {
    const int32_t index = value / kPeakStep;
    if (index < 0) return 0;
    return kLevels[index < kLevelCount ? index : kLevelCount - 1];
}

void VRLAudioDeviceVolumeDelegate::setAudioFrameVolume(char* data, int bytes) {
    if (data != nullptr && bytes >= 2) {
        const int samples = bytes / 2;
        for (int i = 0; i < samples; ++i) {
            int16_t s;
            std::memcpy(&s, data + 2 * i, sizeof s);  // buffers need not be aligned
            // Widening first matters: -32768 has no positive 16-bit counterpart, but gives 32768
            // here.
            const int32_t magnitude = std::abs(static_cast<int32_t>(s));
            if (magnitude > peak) peak = magnitude;
        }
    }
    // Null or too short buffers count too, so reports keep their pace; an interval of 0 reports on
    // every buffer.
    const int32_t old = count++;
    if (old >= interval) {
        onVolumeLevel(levelOfPeak(peak));
        count = 0;
        peak >>= kDecayShift;
    }
}

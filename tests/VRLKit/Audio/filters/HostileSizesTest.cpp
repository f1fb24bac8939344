// Sizes and samples a caller should never pass, thrown at every capture
// filter and the level checker: odd and zero byte counts, negative lengths,
// pieces larger than the reference ring, full-scale samples. Nothing may
// crash or touch memory outside the buffers (run under ASan/UBSan).

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "VRLKit/Audio/OXAutoAnalogLevelChecker.h"
#include "VRLKit/Audio/VRLAudioFilterAEC3.h"
#include "VRLKit/Audio/VRLAudioFilterRnnoise.h"
#include "VRLKit/Audio/VRLAudioFilterSimpleGain.h"
#include "VRLSdwan/Utils/KitClock.h"

TEST(HostileSizes, FiltersAndCheckerSurviveRandomSizesAndSamples) {
    vrl::ScopedManualClock clock;
    std::mt19937 gen(11);
    std::uniform_int_distribution<int> sizeDist(-8, 3 * 76800);
    std::uniform_int_distribution<int> sampleDist(0, 3);
    VRLAudioFilterAEC3 aec(48000);
    VRLAudioFilterRnnoise rnn(48000);
    VRLAudioFilterSimpleGain gain(48000);
    gain.setMode(VRLAudioFilterSimpleGain::kModeQuarterDown);
    OXAutoAnalogLevelChecker checker(nullptr, [](std::function<void()>) {});
    for (int round = 0; round < 200; ++round) {
        int bytes = sizeDist(gen);
        if (round % 7 == 0) bytes = 960 * (1 + round % 3);  // whole chunks now and then
        if (round % 11 == 0) bytes = 961;
        const size_t storage = static_cast<size_t>(std::max(bytes, 0));
        std::vector<char> data(storage);  // exactly the size claimed: ASan sees any overrun
        for (size_t i = 0; i + 1 < storage; i += 2) {
            const int16_t v = std::array<int16_t, 4>{INT16_MIN, INT16_MAX, 0, -1}[sampleDist(gen)];
            data[i] = static_cast<char>(v & 0xff);
            data[i + 1] = static_cast<char>((v >> 8) & 0xff);
        }
        char* p = data.empty() ? nullptr : data.data();
        vrl::KitClock::advanceMsForTesting(10);
        aec.putReferenceAudio(p, bytes, round % 3 ? 0 : 100000 + round * 10);
        aec.filterAudio(p, bytes, false, round % 2 ? 0 : 100000 + round * 10, round % 5 - 1);
        rnn.filterAudio(p, bytes);
        gain.filterAudio(p, bytes);
        const unsigned long n = bytes > 1 ? static_cast<unsigned long>(bytes / 2) : 0;
        checker.processRawAudio(reinterpret_cast<const short*>(p), n);
        checker.processFilteredAudio(reinterpret_cast<const short*>(p), n);
        int down = 0, up = 0;
        checker.getProbResult(down, up);
        EXPECT_FALSE(checker.changeVolumeIfNeed());  // no device manager: never a change
    }
    EXPECT_LT(aec.referenceBytesForTesting(), 76800);
}

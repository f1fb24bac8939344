/*
 * Cuts each 16-bit sample by a quarter in place, so 1000 becomes 750 and full scale cannot
 * overflow.
 */
#include "VRLKit/Audio/VRLAudioFilterSimpleGain.h"

#include <cstring>

void VRLAudioFilterSimpleGain::filterAudio(char* data, int bytes) {
    if (mode_ != kModeQuarterDown || data == nullptr || bytes < 2) return;
    for (int i = 0; i + 1 < bytes; i += 2) {
        int16_t s;
        std::memcpy(&s, data + i, sizeof s);
        s = static_cast<int16_t>(s - s / 4);
        std::memcpy(data + i, &s, sizeof s);
    }
}

#pragma once
// What a playout mixer asks for: the PCM buffers to be summed right now.

#include <vector>

#include "VRLSdwan/Utils/shared_buffer.h"

class VRLAudioMixerDelegate {
public:
    // Buffers of 16-bit native-order samples, each at least `bytes` long
    // (rounded down to whole samples).
    virtual std::vector<shared_const_buffer> requestDataFromAudioInsOfSize(int bytes) = 0;
    virtual ~VRLAudioMixerDelegate() = default;
};

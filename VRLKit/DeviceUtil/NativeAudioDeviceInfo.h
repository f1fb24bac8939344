#pragma once
// One entry of the microphone or speaker list. The follow-default entry
// (index -1, id "vrlkit-99") heads every list.

#include <cstdint>
#include <vector>

#include "VRLKit/Audio/Device/VRLDeviceId.h"

struct NativeAudioDeviceInfo {
    int32_t index = 0;
    VRLDeviceId device;
    std::vector<int32_t> channelCounts;
    std::vector<int32_t> sampleRates;
    bool isBluetooth = false;
};

struct NativeMicrophoneInfo : NativeAudioDeviceInfo {};
struct NativeSpeakerInfo : NativeAudioDeviceInfo {};

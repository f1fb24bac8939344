#pragma once
// Exported factory of the audio device module for callers that hold their
// own task queue factory.

#include "VRLExternal/webrtc/modules/audio_device/include/audio_device.h"

struct ADM_CREATE_OBJ {
    void* reserved = nullptr;  // not read
    webrtc::TaskQueueFactory* taskQueueFactory = nullptr;
};

// The module for the platform-default layer; an empty reference otherwise.
rtc::scoped_refptr<webrtc::AudioDeviceModule> CreateAudioDevice(webrtc::AudioDeviceModule::AudioLayer layer,
                                                                ADM_CREATE_OBJ& obj);

/*
 * Creates the platform-default audio device module with the caller's task queue factory and
 * refuses every other layer.
 */
#include "VRLExternal/webrtc/CreateAudioDevice.h"

rtc::scoped_refptr<webrtc::AudioDeviceModule> CreateAudioDevice(webrtc::AudioDeviceModule::AudioLayer layer,
                                                                ADM_CREATE_OBJ& obj) {
    if (layer != webrtc::AudioDeviceModule::kPlatformDefaultAudio) return nullptr;
    return webrtc::AudioDeviceModule::Create(layer, obj.taskQueueFactory);
}

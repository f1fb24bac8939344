/*
 * Passes volume reads and writes to the audio device and remembers the last volume read along with
 * the microphone it belongs to. Both act only on the selected microphone of a device that still
 * exists. A write forgets the remembered volume, so the cached value is unknown until
 * getMicrophoneVolume is called again. mutex_ covers just the remembered pair and is not held
 * during device calls or the callback.
 */
#include "VRLKit/Audio/OXAudioDeviceMicVolume.h"

#include <algorithm>
#include <cmath>

#include "VRLKit/Audio/Device/OXAudioDevice.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

OXAudioDeviceMicVolume::OXAudioDeviceMicVolume(std::weak_ptr<OXAudioDevice> device, std::function<void()> onChanged)
    : device_(std::move(device)), onChanged_(std::move(onChanged)) {}

float OXAudioDeviceMicVolume::getCachedSelectedMicVolume() {
    const std::string selected = getSelectedMicrophone();
    vrl::LockGuard lk(mutex_);
    // Another microphone was selected since the last read: its volume is unknown.
    return selected == cachedFor_ ? cached_ : kUnknown;
}

std::string OXAudioDeviceMicVolume::getSelectedMicrophone() {
    const auto device = device_.lock();
    return device ? device->getMicrophone().id : std::string();
}

float OXAudioDeviceMicVolume::getMicrophoneVolume(const std::string& microphone) {
    const auto device = device_.lock();
    if (!device || microphone != device->getMicrophone().id) return kUnknown;
    VRL_LOGI("begin_get_mic_volume. %s\n", microphone.c_str());
    // A device volume of 73 becomes 0.73.
    const float volume =
        std::clamp(static_cast<float>(device->getMicrophoneVolume()) / kFacadeFullScale, 0.0f, 1.0f);
    VRL_LOGI("end_get_mic_volume. %f\n", static_cast<double>(volume));
    vrl::LockGuard lk(mutex_);
    cachedFor_ = microphone;
    cached_ = volume;
    return volume;
}

void OXAudioDeviceMicVolume::setMicrophoneVolume(const std::string& microphone, float volume) {
    const auto device = device_.lock();
    if (!device || microphone != device->getMicrophone().id) return;
    VRL_LOGI("begin_set_mic_volume. %s %f\n", microphone.c_str(), static_cast<double>(volume));
    // Rounded rather than truncated: 0.556 becomes 56, not 55.
    device->setMicrophoneVolume(static_cast<int>(std::lround(std::clamp(volume, 0.0f, 1.0f) * kFacadeFullScale)));
    VRL_LOGI("end_set_mic_volume.\n");
    {
        vrl::LockGuard lk(mutex_);
        cached_ = kUnknown;
    }
    if (onChanged_) onChanged_();
}

#pragma once
// The microphone volume the level checker steers, read and set through the
// engine's device facade (its back-end's volume slots) for as long as no
// device manager is there to answer for the operating system. The facade
// knows only its selected microphone; its volume is a percentage, the
// checker's 0 to 1.

#include <functional>
#include <memory>
#include <string>

#include "VRLKit/Audio/VRLMicVolumePort.h"
#include "VRLSdwan/Utils/VRLMutex.h"

class OXAudioDevice;

class OXAudioDeviceMicVolume : public VRLMicVolumePort {
public:
    static constexpr float kUnknown = -1.0f;
    static constexpr int kFacadeFullScale = 100;

    // `onChanged` runs after every volume it set (the engine tells its echo
    // canceller that the capture gain moved).
    OXAudioDeviceMicVolume(std::weak_ptr<OXAudioDevice> device, std::function<void()> onChanged);

    float getCachedSelectedMicVolume() override;
    std::string getSelectedMicrophone() override;
    float getMicrophoneVolume(const std::string& microphone) override;
    void setMicrophoneVolume(const std::string& microphone, float volume) override;

private:
    const std::weak_ptr<OXAudioDevice> device_;
    const std::function<void()> onChanged_;
    vrl::Mutex mutex_;
    std::string cachedFor_ VRL_GUARDED_BY(mutex_);
    float cached_ VRL_GUARDED_BY(mutex_) = kUnknown;
};

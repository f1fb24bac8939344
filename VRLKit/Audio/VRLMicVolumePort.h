#pragma once
// What the automatic microphone level checker needs of the device manager:
// the selected microphone and the operating system's volume of it. The
// device manager of the devices module implements it, so the audio engine
// does not depend on that module. Volumes are 0 to 1.

#include <string>

class VRLMicVolumePort {
public:
    virtual ~VRLMicVolumePort() = default;

    // The volume last read from the system for the selected microphone;
    // negative when unknown.
    virtual float getCachedSelectedMicVolume() = 0;
    // The unique id of the selected microphone (empty: none).
    virtual std::string getSelectedMicrophone() = 0;
    // Reads the system volume of the microphone (refreshing the cache).
    virtual float getMicrophoneVolume(const std::string& microphone) = 0;
    virtual void setMicrophoneVolume(const std::string& microphone, float volume) = 0;
};

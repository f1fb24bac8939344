#pragma once
// Volume and mute of the device's speaker and microphone through hardware
// properties: on the master element when the device has one, channel by
// channel otherwise. Volumes are exchanged as integers 0..255.

#include <atomic>
#include <cstdint>
#include <memory>

#include "VRLExternal/webrtc/hal/AudioHal.h"
#include "VRLExternal/webrtc/rtc_base/synchronization/mutex.h"

namespace webrtc {
VRL_ADM_NAMESPACE_BEGIN

class AudioMixerManagerMac {
public:
    static constexpr uint32_t kMaxVolume = 255;
    static constexpr uint32_t kMinVolume = 0;

    explicit AudioMixerManagerMac(std::shared_ptr<vrl::hal::AudioHal> hal);
    ~AudioMixerManagerMac();
    AudioMixerManagerMac(const AudioMixerManagerMac&) = delete;
    AudioMixerManagerMac& operator=(const AudioMixerManagerMac&) = delete;

    int32_t OpenSpeaker(vrl::hal::ObjectID deviceID);
    int32_t OpenMicrophone(vrl::hal::ObjectID deviceID);
    int32_t SetSpeakerVolume(uint32_t volume);
    int32_t SpeakerVolume(uint32_t& volume) const;
    int32_t MaxSpeakerVolume(uint32_t& maxVolume) const;
    int32_t MinSpeakerVolume(uint32_t& minVolume) const;
    int32_t SpeakerVolumeIsAvailable(bool& available);
    int32_t SpeakerMuteIsAvailable(bool& available);
    int32_t SetSpeakerMute(bool enable);
    int32_t SpeakerMute(bool& enabled) const;
    int32_t StereoPlayoutIsAvailable(bool& available);
    int32_t StereoRecordingIsAvailable(bool& available);
    int32_t MicrophoneMuteIsAvailable(bool& available);
    int32_t SetMicrophoneMute(bool enable);
    int32_t MicrophoneMute(bool& enabled) const;
    int32_t MicrophoneVolumeIsAvailable(bool& available);
    int32_t SetMicrophoneVolume(uint32_t volume);
    int32_t MicrophoneVolume(uint32_t& volume) const;
    int32_t MaxMicrophoneVolume(uint32_t& maxVolume) const;
    int32_t MinMicrophoneVolume(uint32_t& minVolume) const;
    int32_t Close();
    int32_t CloseSpeaker();
    int32_t CloseMicrophone();
    bool SpeakerIsInitialized() const;
    bool MicrophoneIsInitialized() const;

private:
    std::shared_ptr<vrl::hal::AudioHal> hal_;
    mutable Mutex lock_;
    // Written under the lock; the queries read them without it, as the
    // device's control thread is the only writer.
    std::atomic<vrl::hal::ObjectID> inputDeviceID_{0};
    std::atomic<vrl::hal::ObjectID> outputDeviceID_{0};
    std::atomic<uint16_t> noInputChannels_{0};
    std::atomic<uint16_t> noOutputChannels_{0};
};

VRL_ADM_NAMESPACE_END
}  // namespace webrtc

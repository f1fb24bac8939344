/*
 * Defines the calls a platform audio device must implement, from device choice and setup to
 * starting, stopping, volume, mute and stereo. Most results come back through reference
 * parameters, with the return value left for status. Built-in processing and the underrun count
 * have default bodies, so a device may leave them out. Samples travel through the
 * AudioDeviceBuffer given to AttachAudioBuffer, not through these calls.
 */
#pragma once
// The platform device interface behind the audio device module.

#include <cstdint>

#include "VRLExternal/webrtc/modules/audio_device/audio_device_buffer.h"
#include "VRLExternal/webrtc/modules/audio_device/include/audio_device.h"

namespace webrtc {
VRL_ADM_NAMESPACE_BEGIN

class AudioDeviceGeneric {
public:
    // Init status: 0 success, 1 playout error, 2 recording error, 3 other.
    enum class InitStatus { OK = 0, PLAYOUT_ERROR = 1, RECORDING_ERROR = 2, OTHER_ERROR = 3 };

    virtual int32_t ActiveAudioLayer(AudioDeviceModule::AudioLayer& audioLayer) const = 0;
    // InitStatus is a scoped enum and does not convert to int, so callers compare it with
    // InitStatus::OK or cast it explicitly, unlike the int32_t results.
    virtual InitStatus Init() = 0;
    virtual int32_t Terminate() = 0;
    virtual bool Initialized() const = 0;
    virtual int16_t PlayoutDevices() = 0;
    virtual int16_t RecordingDevices() = 0;
    // No buffer length is passed for name or guid, so an implementation cannot check the room and
    // both sides must agree on the sizes.
    virtual int32_t PlayoutDeviceName(uint16_t index, char* name, char* guid) = 0;
    virtual int32_t RecordingDeviceName(uint16_t index, char* name, char* guid) = 0;
    virtual int32_t SetPlayoutDevice(uint16_t index) = 0;
    // Overloads the index form. A device class that declares only one of the two hides the other
    // for calls made through its own type.
    virtual int32_t SetPlayoutDevice(AudioDeviceModule::WindowsDeviceType device) = 0;
    virtual int32_t SetRecordingDevice(uint16_t index) = 0;
    virtual int32_t SetRecordingDevice(AudioDeviceModule::WindowsDeviceType device) = 0;
    virtual int32_t PlayoutIsAvailable(bool& available) = 0;
    virtual int32_t InitPlayout() = 0;
    virtual bool PlayoutIsInitialized() const = 0;
    virtual int32_t RecordingIsAvailable(bool& available) = 0;
    virtual int32_t InitRecording() = 0;
    virtual bool RecordingIsInitialized() const = 0;
    virtual int32_t StartPlayout() = 0;
    virtual int32_t StopPlayout() = 0;
    virtual bool Playing() const = 0;
    virtual int32_t StartRecording() = 0;
    virtual int32_t StopRecording() = 0;
    virtual bool Recording() const = 0;
    virtual int32_t InitSpeaker() = 0;
    virtual bool SpeakerIsInitialized() const = 0;
    virtual int32_t InitMicrophone() = 0;
    virtual bool MicrophoneIsInitialized() const = 0;
    virtual int32_t SpeakerVolumeIsAvailable(bool& available) = 0;
    virtual int32_t SetSpeakerVolume(uint32_t volume) = 0;
    virtual int32_t SpeakerVolume(uint32_t& volume) const = 0;
    virtual int32_t MaxSpeakerVolume(uint32_t& maxVolume) const = 0;
    virtual int32_t MinSpeakerVolume(uint32_t& minVolume) const = 0;
    virtual int32_t MicrophoneVolumeIsAvailable(bool& available) = 0;
    virtual int32_t SetMicrophoneVolume(uint32_t volume) = 0;
    virtual int32_t MicrophoneVolume(uint32_t& volume) const = 0;
    virtual int32_t MaxMicrophoneVolume(uint32_t& maxVolume) const = 0;
    virtual int32_t MinMicrophoneVolume(uint32_t& minVolume) const = 0;
    virtual int32_t SpeakerMuteIsAvailable(bool& available) = 0;
    virtual int32_t SetSpeakerMute(bool enable) = 0;
    virtual int32_t SpeakerMute(bool& enabled) const = 0;
    virtual int32_t MicrophoneMuteIsAvailable(bool& available) = 0;
    virtual int32_t SetMicrophoneMute(bool enable) = 0;
    virtual int32_t MicrophoneMute(bool& enabled) const = 0;
    virtual int32_t StereoPlayoutIsAvailable(bool& available) = 0;
    virtual int32_t SetStereoPlayout(bool enable) = 0;
    virtual int32_t StereoPlayout(bool& enabled) const = 0;
    virtual int32_t StereoRecordingIsAvailable(bool& available) = 0;
    virtual int32_t SetStereoRecording(bool enable) = 0;
    virtual int32_t StereoRecording(bool& enabled) const = 0;
    // The 16-bit result holds at most 65535 ms, so an implementation must keep larger values from
    // wrapping.
    virtual int32_t PlayoutDelay(uint16_t& delayMS) const = 0;

    // Built-in processing is not available from any device of this system.
    virtual bool BuiltInAECIsAvailable() const;
    virtual bool BuiltInAGCIsAvailable() const;
    virtual bool BuiltInNSIsAvailable() const;
    // An override must keep this exact signature; marking it override lets the compiler catch a
    // mismatch that would leave the failing default in use.
    virtual int32_t EnableBuiltInAEC(bool enable);
    virtual int32_t EnableBuiltInAGC(bool enable);
    virtual int32_t EnableBuiltInNS(bool enable);
    virtual int32_t GetPlayoutUnderrunCount() const;

    // Takes a raw pointer, so the signature hands over no ownership and the buffer has to outlive
    // its use by the device.
    virtual void AttachAudioBuffer(AudioDeviceBuffer* audioBuffer) = 0;
    // Being virtual, it lets a device be deleted through a pointer to this interface.
    virtual ~AudioDeviceGeneric() = default;
};

VRL_ADM_NAMESPACE_END
}  // namespace webrtc

/*
 * Lets a module be created and initialised with no audio hardware behind it. Start-up and shutdown
 * calls succeed, state queries answer false, and attempts to select, configure or start anything
 * return -1. The module passes these results on, so callers see ordinary failures and not a
 * missing device.
 */
#pragma once
// The do-nothing device of the dummy layer: it initialises, but can neither
// play nor record.

#include "VRLExternal/webrtc/modules/audio_device/audio_device_generic.h"

namespace webrtc {
VRL_ADM_NAMESPACE_BEGIN

class AudioDeviceDummy : public AudioDeviceGeneric {
public:
    // Fails without writing the reference, so the module's ActiveAudioLayer() also returns -1
    // under this device.
    int32_t ActiveAudioLayer(AudioDeviceModule::AudioLayer&) const override { return -1; }
    // Reporting OK is what lets the module set its own flag and go on forwarding calls.
    InitStatus Init() override { return InitStatus::OK; }
    int32_t Terminate() override { return 0; }
    // True even before Init(), as there is no state to track; the module relies on its own flag
    // instead.
    bool Initialized() const override { return true; }
    // Failure, not an empty list: callers receive -1 here where they might expect 0.
    int16_t PlayoutDevices() override { return -1; }
    int16_t RecordingDevices() override { return -1; }
    int32_t PlayoutDeviceName(uint16_t, char*, char*) override { return -1; }
    int32_t RecordingDeviceName(uint16_t, char*, char*) override { return -1; }
    int32_t SetPlayoutDevice(uint16_t) override { return -1; }
    int32_t SetPlayoutDevice(AudioDeviceModule::WindowsDeviceType) override { return -1; }
    int32_t SetRecordingDevice(uint16_t) override { return -1; }
    int32_t SetRecordingDevice(AudioDeviceModule::WindowsDeviceType) override { return -1; }
    int32_t PlayoutIsAvailable(bool&) override { return -1; }
    int32_t InitPlayout() override { return -1; }
    // Stays false, so the module's InitPlayout() reaches the device on each call and gets -1.
    // SetStereoPlayout() likewise passes its check and then fails at the setter.
    bool PlayoutIsInitialized() const override { return false; }
    int32_t RecordingIsAvailable(bool&) override { return -1; }
    int32_t InitRecording() override { return -1; }
    bool RecordingIsInitialized() const override { return false; }
    int32_t StartPlayout() override { return -1; }
    // Stopping succeeds although nothing can start, so shutdown code that stops both sides
    // unconditionally sees no error.
    int32_t StopPlayout() override { return 0; }
    bool Playing() const override { return false; }
    int32_t StartRecording() override { return -1; }
    int32_t StopRecording() override { return 0; }
    bool Recording() const override { return false; }
    int32_t InitSpeaker() override { return -1; }
    bool SpeakerIsInitialized() const override { return false; }
    int32_t InitMicrophone() override { return -1; }
    bool MicrophoneIsInitialized() const override { return false; }
    int32_t SpeakerVolumeIsAvailable(bool&) override { return -1; }
    int32_t SetSpeakerVolume(uint32_t) override { return -1; }
    int32_t SpeakerVolume(uint32_t&) const override { return -1; }
    int32_t MaxSpeakerVolume(uint32_t&) const override { return -1; }
    int32_t MinSpeakerVolume(uint32_t&) const override { return -1; }
    int32_t MicrophoneVolumeIsAvailable(bool&) override { return -1; }
    int32_t SetMicrophoneVolume(uint32_t) override { return -1; }
    int32_t MicrophoneVolume(uint32_t&) const override { return -1; }
    int32_t MaxMicrophoneVolume(uint32_t&) const override { return -1; }
    int32_t MinMicrophoneVolume(uint32_t&) const override { return -1; }
    int32_t SpeakerMuteIsAvailable(bool&) override { return -1; }
    int32_t SetSpeakerMute(bool) override { return -1; }
    int32_t SpeakerMute(bool&) const override { return -1; }
    int32_t MicrophoneMuteIsAvailable(bool&) override { return -1; }
    int32_t SetMicrophoneMute(bool) override { return -1; }
    int32_t MicrophoneMute(bool&) const override { return -1; }
    int32_t StereoPlayoutIsAvailable(bool&) override { return -1; }
    int32_t SetStereoPlayout(bool) override { return -1; }
    int32_t StereoPlayout(bool&) const override { return -1; }
    int32_t StereoRecordingIsAvailable(bool&) override { return -1; }
    int32_t SetStereoRecording(bool) override { return -1; }
    int32_t StereoRecording(bool&) const override { return -1; }
    int32_t PlayoutDelay(uint16_t&) const override { return -1; }
    // The buffer pointer is dropped, so no audio passes through the buffer from this device.
    void AttachAudioBuffer(AudioDeviceBuffer*) override {}
};

VRL_ADM_NAMESPACE_END
}  // namespace webrtc

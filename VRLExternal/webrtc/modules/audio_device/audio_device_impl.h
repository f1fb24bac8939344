/*
 * Declares the concrete module that CreateForTest builds and hands out through the abstract
 * interface. The object is made in two stages: the constructor only stores its settings, and the
 * creation steps then supply the device on which the other methods depend. From then on a single
 * flag, set by Init() and cleared by Terminate(), decides whether calls are forwarded. The buffer
 * lives inside the module and is shared with the device by pointer, so the lifetimes of the two
 * members are tied together.
 */
#pragma once
// The platform-independent front of the device stack: owns the platform
// device and the audio device buffer, checks its own state and forwards.

#include <memory>

#include "VRLExternal/webrtc/modules/audio_device/audio_device_buffer.h"
#include "VRLExternal/webrtc/modules/audio_device/audio_device_generic.h"
#include "VRLExternal/webrtc/modules/audio_device/include/audio_device.h"

namespace webrtc {
VRL_ADM_NAMESPACE_BEGIN

class AudioDeviceModuleImpl : public AudioDeviceModuleForTest {
public:
    // The first value holds until CheckPlatform() has run; the second is the only one that method
    // assigns.
    enum PlatformType { kPlatformNotSupported = 0, kPlatformMac = 4 };

    AudioDeviceModuleImpl(AudioLayer audioLayer, TaskQueueFactory* taskQueueFactory);
    ~AudioDeviceModuleImpl() override;

    // Creation steps (CreateForTest runs them in order).
    int32_t CheckPlatform();
    // Returns -1 if no device results. AttachAudioBuffer must not be called in that case, since it
    // would dereference a null pointer.
    int32_t CreatePlatformSpecificObjects();
    int32_t AttachAudioBuffer();

    // Test seam: the platform device used instead of the one the layer makes.
    static void SetPlatformDeviceFactoryForTest(AudioDeviceGeneric* (*factory)(AudioLayer));

    // Along with callback registration, this works before Init(); it needs only the device made
    // during creation.
    int32_t ActiveAudioLayer(AudioLayer* audioLayer) const override;
    int32_t RegisterAudioCallback(AudioTransport* audioCallback) override;
    int32_t Init() override;
    int32_t Terminate() override;
    bool Initialized() const override;
    int16_t PlayoutDevices() override;
    int16_t RecordingDevices() override;
    int32_t PlayoutDeviceName(uint16_t index, char* name, char* guid) override;
    int32_t RecordingDeviceName(uint16_t index, char* name, char* guid) override;
    int32_t SetPlayoutDevice(uint16_t index) override;
    int32_t SetPlayoutDevice(WindowsDeviceType device) override;
    int32_t SetRecordingDevice(uint16_t index) override;
    int32_t SetRecordingDevice(WindowsDeviceType device) override;
    int32_t PlayoutIsAvailable(bool* available) override;
    // The usual order for a side is Init(), device and stereo choice, InitPlayout(), then
    // StartPlayout(). SetStereoPlayout fails once InitPlayout() has taken effect.
    int32_t InitPlayout() override;
    bool PlayoutIsInitialized() const override;
    int32_t RecordingIsAvailable(bool* available) override;
    int32_t InitRecording() override;
    bool RecordingIsInitialized() const override;
    int32_t StartPlayout() override;
    int32_t StopPlayout() override;
    bool Playing() const override;
    int32_t StartRecording() override;
    int32_t StopRecording() override;
    bool Recording() const override;
    int32_t InitSpeaker() override;
    bool SpeakerIsInitialized() const override;
    int32_t InitMicrophone() override;
    bool MicrophoneIsInitialized() const override;
    int32_t SpeakerVolumeIsAvailable(bool* available) override;
    int32_t SetSpeakerVolume(uint32_t volume) override;
    int32_t SpeakerVolume(uint32_t* volume) const override;
    int32_t MaxSpeakerVolume(uint32_t* maxVolume) const override;
    int32_t MinSpeakerVolume(uint32_t* minVolume) const override;
    int32_t MicrophoneVolumeIsAvailable(bool* available) override;
    int32_t SetMicrophoneVolume(uint32_t volume) override;
    int32_t MicrophoneVolume(uint32_t* volume) const override;
    int32_t MaxMicrophoneVolume(uint32_t* maxVolume) const override;
    int32_t MinMicrophoneVolume(uint32_t* minVolume) const override;
    int32_t SpeakerMuteIsAvailable(bool* available) override;
    int32_t SetSpeakerMute(bool enable) override;
    int32_t SpeakerMute(bool* enabled) const override;
    int32_t MicrophoneMuteIsAvailable(bool* available) override;
    int32_t SetMicrophoneMute(bool enable) override;
    int32_t MicrophoneMute(bool* enabled) const override;
    int32_t StereoPlayoutIsAvailable(bool* available) const override;
    int32_t SetStereoPlayout(bool enable) override;
    int32_t StereoPlayout(bool* enabled) const override;
    int32_t StereoRecordingIsAvailable(bool* available) const override;
    int32_t SetStereoRecording(bool enable) override;
    int32_t StereoRecording(bool* enabled) const override;
    int32_t PlayoutDelay(uint16_t* delayMS) const override;
    bool BuiltInAECIsAvailable() const override;
    bool BuiltInAGCIsAvailable() const override;
    bool BuiltInNSIsAvailable() const override;
    int32_t EnableBuiltInAEC(bool enable) override;
    int32_t EnableBuiltInAGC(bool enable) override;
    int32_t EnableBuiltInNS(bool enable) override;
    int32_t GetPlayoutUnderrunCount() const override;

    // The module cannot restart a side internally or change its rates.
    int32_t RestartPlayoutInternally() override { return -1; }
    int32_t RestartRecordingInternally() override { return -1; }
    // The requested rate is ignored, so callers must be ready for -1 whatever value they pass.
    int32_t SetPlayoutSampleRate(uint32_t) override { return -1; }
    int32_t SetRecordingSampleRate(uint32_t) override { return -1; }

    // Points into the module itself. It is not a counted reference, so the caller must keep the
    // module alive while using it.
    AudioDeviceBuffer* GetAudioDeviceBuffer() { return &audioDeviceBuffer_; }

private:
    // The layer asked for at creation. It is read when the device is chosen; ActiveAudioLayer()
    // asks the device instead.
    AudioLayer audioLayer_;
    PlatformType platformType_ = kPlatformNotSupported;
    // Changes only after the device reports success, in both directions, so a failed Init() leaves
    // it false and a failed Terminate() leaves it true.
    bool initialized_ = false;
    // Declared before the device on purpose of order: members are destroyed in reverse, so the
    // buffer outlives the device that holds a pointer to it. Keep this order if members are added.
    AudioDeviceBuffer audioDeviceBuffer_;
    // Sole owner of the device. Null until CreatePlatformSpecificObjects() succeeds, and not
    // replaced by Init() or Terminate().
    std::unique_ptr<AudioDeviceGeneric> audioDevice_;
};

VRL_ADM_NAMESPACE_END
}  // namespace webrtc

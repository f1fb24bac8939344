/*
 * Defines the contract between code that wants audio and the module that drives a device. A caller
 * obtains a counted reference from a factory function, registers a callback, calls Init(), chooses
 * devices and options, then initialises and starts each side separately. Playout and recording
 * have matching but independent sets of calls, so one can run without the other. Queries that can
 * fail write through a pointer and return a status, while the bool state queries have no way to
 * report an error.
 */
#pragma once
// The audio device module interface: initialisation, device enumeration and
// selection, the playout and recording life cycle, volume, mute, stereo and
// delay. Integer results are 0 for success and -1 for failure.

#include <cstdint>

#include "VRLExternal/webrtc/api/task_queue/task_queue_factory.h"
#include "VRLExternal/webrtc/modules/audio_device/include/audio_device_defines.h"
#include "VRLExternal/webrtc/rtc_base/ref_count.h"

namespace webrtc {
VRL_ADM_NAMESPACE_BEGIN

class AudioDeviceModuleForTest;

// Lifetime is managed by reference counting, so hold it in a scoped_refptr.
class AudioDeviceModule : public rtc::RefCountInterface {
public:
    // Names the audio backends a caller can ask for. Being listed does not mean a layer can be
    // created: without a test factory, CreateForTest makes devices only for kPlatformDefaultAudio
    // and kDummyAudio.
    enum AudioLayer {
        kPlatformDefaultAudio = 0,
        kWindowsCoreAudio = 1,
        kWindowsCoreAudio2 = 2,
        kLinuxAlsaAudio = 3,
        kLinuxPulseAudio = 4,
        kAndroidJavaAudio = 5,
        kAndroidOpenSLESAudio = 6,
        kAndroidJavaInputAndOpenSLESOutputAudio = 7,
        kAndroidAAudioAudio = 8,
        kAndroidJavaInputAndAAudioOutputAudio = 9,
        kDummyAudio = 10,
    };
    // Negative values keep these roles distinct from device indexes, which are unsigned.
    enum WindowsDeviceType { kDefaultCommunicationDevice = -1, kDefaultDevice = -2 };

    // Can return null, so check the result before calling Init().
    static rtc::scoped_refptr<AudioDeviceModule> Create(AudioLayer audioLayer, TaskQueueFactory* taskQueueFactory);
    static rtc::scoped_refptr<AudioDeviceModuleForTest> CreateForTest(AudioLayer audioLayer,
                                                                      TaskQueueFactory* taskQueueFactory);

    // Reports the layer in use according to the device, which can fail even when creation
    // succeeded, as with the dummy device.
    virtual int32_t ActiveAudioLayer(AudioLayer* audioLayer) const = 0;
    virtual int32_t RegisterAudioCallback(AudioTransport* audioCallback) = 0;
    virtual int32_t Init() = 0;
    virtual int32_t Terminate() = 0;
    virtual bool Initialized() const = 0;
    virtual int16_t PlayoutDevices() = 0;
    virtual int16_t RecordingDevices() = 0;
    // The index is expected to lie below the count from PlayoutDevices(). Both texts are written
    // to caller-owned buffers; name is required and guid is optional in the module's
    // implementation.
    virtual int32_t PlayoutDeviceName(uint16_t index, char* name, char* guid) = 0;
    virtual int32_t RecordingDeviceName(uint16_t index, char* name, char* guid) = 0;
    virtual int32_t SetPlayoutDevice(uint16_t index) = 0;
    virtual int32_t SetPlayoutDevice(WindowsDeviceType device) = 0;
    virtual int32_t SetRecordingDevice(uint16_t index) = 0;
    virtual int32_t SetRecordingDevice(WindowsDeviceType device) = 0;
    virtual int32_t PlayoutIsAvailable(bool* available) = 0;
    // Prepares the side without starting it. Stereo must be settled beforehand, because the
    // implementation refuses to change it afterwards.
    virtual int32_t InitPlayout() = 0;
    virtual bool PlayoutIsInitialized() const = 0;
    virtual int32_t RecordingIsAvailable(bool* available) = 0;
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
    virtual int32_t SpeakerVolumeIsAvailable(bool* available) = 0;
    virtual int32_t SetSpeakerVolume(uint32_t volume) = 0;
    virtual int32_t SpeakerVolume(uint32_t* volume) const = 0;
    // Together with the minimum, gives the range for SetSpeakerVolume in the device's own units,
    // so read both instead of assuming a percentage.
    virtual int32_t MaxSpeakerVolume(uint32_t* maxVolume) const = 0;
    virtual int32_t MinSpeakerVolume(uint32_t* minVolume) const = 0;
    virtual int32_t MicrophoneVolumeIsAvailable(bool* available) = 0;
    virtual int32_t SetMicrophoneVolume(uint32_t volume) = 0;
    virtual int32_t MicrophoneVolume(uint32_t* volume) const = 0;
    virtual int32_t MaxMicrophoneVolume(uint32_t* maxVolume) const = 0;
    virtual int32_t MinMicrophoneVolume(uint32_t* minVolume) const = 0;
    virtual int32_t SpeakerMuteIsAvailable(bool* available) = 0;
    virtual int32_t SetSpeakerMute(bool enable) = 0;
    virtual int32_t SpeakerMute(bool* enabled) const = 0;
    virtual int32_t MicrophoneMuteIsAvailable(bool* available) = 0;
    virtual int32_t SetMicrophoneMute(bool enable) = 0;
    virtual int32_t MicrophoneMute(bool* enabled) const = 0;
    virtual int32_t StereoPlayoutIsAvailable(bool* available) const = 0;
    virtual int32_t SetStereoPlayout(bool enable) = 0;
    virtual int32_t StereoPlayout(bool* enabled) const = 0;
    virtual int32_t StereoRecordingIsAvailable(bool* available) const = 0;
    virtual int32_t SetStereoRecording(bool enable) = 0;
    virtual int32_t StereoRecording(bool* enabled) const = 0;
    // The result is in milliseconds and is written only on success.
    virtual int32_t PlayoutDelay(uint16_t* delayMS) const = 0;
    virtual bool BuiltInAECIsAvailable() const = 0;
    virtual bool BuiltInAGCIsAvailable() const = 0;
    virtual bool BuiltInNSIsAvailable() const = 0;
    virtual int32_t EnableBuiltInAEC(bool enable) = 0;
    virtual int32_t EnableBuiltInAGC(bool enable) = 0;
    virtual int32_t EnableBuiltInNS(bool enable) = 0;
    // Mixes a count with an error code: negative means no count could be read.
    virtual int32_t GetPlayoutUnderrunCount() const = 0;

protected:
    // Protected so that outside code cannot delete a module through this type and must release its
    // reference instead.
    ~AudioDeviceModule() override = default;
};

// The extended interface: internal restarts and sample-rate setters.
class AudioDeviceModuleForTest : public AudioDeviceModule {
public:
    // May be unsupported: the module in audio_device_impl.h answers -1 to both restarts and to
    // both rate setters.
    virtual int32_t RestartPlayoutInternally() = 0;
    virtual int32_t RestartRecordingInternally() = 0;
    // These two have defaults, so an implementation without internal restarts need not override
    // them and reports that none is in progress.
    virtual bool IsRestartRecording() const { return false; }
    virtual bool IsRestartPlayout() const { return false; }
    virtual int32_t SetPlayoutSampleRate(uint32_t hertz) = 0;
    virtual int32_t SetRecordingSampleRate(uint32_t hertz) = 0;
};

VRL_ADM_NAMESPACE_END
}  // namespace webrtc

/*
 * Lets a program drive playout and recording with standard library types and the types declared
 * here. A caller gets a facade from Create, registers its own AudioTransport, and then uses the
 * init, start and stop calls, whose status comes from the module underneath. The module answers
 * through the transport, so that object must outlive its registration. WebRTC classes appear as
 * forward declarations alone, and ownership of them sits in the private Impl.
 */
#pragma once
// The facade through which the rest of the system reaches the audio device
// module without seeing its types: it creates the module with the task queue
// factory the module needs, forwards every operation one to one, and adds
// the restart and sample-rate operations of the module's extended interface.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace webrtc {
// The forward declarations must name the same inline namespace as the definitions; without it they
// would declare different, unrelated types.
inline namespace vrl_adm {
class AudioDeviceModule;
class TaskQueueFactory;
}  // namespace vrl_adm
}  // namespace webrtc

namespace Corbalith {

// The callback interface a user registers (the module's transport, by value
// of its operations).
class AudioTransport {
public:
    // Delivers recorded audio to the user. The samples are read-only, and newMicLevel is the
    // reference through which the user answers.
    virtual int32_t RecordedDataIsAvailable(const void* audioSamples, size_t nSamples, size_t nBytesPerSample,
                                            size_t nChannels, uint32_t samplesPerSec, uint32_t totalDelayMS,
                                            int32_t clockDrift, uint32_t currentMicLevel, bool keyPressed,
                                            uint32_t& newMicLevel) = 0;
    // Asks the user for audio to play: the samples go into audioSamples, and their number, elapsed
    // time and NTP time go back through the last three parameters.
    virtual int32_t NeedMorePlayData(size_t nSamples, size_t nBytesPerSample, size_t nChannels,
                                     uint32_t samplesPerSec, void* audioSamples, size_t& nSamplesOut,
                                     int64_t* elapsedTimeMs, int64_t* ntpTimeMs) = 0;
    // Also fills a buffer supplied by the caller, but has no status or sample count to return. Its
    // size is given in bits per sample, not bytes as above.
    virtual void PullRenderData(int bitsPerSample, int sampleRate, size_t numberOfChannels, size_t numberOfFrames,
                                void* audioData, int64_t* elapsedTimeMs, int64_t* ntpTimeMs) = 0;
    // Lets implementations be deleted through this interface; the facade itself does not delete
    // the transport.
    virtual ~AudioTransport() = default;
};

// A plain record whose fields are set independently. At 48000 Hz, for instance,
// framesPer10msBuffer has to be set to 480 by whoever fills it in.
struct AudioParameters {
    // In hertz; zero is tolerated by ToString, which then reports a duration of 0 ms.
    int32_t sampleRate = 0;
    uint64_t channels = 0;
    // Frames, not samples: one frame holds a sample for each channel.
    uint64_t framesPerBuffer = 0;
    uint64_t framesPer10msBuffer = 0;

    std::string ToString() const;
};

// Sole owner of its Impl and through it of a reference to the module. A facade obtained from
// Create has a module for its whole life, so its methods need no validity check first.
class OXAudioDeviceModule {
public:
    // Values pass through to the module's enumerations unchanged.
    enum AudioLayer {
        // The one value Create accepts; the others can still come back from ActiveAudioLayer.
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
    // Negative, so these cannot collide with the unsigned device indexes taken by the other
    // overloads.
    enum WindowsDeviceType { kDefaultCommunicationDevice = -1, kDefaultDevice = -2 };

    // Null for a layer other than the platform default, or when the module
    // cannot be made.
    static std::unique_ptr<OXAudioDeviceModule> Create();
    static std::unique_ptr<OXAudioDeviceModule> Create(AudioLayer layer);
    // Defined in the source file, because Impl is incomplete here and unique_ptr could not delete
    // it.
    ~OXAudioDeviceModule();
    // A copy would share the raw module pointer without owning what it points to.
    OXAudioDeviceModule(const OXAudioDeviceModule&) = delete;
    OXAudioDeviceModule& operator=(const OXAudioDeviceModule&) = delete;

    int32_t ActiveAudioLayer(AudioLayer* audioLayer) const;
    // The transport is borrowed. Null removes the current one, and a non-zero result leaves the
    // earlier registration in force.
    int32_t RegisterAudioCallback(AudioTransport* audioCallback);
    int32_t Init();
    int32_t Terminate();
    bool Initialized() const;
    int16_t PlayoutDevices();
    int16_t RecordingDevices();
    // Both buffers must hold 128 characters; the compiler does not check this.
    int32_t PlayoutDeviceName(uint16_t index, char name[128], char guid[128]);
    int32_t RecordingDeviceName(uint16_t index, char name[128], char guid[128]);
    int32_t SetPlayoutDevice(uint16_t index);
    int32_t SetPlayoutDevice(WindowsDeviceType device);
    int32_t SetRecordingDevice(uint16_t index);
    int32_t SetRecordingDevice(WindowsDeviceType device);
    int32_t PlayoutIsAvailable(bool* available);
    int32_t InitPlayout();
    bool PlayoutIsInitialized() const;
    int32_t RecordingIsAvailable(bool* available);
    int32_t InitRecording();
    bool RecordingIsInitialized() const;
    int32_t StartPlayout();
    int32_t StopPlayout();
    bool Playing() const;
    int32_t StartRecording();
    int32_t StopRecording();
    bool Recording() const;
    int32_t InitSpeaker();
    bool SpeakerIsInitialized() const;
    int32_t InitMicrophone();
    bool MicrophoneIsInitialized() const;
    int32_t SpeakerVolumeIsAvailable(bool* available);
    int32_t SetSpeakerVolume(uint32_t volume);
    int32_t SpeakerVolume(uint32_t* volume) const;
    int32_t MaxSpeakerVolume(uint32_t* maxVolume) const;
    int32_t MinSpeakerVolume(uint32_t* minVolume) const;
    int32_t MicrophoneVolumeIsAvailable(bool* available);
    int32_t SetMicrophoneVolume(uint32_t volume);
    int32_t MicrophoneVolume(uint32_t* volume) const;
    int32_t MaxMicrophoneVolume(uint32_t* maxVolume) const;
    int32_t MinMicrophoneVolume(uint32_t* minVolume) const;
    int32_t SpeakerMuteIsAvailable(bool* available);
    int32_t SetSpeakerMute(bool enable);
    int32_t SpeakerMute(bool* enabled) const;
    int32_t MicrophoneMuteIsAvailable(bool* available);
    int32_t SetMicrophoneMute(bool enable);
    int32_t MicrophoneMute(bool* enabled) const;
    int32_t StereoPlayoutIsAvailable(bool* available) const;
    int32_t SetStereoPlayout(bool enable);
    int32_t StereoPlayout(bool* enabled) const;
    int32_t StereoRecordingIsAvailable(bool* available) const;
    int32_t SetStereoRecording(bool enable);
    int32_t StereoRecording(bool* enabled) const;
    int32_t PlayoutDelay(uint16_t* delayMS) const;
    bool BuiltInAECIsAvailable() const;
    bool BuiltInAGCIsAvailable() const;
    bool BuiltInNSIsAvailable() const;
    int32_t EnableBuiltInAEC(bool enable);
    int32_t EnableBuiltInAGC(bool enable);
    int32_t EnableBuiltInNS(bool enable);

    // The module's extended interface; -1 (false) when it has none.
    int32_t RestartPlayoutInternally();
    // Returns the module's own status when the interface is there, as do the two sample-rate
    // setters.
    int32_t RestartRecordingInternally();
    bool IsRestartPlayout() const;
    bool IsRestartRecording() const;
    int32_t SetPlayoutSampleRate(uint32_t hertz);
    int32_t SetRecordingSampleRate(uint32_t hertz);

private:
    // Hides the WebRTC smart pointers, so code that includes this header does not have to compile
    // them.
    struct Impl;
    // Private, since a facade built this way has no module yet and its methods would dereference
    // null.
    OXAudioDeviceModule();

    // Non-owning shortcut to the module held in impl; it must be cleared or replaced together with
    // that reference.
    webrtc::AudioDeviceModule* module = nullptr;
    std::unique_ptr<Impl> impl;
};

}  // namespace Corbalith

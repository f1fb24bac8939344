/*
 * Puts a WebRTC audio device module behind a facade whose users need no WebRTC headers. Create
 * builds the task queue factory, then the module, and keeps both in Impl; from then on most
 * methods are direct calls through the raw module pointer, with the module's result handed back
 * unchanged. Audio callbacks run the other way: the module calls a TransportBridge, which calls
 * the transport the user registered. The restart and sample-rate methods first find out by a cast
 * whether the module offers the extended interface. Teardown goes factory, module, bridge.
 */
#include "VRLExternal/webrtc/OXAudioDeviceModule.h"

#include <cstdio>

#include "VRLExternal/webrtc/modules/audio_device/include/audio_device.h"

namespace Corbalith {

namespace {

// Size of the stack buffer in ToString, terminator included; snprintf cuts longer text off instead
// of overrunning it.
constexpr size_t kTextBuilderSize = 1024;
constexpr double kMsPerSecond = 1000.0;
// Frame sizes in ToString assume 16-bit samples. The 64-bit type keeps the byte products in 64
// bits.
constexpr uint64_t kBytesPerSample = 2;

// Hands the module's callbacks to the user's transport.
class TransportBridge final : public webrtc::AudioTransport {
public:
    // Stores the pointer without a null check; RegisterAudioCallback makes no bridge for a null
    // callback, so the methods below can use user_ directly.
    explicit TransportBridge(Corbalith::AudioTransport* user) : user_(user) {}
    // newMicLevel is passed on by reference, so what the user writes lands directly in the
    // module's variable. The user's return value goes back unchanged too.
    int32_t RecordedDataIsAvailable(const void* audioSamples, size_t nSamples, size_t nBytesPerSample,
                                    size_t nChannels, uint32_t samplesPerSec, uint32_t totalDelayMS,
                                    int32_t clockDrift, uint32_t currentMicLevel, bool keyPressed,
                                    uint32_t& newMicLevel) override {
        return user_->RecordedDataIsAvailable(audioSamples, nSamples, nBytesPerSample, nChannels, samplesPerSec,
                                              totalDelayMS, clockDrift, currentMicLevel, keyPressed, newMicLevel);
    }
    // The user fills the module's own buffer, audioSamples, and reports through nSamplesOut;
    // nothing is copied or checked on the way.
    int32_t NeedMorePlayData(size_t nSamples, size_t nBytesPerSample, size_t nChannels, uint32_t samplesPerSec,
                             void* audioSamples, size_t& nSamplesOut, int64_t* elapsedTimeMs,
                             int64_t* ntpTimeMs) override {
        return user_->NeedMorePlayData(nSamples, nBytesPerSample, nChannels, samplesPerSec, audioSamples, nSamplesOut,
                                       elapsedTimeMs, ntpTimeMs);
    }
    void PullRenderData(int bitsPerSample, int sampleRate, size_t numberOfChannels, size_t numberOfFrames,
                        void* audioData, int64_t* elapsedTimeMs, int64_t* ntpTimeMs) override {
        user_->PullRenderData(bitsPerSample, sampleRate, numberOfChannels, numberOfFrames, audioData, elapsedTimeMs,
                              ntpTimeMs);
    }

private:
    // Borrowed, not owned: the user's transport must stay alive until another callback, or null,
    // has been registered successfully or the facade is gone.
    Corbalith::AudioTransport* user_;
};

// A checked downcast: gives null when the module does not implement the extended interface, and
// callers turn that into -1 or false. It needs run-time type information, and the result is a
// borrowed pointer with no reference taken.
webrtc::AudioDeviceModuleForTest* extended(webrtc::AudioDeviceModule* module) {
    return dynamic_cast<webrtc::AudioDeviceModuleForTest*>(module);
}

}  // namespace

// Derives the byte sizes and the duration from the four fields when called; it does not check that
// the fields agree with each other. With 2 channels and 480 frames per buffer, a frame is 4 bytes
// and a buffer 1920.
std::string AudioParameters::ToString() const {
    char text[kTextBuilderSize];
    const uint64_t bytesPerFrame = channels * kBytesPerSample;
    // Dividing the rate by 1000 gives frames per millisecond: 480 frames at 48000 Hz are 480 / 48
    // = 10 ms. A rate of zero, the field's default, yields 0 instead of a division by zero.
    const double sizeInMs =
        sampleRate != 0 ? static_cast<double>(framesPerBuffer) / (sampleRate / kMsPerSecond) : 0.0;
    // The casts make the arguments match %llu on platforms where uint64_t is unsigned long.
    std::snprintf(text, sizeof(text),
                  "AudioParameters: sample_rate=%d, channels=%llu, frames_per_buffer=%llu, "
                  "frames_per_10ms_buffer=%llu, bytes_per_frame=%llu, bytes_per_buffer=%llu, "
                  "bytes_per_10ms_buffer=%llu, size_in_ms=%g",
                  sampleRate, static_cast<unsigned long long>(channels),
                  static_cast<unsigned long long>(framesPerBuffer),
                  static_cast<unsigned long long>(framesPer10msBuffer),
                  static_cast<unsigned long long>(bytesPerFrame),
                  static_cast<unsigned long long>(bytesPerFrame * framesPerBuffer),
                  static_cast<unsigned long long>(bytesPerFrame * framesPer10msBuffer), sizeInMs);
    // The return type is std::string, so the characters are copied before the local buffer goes
    // away.
    return text;
}

// Keeps the module and the factory alive; the factory goes first.
struct OXAudioDeviceModule::Impl {
    // The counted reference that keeps the module alive; the facade's raw module pointer is an
    // alias of it.
    rtc::scoped_refptr<webrtc::AudioDeviceModule> module;
    // The module receives a plain pointer to this factory, so ownership stays here.
    std::unique_ptr<webrtc::TaskQueueFactory> taskQueueFactory;
    // The bridge the module currently calls, or null when no callback is registered. The module
    // holds its bare address, so it may be replaced only after the module has accepted the
    // successor.
    std::unique_ptr<TransportBridge> transport;
};

// Defined here, after Impl, because the unique_ptr member needs the complete type. Both pointers
// start null and Create fills them in.
OXAudioDeviceModule::OXAudioDeviceModule() = default;

std::unique_ptr<OXAudioDeviceModule> OXAudioDeviceModule::Create() { return Create(kPlatformDefaultAudio); }

// Each early return lets the unique_ptr destroy the half-built facade, so the destructor has to
// cope with a module that is still null.
std::unique_ptr<OXAudioDeviceModule> OXAudioDeviceModule::Create(AudioLayer layer) {
    // Uses new because the constructor is private and make_unique could not reach it.
    std::unique_ptr<OXAudioDeviceModule> facade(new OXAudioDeviceModule());
    facade->impl = std::make_unique<Impl>();
    facade->impl->taskQueueFactory = webrtc::CreateDefaultTaskQueueFactory();
    // Accepts the platform default and nothing else: kDummyAudio, for example, gives null without
    // the module being asked.
    if (layer != kPlatformDefaultAudio) return nullptr;
    // The enumerators carry equal numbers on both sides, which is what makes the plain cast valid.
    facade->impl->module = webrtc::AudioDeviceModule::Create(
        static_cast<webrtc::AudioDeviceModule::AudioLayer>(layer), facade->impl->taskQueueFactory.get());
    if (!facade->impl->module) return nullptr;
    // Set last, so a facade that Create hands out has a usable module. The forwarding methods rely
    // on this and do not test the pointer.
    facade->module = facade->impl->module.get();
    return facade;
}

OXAudioDeviceModule::~OXAudioDeviceModule() {
    // Impl is null if its allocation threw inside Create, when there is nothing to release.
    if (!impl) return;
    // The module's buffer deletes its queue through the factory's pool when
    // the module goes; the factory object itself holds nothing the queue needs.
    impl->taskQueueFactory.reset();
    // Gives up the facade's reference while the bridge still exists, so a callback made during the
    // module's shutdown still finds a live object.
    impl->module = nullptr;
    module = nullptr;
    // Frees the bridge last, after the module that held its address has been let go.
    impl.reset();
}

// Translates between the two enumerations through a local variable. The caller's variable is
// written on success alone, and a null pointer is accepted, leaving just the status.
int32_t OXAudioDeviceModule::ActiveAudioLayer(AudioLayer* audioLayer) const {
    webrtc::AudioDeviceModule::AudioLayer layer{};
    const int32_t r = module->ActiveAudioLayer(&layer);
    if (r == 0 && audioLayer != nullptr) *audioLayer = static_cast<AudioLayer>(layer);
    return r;
}

// Swaps the callback in two steps so that the module does not hold the address of a freed bridge.
// Passing null registers null with the module and, if accepted, drops the old bridge.
int32_t OXAudioDeviceModule::RegisterAudioCallback(AudioTransport* audioCallback) {
    auto bridge = audioCallback != nullptr ? std::make_unique<TransportBridge>(audioCallback) : nullptr;
    const int32_t r = module->RegisterAudioCallback(bridge.get());
    // The old bridge is destroyed by this assignment, when the module already points to the new
    // one. After a refusal the new bridge dies at the end of the function instead.
    if (r == 0) impl->transport = std::move(bridge);  // a refused one keeps the old bridge in use
    return r;
}

// From here to EnableBuiltInNS the facade adds no state, locking or checks: order of calls,
// threading rules and error codes are the module's own.
int32_t OXAudioDeviceModule::Init() { return module->Init(); }
int32_t OXAudioDeviceModule::Terminate() { return module->Terminate(); }
bool OXAudioDeviceModule::Initialized() const { return module->Initialized(); }
int16_t OXAudioDeviceModule::PlayoutDevices() { return module->PlayoutDevices(); }
int16_t OXAudioDeviceModule::RecordingDevices() { return module->RecordingDevices(); }
// The array sizes in the signature are not enforced, as both parameters are plain pointers; the
// caller must supply 128 bytes for each.
int32_t OXAudioDeviceModule::PlayoutDeviceName(uint16_t index, char name[128], char guid[128]) {
    return module->PlayoutDeviceName(index, name, guid);
}
int32_t OXAudioDeviceModule::RecordingDeviceName(uint16_t index, char name[128], char guid[128]) {
    return module->RecordingDeviceName(index, name, guid);
}
int32_t OXAudioDeviceModule::SetPlayoutDevice(uint16_t index) { return module->SetPlayoutDevice(index); }
// Keeps the negative device constants away from the index overload, where kDefaultDevice, -2,
// would turn into index 65534.
int32_t OXAudioDeviceModule::SetPlayoutDevice(WindowsDeviceType device) {
    return module->SetPlayoutDevice(static_cast<webrtc::AudioDeviceModule::WindowsDeviceType>(device));
}
int32_t OXAudioDeviceModule::SetRecordingDevice(uint16_t index) { return module->SetRecordingDevice(index); }
// Same split as for playout: the enumeration value reaches the module with its sign intact.
int32_t OXAudioDeviceModule::SetRecordingDevice(WindowsDeviceType device) {
    return module->SetRecordingDevice(static_cast<webrtc::AudioDeviceModule::WindowsDeviceType>(device));
}
int32_t OXAudioDeviceModule::PlayoutIsAvailable(bool* available) { return module->PlayoutIsAvailable(available); }
int32_t OXAudioDeviceModule::InitPlayout() { return module->InitPlayout(); }
bool OXAudioDeviceModule::PlayoutIsInitialized() const { return module->PlayoutIsInitialized(); }
int32_t OXAudioDeviceModule::RecordingIsAvailable(bool* available) { return module->RecordingIsAvailable(available); }
int32_t OXAudioDeviceModule::InitRecording() { return module->InitRecording(); }
bool OXAudioDeviceModule::RecordingIsInitialized() const { return module->RecordingIsInitialized(); }
int32_t OXAudioDeviceModule::StartPlayout() { return module->StartPlayout(); }
int32_t OXAudioDeviceModule::StopPlayout() { return module->StopPlayout(); }
bool OXAudioDeviceModule::Playing() const { return module->Playing(); }
int32_t OXAudioDeviceModule::StartRecording() { return module->StartRecording(); }
int32_t OXAudioDeviceModule::StopRecording() { return module->StopRecording(); }
bool OXAudioDeviceModule::Recording() const { return module->Recording(); }
int32_t OXAudioDeviceModule::InitSpeaker() { return module->InitSpeaker(); }
bool OXAudioDeviceModule::SpeakerIsInitialized() const { return module->SpeakerIsInitialized(); }
int32_t OXAudioDeviceModule::InitMicrophone() { return module->InitMicrophone(); }
bool OXAudioDeviceModule::MicrophoneIsInitialized() const { return module->MicrophoneIsInitialized(); }
int32_t OXAudioDeviceModule::SpeakerVolumeIsAvailable(bool* available) {
    return module->SpeakerVolumeIsAvailable(available);
}
int32_t OXAudioDeviceModule::SetSpeakerVolume(uint32_t volume) { return module->SetSpeakerVolume(volume); }
int32_t OXAudioDeviceModule::SpeakerVolume(uint32_t* volume) const { return module->SpeakerVolume(volume); }
int32_t OXAudioDeviceModule::MaxSpeakerVolume(uint32_t* maxVolume) const { return module->MaxSpeakerVolume(maxVolume); }
int32_t OXAudioDeviceModule::MinSpeakerVolume(uint32_t* minVolume) const { return module->MinSpeakerVolume(minVolume); }
int32_t OXAudioDeviceModule::MicrophoneVolumeIsAvailable(bool* available) {
    return module->MicrophoneVolumeIsAvailable(available);
}
int32_t OXAudioDeviceModule::SetMicrophoneVolume(uint32_t volume) { return module->SetMicrophoneVolume(volume); }
int32_t OXAudioDeviceModule::MicrophoneVolume(uint32_t* volume) const { return module->MicrophoneVolume(volume); }
int32_t OXAudioDeviceModule::MaxMicrophoneVolume(uint32_t* maxVolume) const {
    return module->MaxMicrophoneVolume(maxVolume);
}
int32_t OXAudioDeviceModule::MinMicrophoneVolume(uint32_t* minVolume) const {
    return module->MinMicrophoneVolume(minVolume);
}
int32_t OXAudioDeviceModule::SpeakerMuteIsAvailable(bool* available) {
    return module->SpeakerMuteIsAvailable(available);
}
int32_t OXAudioDeviceModule::SetSpeakerMute(bool enable) { return module->SetSpeakerMute(enable); }
int32_t OXAudioDeviceModule::SpeakerMute(bool* enabled) const { return module->SpeakerMute(enabled); }
int32_t OXAudioDeviceModule::MicrophoneMuteIsAvailable(bool* available) {
    return module->MicrophoneMuteIsAvailable(available);
}
int32_t OXAudioDeviceModule::SetMicrophoneMute(bool enable) { return module->SetMicrophoneMute(enable); }
int32_t OXAudioDeviceModule::MicrophoneMute(bool* enabled) const { return module->MicrophoneMute(enabled); }
int32_t OXAudioDeviceModule::StereoPlayoutIsAvailable(bool* available) const {
    return module->StereoPlayoutIsAvailable(available);
}
int32_t OXAudioDeviceModule::SetStereoPlayout(bool enable) { return module->SetStereoPlayout(enable); }
int32_t OXAudioDeviceModule::StereoPlayout(bool* enabled) const { return module->StereoPlayout(enabled); }
int32_t OXAudioDeviceModule::StereoRecordingIsAvailable(bool* available) const {
    return module->StereoRecordingIsAvailable(available);
}
int32_t OXAudioDeviceModule::SetStereoRecording(bool enable) { return module->SetStereoRecording(enable); }
int32_t OXAudioDeviceModule::StereoRecording(bool* enabled) const { return module->StereoRecording(enabled); }
int32_t OXAudioDeviceModule::PlayoutDelay(uint16_t* delayMS) const { return module->PlayoutDelay(delayMS); }
bool OXAudioDeviceModule::BuiltInAECIsAvailable() const { return module->BuiltInAECIsAvailable(); }
bool OXAudioDeviceModule::BuiltInAGCIsAvailable() const { return module->BuiltInAGCIsAvailable(); }
bool OXAudioDeviceModule::BuiltInNSIsAvailable() const { return module->BuiltInNSIsAvailable(); }
int32_t OXAudioDeviceModule::EnableBuiltInAEC(bool enable) { return module->EnableBuiltInAEC(enable); }
int32_t OXAudioDeviceModule::EnableBuiltInAGC(bool enable) { return module->EnableBuiltInAGC(enable); }
int32_t OXAudioDeviceModule::EnableBuiltInNS(bool enable) { return module->EnableBuiltInNS(enable); }

// A result of -1 can mean that the extended interface is absent or that the module itself returned
// it; callers cannot tell the two apart.
int32_t OXAudioDeviceModule::RestartPlayoutInternally() {
    auto* m = extended(module);
    return m != nullptr ? m->RestartPlayoutInternally() : -1;
}
int32_t OXAudioDeviceModule::RestartRecordingInternally() {
    auto* m = extended(module);
    return m != nullptr ? m->RestartRecordingInternally() : -1;
}
// False covers both a module without the extended interface and one that reports no restart.
bool OXAudioDeviceModule::IsRestartPlayout() const {
    auto* m = extended(module);
    return m != nullptr && m->IsRestartPlayout();
}
bool OXAudioDeviceModule::IsRestartRecording() const {
    auto* m = extended(module);
    return m != nullptr && m->IsRestartRecording();
}
// The rate is passed on unchecked; whether it is acceptable is for the module to decide.
int32_t OXAudioDeviceModule::SetPlayoutSampleRate(uint32_t hertz) {
    auto* m = extended(module);
    return m != nullptr ? m->SetPlayoutSampleRate(hertz) : -1;
}
int32_t OXAudioDeviceModule::SetRecordingSampleRate(uint32_t hertz) {
    auto* m = extended(module);
    return m != nullptr ? m->SetRecordingSampleRate(hertz) : -1;
}

}  // namespace Corbalith

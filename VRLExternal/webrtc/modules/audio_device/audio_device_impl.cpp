/*
 * Builds an audio device module for a requested layer and then stands between the caller and the
 * platform device. Creation runs in a fixed order: construct the module, note the platform, make
 * the device, hand it the shared audio buffer. After that, a successful Init() opens the gate that
 * the device selection, volume, mute, stereo and streaming calls check before they reach the
 * device. The module also keeps the buffer in step with the device: channel counts change only
 * after the device accepts them, and starting or stopping a side touches both in a set order.
 */
#include "VRLExternal/webrtc/modules/audio_device/audio_device_impl.h"

#include <atomic>

#include "VRLExternal/webrtc/modules/audio_device/dummy/audio_device_dummy.h"
#include "VRLExternal/webrtc/modules/audio_device/mac/audio_device_mac.h"
#include "VRLExternal/webrtc/rtc_base/logging.h"

namespace webrtc {
VRL_ADM_NAMESPACE_BEGIN

namespace {
// Process-wide hook, null by default, consulted each time a module creates its device. It is
// atomic because it may be set on one thread while a module is being created on another.
std::atomic<AudioDeviceGeneric* (*)(AudioDeviceModule::AudioLayer)> g_deviceFactory{nullptr};
}

// Both guards return from the method that uses them, so they must come before any use of the
// device that needs it initialised. The integer form also serves the int16_t methods, since -1
// fits that type.
#define VRL_ADM_CHECK_INITIALIZED() \
    if (!initialized_) return -1
// A separate form is needed for bool methods because -1 converts to true there, which would report
// an uninitialised module as playing, recording or available.
#define VRL_ADM_CHECK_INITIALIZED_BOOL() \
    if (!initialized_) return false

// Returns the same object as CreateForTest, seen through the narrower interface, so both entry
// points share one creation path and the same null result on failure.
rtc::scoped_refptr<AudioDeviceModule> AudioDeviceModule::Create(AudioLayer audioLayer,
                                                                 TaskQueueFactory* taskQueueFactory) {
    return CreateForTest(audioLayer, taskQueueFactory);
}

// Returns null when the layer is refused or no device could be made for it. For example,
// kLinuxAlsaAudio with no test factory set matches no branch in CreatePlatformSpecificObjects,
// which returns -1, and the caller gets null.
rtc::scoped_refptr<AudioDeviceModuleForTest> AudioDeviceModule::CreateForTest(AudioLayer audioLayer,
                                                                               TaskQueueFactory* taskQueueFactory) {
    // This layer is turned away before anything is allocated, so not even a test factory can serve
    // it.
    if (audioLayer == kWindowsCoreAudio2) {
        RTC_LOG(LS_ERROR) << "Use the CreateWindowsCoreAudioAudioDeviceModule() factory method instead for this option.";
        return nullptr;
    }
    // RefCountedObject supplies the reference counting that the module class leaves abstract.
    // Holding the object in a scoped_refptr from the start lets the early return below release it.
    rtc::scoped_refptr<AudioDeviceModuleImpl> module(
        new rtc::RefCountedObject<AudioDeviceModuleImpl>(audioLayer, taskQueueFactory));
    module->CheckPlatform();
    if (module->CreatePlatformSpecificObjects() == -1) return nullptr;  // the reference frees it
    // Must follow successful device creation, because AttachAudioBuffer dereferences the device
    // without a check.
    module->AttachAudioBuffer();
    return module;
}

// Affects only modules created afterwards; an existing module keeps its device. The setting stays
// in force for the whole process until it is changed, and passing null brings back the choice by
// layer.
void AudioDeviceModuleImpl::SetPlatformDeviceFactoryForTest(AudioDeviceGeneric* (*factory)(AudioLayer)) {
    g_deviceFactory = factory;
}

// Only stores the layer and builds the buffer. The device stays null until
// CreatePlatformSpecificObjects runs, so the object is not usable straight after construction.
AudioDeviceModuleImpl::AudioDeviceModuleImpl(AudioLayer audioLayer, TaskQueueFactory* taskQueueFactory)
    : audioLayer_(audioLayer), audioDeviceBuffer_(taskQueueFactory) {
    RTC_LOG(LS_INFO) << "AudioDeviceModuleImpl";
}

AudioDeviceModuleImpl::~AudioDeviceModuleImpl() {
    RTC_LOG(LS_INFO) << "~AudioDeviceModuleImpl";
    audioDevice_.reset();  // before the buffer it uses
}

// Records a fixed platform without probing anything, and cannot fail, which is why CreateForTest
// ignores its result.
int32_t AudioDeviceModuleImpl::CheckPlatform() {
    RTC_LOG(LS_INFO) << "current platform is Mac";
    platformType_ = kPlatformMac;
    return 0;
}

// Picks the device in order of precedence: the test factory first, whatever the layer, then the
// dummy or the Mac device by layer. Any other layer leaves the pointer null and ends in the error
// below.
int32_t AudioDeviceModuleImpl::CreatePlatformSpecificObjects() {
    RTC_LOG(LS_INFO) << "CreatePlatformSpecificObjects";
    RTC_LOG(LS_INFO) << "PlatformAudioLayer";
    // Loaded once into a local, so the pointer that is tested is the one that is called even if
    // the hook changes in between.
    if (auto factory = g_deviceFactory.load()) {
        // The module takes ownership of the raw pointer, so the factory must return an object that
        // can be deleted.
        audioDevice_.reset(factory(audioLayer_));
    } else if (audioLayer_ == kDummyAudio) {
        audioDevice_ = std::make_unique<AudioDeviceDummy>();
        RTC_LOG(LS_INFO) << "Dummy Audio APIs will be utilized.";
    } else if (audioLayer_ == kPlatformDefaultAudio) {
        audioDevice_ = std::make_unique<AudioDeviceMac>();
        RTC_LOG(LS_INFO) << "Mac OS X Audio APIs will be utilized.";
    }
    // Catches both an unhandled layer and a test factory that returned null.
    if (!audioDevice_) {
        RTC_LOG(LS_ERROR) << "Failed to create the platform specific ADM implementation.";
        return -1;
    }
    return 0;
}

// Gives the device a plain pointer to a buffer that the module still owns, so the device must not
// use it after the module is gone.
int32_t AudioDeviceModuleImpl::AttachAudioBuffer() {
    RTC_LOG(LS_INFO) << "AttachAudioBuffer";
    audioDevice_->AttachAudioBuffer(&audioDeviceBuffer_);
    return 0;
}

// Asks the device rather than returning the layer requested at creation. It works before Init(),
// and on failure the caller's variable is left as it was.
int32_t AudioDeviceModuleImpl::ActiveAudioLayer(AudioLayer* audioLayer) const {
    RTC_LOG(LS_INFO) << "ActiveAudioLayer";
    // Has no initial value, so it may be read only after the device has reported success.
    AudioLayer activeAudio;
    if (audioDevice_->ActiveAudioLayer(activeAudio) == -1) return -1;
    *audioLayer = activeAudio;
    return 0;
}

// Goes to the buffer alone, so a callback can be registered before Init().
int32_t AudioDeviceModuleImpl::RegisterAudioCallback(AudioTransport* audioCallback) {
    RTC_LOG(LS_INFO) << "RegisterAudioCallback";
    return audioDeviceBuffer_.RegisterAudioCallback(audioCallback);
}

// Safe to repeat: once initialised, further calls return 0 without reaching the device.
int32_t AudioDeviceModuleImpl::Init() {
    RTC_LOG(LS_INFO) << "Init";
    if (initialized_) return 0;
    // The device reports a status enum; anything other than OK is reduced to -1 here, so the log
    // line is the only extra trace of the failure.
    if (audioDevice_->Init() != AudioDeviceGeneric::InitStatus::OK) {
        RTC_LOG(LS_ERROR) << "Audio device initialization failed.";
        return -1;
    }
    // Set only after the device succeeds, so a failed attempt leaves the gate closed and Init()
    // can be tried again.
    initialized_ = true;
    return 0;
}

// Returns 0 at once if the module is not initialised. After success the device object is kept, so
// Init() can be called again on the same module.
int32_t AudioDeviceModuleImpl::Terminate() {
    RTC_LOG(LS_INFO) << "Terminate";
    if (!initialized_) return 0;
    // On failure the flag stays true, so the module still counts as initialised and Terminate()
    // can be retried.
    if (audioDevice_->Terminate() == -1) return -1;
    initialized_ = false;
    return 0;
}

// Reports the module's own flag, not the device's Initialized().
bool AudioDeviceModuleImpl::Initialized() const {
    RTC_LOG(LS_INFO) << "Initialized" << ": " << initialized_;
    return initialized_;
}

int32_t AudioDeviceModuleImpl::InitSpeaker() {
    RTC_LOG(LS_INFO) << "InitSpeaker";
    VRL_ADM_CHECK_INITIALIZED();
    return audioDevice_->InitSpeaker();
}

int32_t AudioDeviceModuleImpl::InitMicrophone() {
    RTC_LOG(LS_INFO) << "InitMicrophone";
    VRL_ADM_CHECK_INITIALIZED();
    return audioDevice_->InitMicrophone();
}

// Queries answered through an out-argument: untouched unless the device answers.
#define VRL_ADM_QUERY(NAME, TYPE, ARG, LOG_RESULT)                      \
    {                                                                    \
        if (LOG_RESULT) RTC_LOG(LS_INFO) << #NAME;                       \
        VRL_ADM_CHECK_INITIALIZED();                                             \
        TYPE value{};                                                    \
        if (audioDevice_->NAME(value) == -1) return -1;                  \
        *ARG = value;                                                    \
        if (LOG_RESULT) RTC_LOG(LS_INFO) << "output: " << value;        \
        return 0;                                                        \
    }

// The macro supplies the whole body, braces included, so no braces or semicolon follow. NAME is
// both the logged text and the device method called, so it must match a device method that takes a
// TYPE reference. Before Init() the result is -1 and the argument is not written.
int32_t AudioDeviceModuleImpl::SpeakerVolumeIsAvailable(bool* available)
    VRL_ADM_QUERY(SpeakerVolumeIsAvailable, bool, available, true)

int32_t AudioDeviceModuleImpl::SetSpeakerVolume(uint32_t volume) {
    RTC_LOG(LS_INFO) << "SetSpeakerVolume(" << volume << ")";
    VRL_ADM_CHECK_INITIALIZED();
    // The volume is passed on unchanged with no range check here; MinSpeakerVolume and
    // MaxSpeakerVolume give the device's limits.
    return audioDevice_->SetSpeakerVolume(volume);
}

int32_t AudioDeviceModuleImpl::SpeakerVolume(uint32_t* volume) const
    VRL_ADM_QUERY(SpeakerVolume, uint32_t, volume, true)

bool AudioDeviceModuleImpl::SpeakerIsInitialized() const {
    RTC_LOG(LS_INFO) << "SpeakerIsInitialized";
    // A false result therefore means either that the module is not initialised or that the speaker
    // is not.
    VRL_ADM_CHECK_INITIALIZED_BOOL();
    const bool isInitialized = audioDevice_->SpeakerIsInitialized();
    RTC_LOG(LS_INFO) << "output: " << isInitialized;
    return isInitialized;
}

bool AudioDeviceModuleImpl::MicrophoneIsInitialized() const {
    RTC_LOG(LS_INFO) << "MicrophoneIsInitialized";
    VRL_ADM_CHECK_INITIALIZED_BOOL();
    const bool isInitialized = audioDevice_->MicrophoneIsInitialized();
    RTC_LOG(LS_INFO) << "output: " << isInitialized;
    return isInitialized;
}

// The final false turns off both log lines for this query; the volume limit queries all use it.
int32_t AudioDeviceModuleImpl::MaxSpeakerVolume(uint32_t* maxVolume) const
    VRL_ADM_QUERY(MaxSpeakerVolume, uint32_t, maxVolume, false)

int32_t AudioDeviceModuleImpl::MinSpeakerVolume(uint32_t* minVolume) const
    VRL_ADM_QUERY(MinSpeakerVolume, uint32_t, minVolume, false)

int32_t AudioDeviceModuleImpl::SpeakerMuteIsAvailable(bool* available)
    VRL_ADM_QUERY(SpeakerMuteIsAvailable, bool, available, true)

int32_t AudioDeviceModuleImpl::SetSpeakerMute(bool enable) {
    RTC_LOG(LS_INFO) << "SetSpeakerMute(" << enable << ")";
    VRL_ADM_CHECK_INITIALIZED();
    return audioDevice_->SetSpeakerMute(enable);
}

int32_t AudioDeviceModuleImpl::SpeakerMute(bool* enabled) const VRL_ADM_QUERY(SpeakerMute, bool, enabled, true)

int32_t AudioDeviceModuleImpl::MicrophoneMuteIsAvailable(bool* available)
    VRL_ADM_QUERY(MicrophoneMuteIsAvailable, bool, available, true)

int32_t AudioDeviceModuleImpl::SetMicrophoneMute(bool enable) {
    RTC_LOG(LS_INFO) << "SetMicrophoneMute(" << enable << ")";
    VRL_ADM_CHECK_INITIALIZED();
    return audioDevice_->SetMicrophoneMute(enable);
}

int32_t AudioDeviceModuleImpl::MicrophoneMute(bool* enabled) const
    VRL_ADM_QUERY(MicrophoneMute, bool, enabled, true)

int32_t AudioDeviceModuleImpl::MicrophoneVolumeIsAvailable(bool* available)
    VRL_ADM_QUERY(MicrophoneVolumeIsAvailable, bool, available, true)

int32_t AudioDeviceModuleImpl::SetMicrophoneVolume(uint32_t volume) {
    RTC_LOG(LS_INFO) << "SetMicrophoneVolume(" << volume << ")";
    VRL_ADM_CHECK_INITIALIZED();
    return audioDevice_->SetMicrophoneVolume(volume);
}

int32_t AudioDeviceModuleImpl::MicrophoneVolume(uint32_t* volume) const
    VRL_ADM_QUERY(MicrophoneVolume, uint32_t, volume, true)

int32_t AudioDeviceModuleImpl::StereoRecordingIsAvailable(bool* available) const {
    RTC_LOG(LS_INFO) << "StereoRecordingIsAvailable";
    VRL_ADM_CHECK_INITIALIZED();
    // Answered into a local first, so a failing device cannot leave a half-made answer in the
    // caller's variable.
    bool isAvailable = false;
    if (audioDevice_->StereoRecordingIsAvailable(isAvailable) == -1) return -1;
    *available = isAvailable;
    RTC_LOG(LS_INFO) << "output: " << isAvailable;
    return 0;
}

// Has to be called between Init() and InitRecording(), because the mode cannot change once the
// recording side is set up.
int32_t AudioDeviceModuleImpl::SetStereoRecording(bool enable) {
    RTC_LOG(LS_INFO) << "SetStereoRecording(" << enable << ")";
    VRL_ADM_CHECK_INITIALIZED();
    if (audioDevice_->RecordingIsInitialized()) {
        RTC_LOG(LS_ERROR) << "unable to set stereo mode after recording is initialized";
        return -1;
    }
    if (audioDevice_->SetStereoRecording(enable) == -1) {
        if (enable) RTC_LOG(LS_WARNING) << "failed to enable stereo recording";
        return -1;
    }
    // Updated only after the device has accepted the mode, so the buffer's channel count matches
    // what the device delivers: true gives 2, false gives 1. Doing this first would leave the two
    // disagreeing after a refusal.
    audioDeviceBuffer_.SetRecordingChannels(enable ? 2 : 1);
    return 0;
}

int32_t AudioDeviceModuleImpl::StereoRecording(bool* enabled) const
    VRL_ADM_QUERY(StereoRecording, bool, enabled, true)

int32_t AudioDeviceModuleImpl::StereoPlayoutIsAvailable(bool* available) const {
    RTC_LOG(LS_INFO) << "StereoPlayoutIsAvailable";
    VRL_ADM_CHECK_INITIALIZED();
    bool isAvailable = false;
    if (audioDevice_->StereoPlayoutIsAvailable(isAvailable) == -1) return -1;
    *available = isAvailable;
    RTC_LOG(LS_INFO) << "output: " << isAvailable;
    return 0;
}

// The playout counterpart of SetStereoRecording, to be called before InitPlayout().
int32_t AudioDeviceModuleImpl::SetStereoPlayout(bool enable) {
    RTC_LOG(LS_INFO) << "SetStereoPlayout(" << enable << ")";
    VRL_ADM_CHECK_INITIALIZED();
    if (audioDevice_->PlayoutIsInitialized()) {
        RTC_LOG(LS_ERROR) << "unable to set stereo mode while playing side is initialized";
        return -1;
    }
    // Any non-zero result counts as refusal here, not just -1, and the buffer then keeps its old
    // channel count.
    if (audioDevice_->SetStereoPlayout(enable) != 0) {
        RTC_LOG(LS_WARNING) << "stereo playout is not supported";
        return -1;
    }
    audioDeviceBuffer_.SetPlayoutChannels(enable ? 2 : 1);
    return 0;
}

int32_t AudioDeviceModuleImpl::StereoPlayout(bool* enabled) const VRL_ADM_QUERY(StereoPlayout, bool, enabled, true)

int32_t AudioDeviceModuleImpl::PlayoutIsAvailable(bool* available)
    VRL_ADM_QUERY(PlayoutIsAvailable, bool, available, true)

int32_t AudioDeviceModuleImpl::RecordingIsAvailable(bool* available)
    VRL_ADM_QUERY(RecordingIsAvailable, bool, available, true)

int32_t AudioDeviceModuleImpl::MaxMicrophoneVolume(uint32_t* maxVolume) const
    VRL_ADM_QUERY(MaxMicrophoneVolume, uint32_t, maxVolume, false)

int32_t AudioDeviceModuleImpl::MinMicrophoneVolume(uint32_t* minVolume) const
    VRL_ADM_QUERY(MinMicrophoneVolume, uint32_t, minVolume, false)

int16_t AudioDeviceModuleImpl::PlayoutDevices() {
    RTC_LOG(LS_INFO) << "PlayoutDevices";
    VRL_ADM_CHECK_INITIALIZED();
    const int16_t n = audioDevice_->PlayoutDevices();
    RTC_LOG(LS_INFO) << "output: " << n;
    return n;
}

int16_t AudioDeviceModuleImpl::RecordingDevices() {
    RTC_LOG(LS_INFO) << "RecordingDevices";
    VRL_ADM_CHECK_INITIALIZED();
    const int16_t n = audioDevice_->RecordingDevices();
    RTC_LOG(LS_INFO) << "output: " << n;
    return n;
}

// The index is not compared with PlayoutDevices() here; the device decides whether it is valid.
int32_t AudioDeviceModuleImpl::SetPlayoutDevice(uint16_t index) {
    RTC_LOG(LS_INFO) << "SetPlayoutDevice(" << index << ")";
    VRL_ADM_CHECK_INITIALIZED();
    return audioDevice_->SetPlayoutDevice(index);
}

// Chooses by role instead of position. The enum values are negative, so they cannot be mistaken
// for an index, and overload resolution keeps the two kinds of call apart.
int32_t AudioDeviceModuleImpl::SetPlayoutDevice(WindowsDeviceType device) {
    RTC_LOG(LS_INFO) << "SetPlayoutDevice";
    VRL_ADM_CHECK_INITIALIZED();
    return audioDevice_->SetPlayoutDevice(device);
}

int32_t AudioDeviceModuleImpl::SetRecordingDevice(uint16_t index) {
    RTC_LOG(LS_INFO) << "SetRecordingDevice(" << index << ")";
    VRL_ADM_CHECK_INITIALIZED();
    return audioDevice_->SetRecordingDevice(index);
}

int32_t AudioDeviceModuleImpl::SetRecordingDevice(WindowsDeviceType device) {
    RTC_LOG(LS_INFO) << "SetRecordingDevice";
    VRL_ADM_CHECK_INITIALIZED();
    return audioDevice_->SetRecordingDevice(device);
}

// The caller must supply a name buffer, while guid may be null and is passed to the device as it
// is. No sizes are passed, so the buffers must be as large as the device expects.
int32_t AudioDeviceModuleImpl::PlayoutDeviceName(uint16_t index, char* name, char* guid) {
    RTC_LOG(LS_INFO) << "PlayoutDeviceName(" << index << ", ...)";
    VRL_ADM_CHECK_INITIALIZED();
    if (name == nullptr) return -1;
    if (audioDevice_->PlayoutDeviceName(index, name, guid) == -1) return -1;
    // Streamed as a C string, so the device must have written a terminated name before returning
    // success.
    RTC_LOG(LS_INFO) << "output: name = " << name;
    if (guid != nullptr) RTC_LOG(LS_INFO) << "output: guid = " << guid;
    return 0;
}

int32_t AudioDeviceModuleImpl::RecordingDeviceName(uint16_t index, char* name, char* guid) {
    RTC_LOG(LS_INFO) << "RecordingDeviceName(" << index << ", ...)";
    VRL_ADM_CHECK_INITIALIZED();
    if (name == nullptr) return -1;
    if (audioDevice_->RecordingDeviceName(index, name, guid) == -1) return -1;
    RTC_LOG(LS_INFO) << "output: name = " << name;
    if (guid != nullptr) RTC_LOG(LS_INFO) << "output: guid = " << guid;
    return 0;
}

// Calling it again while playout is already set up returns 0 without setting it up twice.
int32_t AudioDeviceModuleImpl::InitPlayout() {
    RTC_LOG(LS_INFO) << "InitPlayout";
    VRL_ADM_CHECK_INITIALIZED();
    // The initialised check has already passed, so false here can only come from the device.
    if (PlayoutIsInitialized()) return 0;
    const int32_t result = audioDevice_->InitPlayout();
    RTC_LOG(LS_INFO) << "output: " << result;
    return result;
}

int32_t AudioDeviceModuleImpl::InitRecording() {
    RTC_LOG(LS_INFO) << "InitRecording";
    VRL_ADM_CHECK_INITIALIZED();
    if (RecordingIsInitialized()) return 0;
    const int32_t result = audioDevice_->InitRecording();
    RTC_LOG(LS_INFO) << "output: " << result;
    return result;
}

bool AudioDeviceModuleImpl::PlayoutIsInitialized() const {
    RTC_LOG(LS_INFO) << "PlayoutIsInitialized";
    VRL_ADM_CHECK_INITIALIZED_BOOL();
    return audioDevice_->PlayoutIsInitialized();
}

bool AudioDeviceModuleImpl::RecordingIsInitialized() const {
    RTC_LOG(LS_INFO) << "RecordingIsInitialized";
    VRL_ADM_CHECK_INITIALIZED_BOOL();
    return audioDevice_->RecordingIsInitialized();
}

// Returns 0 if already playing, which keeps the buffer from being started a second time under a
// running device.
int32_t AudioDeviceModuleImpl::StartPlayout() {
    RTC_LOG(LS_INFO) << "StartPlayout";
    VRL_ADM_CHECK_INITIALIZED();
    if (Playing()) return 0;
    // The buffer is started first so that it is ready before the device can begin to use it.
    audioDeviceBuffer_.StartPlayout();
    const int32_t result = audioDevice_->StartPlayout();
    RTC_LOG(LS_INFO) << "output: " << result;
    return result;
}

int32_t AudioDeviceModuleImpl::StopPlayout() {
    RTC_LOG(LS_INFO) << "StopPlayout";
    VRL_ADM_CHECK_INITIALIZED();
    // Reverse of the start order: the device stops using the buffer before the buffer itself is
    // stopped. The buffer is stopped whatever the device returns, and there is no check for an
    // idle side.
    const int32_t result = audioDevice_->StopPlayout();
    audioDeviceBuffer_.StopPlayout();
    RTC_LOG(LS_INFO) << "output: " << result;
    return result;
}

bool AudioDeviceModuleImpl::Playing() const {
    RTC_LOG(LS_INFO) << "Playing";
    VRL_ADM_CHECK_INITIALIZED_BOOL();
    return audioDevice_->Playing();
}

int32_t AudioDeviceModuleImpl::StartRecording() {
    RTC_LOG(LS_INFO) << "StartRecording";
    VRL_ADM_CHECK_INITIALIZED();
    // An active recording is left alone, so neither the buffer nor the device is started twice.
    if (Recording()) return 0;
    audioDeviceBuffer_.StartRecording();
    const int32_t result = audioDevice_->StartRecording();
    RTC_LOG(LS_INFO) << "output: " << result;
    return result;
}

int32_t AudioDeviceModuleImpl::StopRecording() {
    RTC_LOG(LS_INFO) << "StopRecording";
    VRL_ADM_CHECK_INITIALIZED();
    // Same order as StopPlayout: device first, then buffer, with the device's result returned at
    // the end.
    const int32_t result = audioDevice_->StopRecording();
    audioDeviceBuffer_.StopRecording();
    RTC_LOG(LS_INFO) << "output: " << result;
    return result;
}

bool AudioDeviceModuleImpl::Recording() const {
    RTC_LOG(LS_INFO) << "Recording";
    VRL_ADM_CHECK_INITIALIZED_BOOL();
    return audioDevice_->Recording();
}

// Logs only on failure, unlike most calls here, and writes the delay only once the device has
// supplied it.
int32_t AudioDeviceModuleImpl::PlayoutDelay(uint16_t* delayMS) const {
    VRL_ADM_CHECK_INITIALIZED();
    uint16_t delay = 0;
    if (audioDevice_->PlayoutDelay(delay) == -1) {
        RTC_LOG(LS_ERROR) << "failed to retrieve the playout delay";
        return -1;
    }
    *delayMS = delay;
    return 0;
}

// False covers two cases, a module that is not initialised and a device without the feature, so
// ask after Init().
bool AudioDeviceModuleImpl::BuiltInAECIsAvailable() const {
    RTC_LOG(LS_INFO) << "BuiltInAECIsAvailable";
    VRL_ADM_CHECK_INITIALIZED_BOOL();
    const bool isAvailable = audioDevice_->BuiltInAECIsAvailable();
    RTC_LOG(LS_INFO) << "output: " << isAvailable;
    return isAvailable;
}

bool AudioDeviceModuleImpl::BuiltInAGCIsAvailable() const {
    RTC_LOG(LS_INFO) << "BuiltInAGCIsAvailable";
    VRL_ADM_CHECK_INITIALIZED_BOOL();
    const bool isAvailable = audioDevice_->BuiltInAGCIsAvailable();
    RTC_LOG(LS_INFO) << "output: " << isAvailable;
    return isAvailable;
}

bool AudioDeviceModuleImpl::BuiltInNSIsAvailable() const {
    RTC_LOG(LS_INFO) << "BuiltInNSIsAvailable";
    VRL_ADM_CHECK_INITIALIZED_BOOL();
    const bool isAvailable = audioDevice_->BuiltInNSIsAvailable();
    RTC_LOG(LS_INFO) << "output: " << isAvailable;
    return isAvailable;
}

// Does not consult BuiltInAECIsAvailable() first; the device's own result tells the caller whether
// the request was accepted.
int32_t AudioDeviceModuleImpl::EnableBuiltInAEC(bool enable) {
    RTC_LOG(LS_INFO) << "EnableBuiltInAEC(" << enable << ")";
    VRL_ADM_CHECK_INITIALIZED();
    const int32_t ok = audioDevice_->EnableBuiltInAEC(enable);
    RTC_LOG(LS_INFO) << "output: " << ok;
    return ok;
}

int32_t AudioDeviceModuleImpl::EnableBuiltInAGC(bool enable) {
    RTC_LOG(LS_INFO) << "EnableBuiltInAGC(" << enable << ")";
    VRL_ADM_CHECK_INITIALIZED();
    const int32_t ok = audioDevice_->EnableBuiltInAGC(enable);
    RTC_LOG(LS_INFO) << "output: " << ok;
    return ok;
}

int32_t AudioDeviceModuleImpl::EnableBuiltInNS(bool enable) {
    RTC_LOG(LS_INFO) << "EnableBuiltInNS(" << enable << ")";
    VRL_ADM_CHECK_INITIALIZED();
    const int32_t ok = audioDevice_->EnableBuiltInNS(enable);
    RTC_LOG(LS_INFO) << "output: " << ok;
    return ok;
}

// Returns a count, not a status. A result of -1 before Init() means that no count is available.
int32_t AudioDeviceModuleImpl::GetPlayoutUnderrunCount() const {
    RTC_LOG(LS_INFO) << "GetPlayoutUnderrunCount";
    VRL_ADM_CHECK_INITIALIZED();
    const int32_t underrunCount = audioDevice_->GetPlayoutUnderrunCount();
    RTC_LOG(LS_INFO) << "output: " << underrunCount;
    return underrunCount;
}

VRL_ADM_NAMESPACE_END
}  // namespace webrtc

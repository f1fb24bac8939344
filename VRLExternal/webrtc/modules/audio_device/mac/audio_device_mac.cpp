// Set-up half of the platform device: object, device lists and selection,
// both directions' formats, converters and IO buffer sizes, listeners,
// volume forwarding and termination.

#include "VRLExternal/webrtc/modules/audio_device/mac/audio_device_mac.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "VRLExternal/webrtc/modules/audio_device/mac/ca_call.h"

namespace webrtc {
VRL_ADM_NAMESPACE_BEGIN

using namespace vrl::hal;  // NOLINT: the hardware layer's names read like the platform's

namespace {
constexpr const char* kMacBookProModel = "MacBookPro";
constexpr uint32_t kBytesPerDeviceSample = 4;  // the devices' 32-bit samples
constexpr uint32_t kIoBufferMs = 20;
constexpr double kMicrosPerSecond = 1e6;
constexpr uint32_t kEngineBytesPerSample = 2;
constexpr uint32_t kEngineBitsPerSample = 16;

template <class T>
Status getValue(AudioHal& hal, ObjectID id, const PropertyAddress& a, T* value) {
    uint32_t size = sizeof(T);
    return hal.GetPropertyData(id, a, &size, value);
}

void logFormat(const char* title, const StreamFormat& f) {
    RTC_LOG(LS_VERBOSE) << title;
    RTC_LOG(LS_VERBOSE) << "mSampleRate = " << f.sampleRate << ", mChannelsPerFrame = " << f.channelsPerFrame;
    RTC_LOG(LS_VERBOSE) << "mBytesPerPacket = " << f.bytesPerPacket << ", mFramesPerPacket = " << f.framesPerPacket;
    RTC_LOG(LS_VERBOSE) << "mBytesPerFrame = " << f.bytesPerFrame << ", mBitsPerChannel = " << f.bitsPerChannel;
    RTC_LOG(LS_VERBOSE) << "mFormatFlags = " << f.formatFlags;
    RTC_LOG(LS_VERBOSE) << "mFormatID = " << rtc::FourCharCode(static_cast<int32_t>(f.formatID));
}

StreamFormat engineFormat(uint32_t rate, uint32_t channels) {
    StreamFormat f{};
    f.sampleRate = rate;
    f.channelsPerFrame = channels;
    f.bytesPerPacket = kEngineBytesPerSample * channels;
    f.framesPerPacket = 1;
    f.bytesPerFrame = kEngineBytesPerSample * channels;
    f.bitsPerChannel = kEngineBitsPerSample;
    f.formatFlags = kFormatFlagIsSignedInteger | kFormatFlagIsPacked;
    f.formatID = kFormatLinearPCM;
    return f;
}

// Rounds up to the device's packet size and clamps to its range.
uint32_t fitBufferSize(uint32_t bytes, uint32_t framesPerPacket, const ValueRange& range) {
    if (framesPerPacket != 0 && bytes % framesPerPacket != 0) bytes = (bytes / framesPerPacket + 1) * framesPerPacket;
    if (bytes < range.minimum) bytes = static_cast<uint32_t>(range.minimum);
    if (bytes > range.maximum) bytes = static_cast<uint32_t>(range.maximum);
    return bytes;
}
}  // namespace

void AudioDeviceMac::AtomicSet32(std::atomic<int32_t>* theValue, int32_t newValue) {
    int32_t old = theValue->load();
    while (!theValue->compare_exchange_weak(old, newValue, std::memory_order_seq_cst)) {
    }
}

int32_t AudioDeviceMac::AtomicGet32(const std::atomic<int32_t>* theValue) {
    return theValue->load(std::memory_order_seq_cst);
}

void AudioDeviceMac::logCAMsg(rtc::LoggingSeverity sev, const char* msg, Status err) {
    rtc::LogMessage(__FILE__, __LINE__, __func__, sev).stream() << msg << ": " << rtc::FourCharCode(err);
}

AudioDeviceMac::AudioDeviceMac() : hal_(CurrentAudioHal()), _mixerManager(hal_) {
    RTC_LOG(LS_INFO) << "AudioDeviceMac created";
}

AudioDeviceMac::~AudioDeviceMac() {
    RTC_LOG(LS_INFO) << "AudioDeviceMac destroyed";
    if (!_isShutDown) Terminate();
    _paCaptureBuffer.reset();
    _paRenderBuffer.reset();
    _captureBufData.reset();
    _renderBufData.reset();
    _renderSemaphore.reset();
    _captureSemaphore.reset();
    takePendingConverter(_captureConverter, _pendingCaptureConverter);
    takePendingConverter(_renderConverter, _pendingRenderConverter);
    if (_captureConverter != nullptr) AudioConverterDispose(_captureConverter);
    if (_renderConverter != nullptr) AudioConverterDispose(_renderConverter);
}

void AudioDeviceMac::replaceConverter(AudioConverter*& current, std::atomic<AudioConverter*>& pending,
                                      AudioConverter* fresh, bool inUse) {
    if (inUse) {
        if (AudioConverter* old = pending.exchange(fresh)) AudioConverterDispose(old);
        return;
    }
    takePendingConverter(current, pending);
    if (current != nullptr) AudioConverterDispose(current);
    current = fresh;
}

void AudioDeviceMac::takePendingConverter(AudioConverter*& current, std::atomic<AudioConverter*>& pending) {
    if (AudioConverter* fresh = pending.exchange(nullptr)) {
        if (current != nullptr) AudioConverterDispose(current);
        current = fresh;
    }
}

void AudioDeviceMac::AttachAudioBuffer(AudioDeviceBuffer* audioBuffer) {
    MutexLock lock(&mutex_);
    _ptrAudioBuffer = audioBuffer;
    _ptrAudioBuffer->SetRecordingSampleRate(N_REC_SAMPLES_PER_SEC);
    _ptrAudioBuffer->SetPlayoutSampleRate(N_PLAY_SAMPLES_PER_SEC);
    _ptrAudioBuffer->SetRecordingChannels(N_REC_CHANNELS);
    _ptrAudioBuffer->SetPlayoutChannels(N_PLAY_CHANNELS);
}

int32_t AudioDeviceMac::ActiveAudioLayer(AudioDeviceModule::AudioLayer& audioLayer) const {
    audioLayer = AudioDeviceModule::kPlatformDefaultAudio;
    return 0;
}

AudioDeviceGeneric::InitStatus AudioDeviceMac::Init() {
    MutexLock lock(&mutex_);
    if (_initialized) return InitStatus::OK;
    _isShutDown = false;

    if (!_renderBufData) {
        _renderBufSizeSamples = PLAY_BUF_SIZE_IN_SAMPLES;
        _renderBufData.reset(new int16_t[_renderBufSizeSamples]());
    }
    if (!_paRenderBuffer) {
        _paRenderBuffer = std::make_unique<RingBufferRecord>();
        if (PaUtil_InitializeRingBuffer(_paRenderBuffer.get(), sizeof(int16_t), _renderBufSizeSamples,
                                        _renderBufData.get()) == -1) {
            RTC_LOG(LS_ERROR) << "PaUtil_InitializeRingBuffer() error";
            return InitStatus::PLAYOUT_ERROR;
        }
    }
    if (!_captureBufData) {
        _captureBufSizeSamples = REC_BUF_SIZE_IN_SAMPLES;
        _captureBufData.reset(new int32_t[_captureBufSizeSamples]());
    }
    if (!_captureConvertData) _captureConvertData.reset(new int32_t[_captureBufSizeSamples]());
    if (!_paCaptureBuffer) {
        _paCaptureBuffer = std::make_unique<RingBufferRecord>();
        if (PaUtil_InitializeRingBuffer(_paCaptureBuffer.get(), kBytesPerDeviceSample, _captureBufSizeSamples,
                                        _captureBufData.get()) == -1) {
            RTC_LOG(LS_ERROR) << "PaUtil_InitializeRingBuffer() error";
            return InitStatus::RECORDING_ERROR;
        }
    }
    if (!_renderSemaphore) _renderSemaphore = std::make_unique<IoSemaphore>();
    if (!_captureSemaphore) _captureSemaphore = std::make_unique<IoSemaphore>();

    // No run loop: the layer calls the listeners on a thread of its own.
    PropertyAddress propertyAddress = {kPropertyRunLoop, kScopeGlobal, kElementMaster};
    const void* runLoop = nullptr;
    const Status err = hal_->SetPropertyData(kSystemObject, propertyAddress, sizeof(runLoop), &runLoop);
    if (err != kNoError) {
        logCAMsg(rtc::LS_ERROR, "Error in AudioObjectSetPropertyData", err);
        return InitStatus::OTHER_ERROR;
    }

    propertyAddress.selector = kPropertyDevices;
    VRL_CA_LOG_ON_ERR(LS_ERROR,
                      "AudioObjectAddPropertyListener( kAudioObjectSystemObject, &propertyAddress, "
                      "&objectListenerProc, this)",
                      hal_->AddPropertyListener(kSystemObject, propertyAddress, &objectListenerProc, this));

    _macBookPro = false;
    _macBookProPanRight = false;
    const std::string model = hal_->HardwareModel();
    if (model.empty()) {
        logCAMsg(rtc::LS_ERROR, "Error in sysctlbyname()", kUnspecifiedError);
    } else {
        char buf[kNameSize] = {};
        std::snprintf(buf, sizeof(buf), "%s", model.c_str());
        RTC_LOG(LS_VERBOSE) << "Hardware model: " << buf;
        if (std::strncmp(buf, kMacBookProModel, std::strlen(kMacBookProModel)) == 0) _macBookPro = true;
    }

    _initialized = true;
    return InitStatus::OK;
}

int32_t AudioDeviceMac::Terminate() {
    if (!_initialized) return 0;
    if (_recording) {
        RTC_LOG(LS_ERROR) << "Recording must be stopped";
        return -1;
    }
    if (_playing) {
        RTC_LOG(LS_ERROR) << "Playback must be stopped";
        return -1;
    }
    MutexLock lock(&mutex_);
    _mixerManager.Close();
    int32_t retVal = 0;
    PropertyAddress propertyAddress = {kPropertyDevices, kScopeGlobal, kElementMaster};
    VRL_CA_LOG_ON_ERR(LS_WARNING,
                      "AudioObjectRemovePropertyListener( kAudioObjectSystemObject, &propertyAddress, "
                      "&objectListenerProc, this)",
                      hal_->RemovePropertyListener(kSystemObject, propertyAddress, &objectListenerProc, this));
    const Status err = hal_->HardwareUnload();
    if (err != kNoError) {
        logCAMsg(rtc::LS_ERROR, "Error in AudioHardwareUnload()", err);
        retVal = -1;
    }
    _isShutDown = true;
    _initialized = false;
    _outputDeviceIsSpecified = false;
    _inputDeviceIsSpecified = false;
    return retVal;
}

bool AudioDeviceMac::Initialized() const { return _initialized; }

// ---- speaker and microphone --------------------------------------------------

int32_t AudioDeviceMac::SpeakerIsAvailable(bool& available) {
    MutexLock lock(&mutex_);
    return SpeakerIsAvailableLocked(available);
}

int32_t AudioDeviceMac::SpeakerIsAvailableLocked(bool& available) {
    const bool wasInitialized = _mixerManager.SpeakerIsInitialized();
    if (!wasInitialized && InitSpeakerLocked() == -1) {
        available = false;
        return 0;
    }
    available = true;
    if (!wasInitialized) _mixerManager.CloseSpeaker();
    return 0;
}

int32_t AudioDeviceMac::MicrophoneIsAvailable(bool& available) {
    MutexLock lock(&mutex_);
    return MicrophoneIsAvailableLocked(available);
}

int32_t AudioDeviceMac::MicrophoneIsAvailableLocked(bool& available) {
    const bool wasInitialized = _mixerManager.MicrophoneIsInitialized();
    if (!wasInitialized && InitMicrophoneLocked() == -1) {
        available = false;
        return 0;
    }
    available = true;
    if (!wasInitialized) _mixerManager.CloseMicrophone();
    return 0;
}

int32_t AudioDeviceMac::InitSpeaker() {
    MutexLock lock(&mutex_);
    return InitSpeakerLocked();
}

int32_t AudioDeviceMac::InitSpeakerLocked() {
    if (_playing) return -1;
    if (InitDevice(_outputDeviceIndex, _outputDeviceID, false) == -1) return -1;
    _twoDevices = _inputDeviceID != _outputDeviceID;
    if (_mixerManager.OpenSpeaker(_outputDeviceID) == -1) return -1;
    return 0;
}

int32_t AudioDeviceMac::InitMicrophone() {
    MutexLock lock(&mutex_);
    return InitMicrophoneLocked();
}

int32_t AudioDeviceMac::InitMicrophoneLocked() {
    if (_recording) return -1;
    if (InitDevice(_inputDeviceIndex, _inputDeviceID, true) == -1) return -1;
    _twoDevices = _inputDeviceID != _outputDeviceID;
    if (_mixerManager.OpenMicrophone(_inputDeviceID) == -1) return -1;
    return 0;
}

bool AudioDeviceMac::SpeakerIsInitialized() const { return _mixerManager.SpeakerIsInitialized(); }

bool AudioDeviceMac::MicrophoneIsInitialized() const { return _mixerManager.MicrophoneIsInitialized(); }

// A question about a closed side opens it for the question only.
#define VRL_WITH_SIDE_OPEN(isOpen, initSide, closeSide, question) \
    {                                                              \
        const bool wasInitialized = isOpen;                        \
        if (!wasInitialized && initSide() == -1) {                 \
            available = false;                                     \
            return 0;                                              \
        }                                                          \
        question;                                                  \
        if (!wasInitialized) closeSide();                          \
        return 0;                                                  \
    }

int32_t AudioDeviceMac::SpeakerVolumeIsAvailable(bool& available) {
    VRL_WITH_SIDE_OPEN(_mixerManager.SpeakerIsInitialized(), InitSpeaker, _mixerManager.CloseSpeaker,
                       available = true)
}

int32_t AudioDeviceMac::MicrophoneVolumeIsAvailable(bool& available) {
    VRL_WITH_SIDE_OPEN(_mixerManager.MicrophoneIsInitialized(), InitMicrophone, _mixerManager.CloseMicrophone,
                       available = true)
}

int32_t AudioDeviceMac::SpeakerMuteIsAvailable(bool& available) {
    VRL_WITH_SIDE_OPEN(_mixerManager.SpeakerIsInitialized(), InitSpeaker, _mixerManager.CloseSpeaker, {
        bool isAvailable = false;
        _mixerManager.SpeakerMuteIsAvailable(isAvailable);
        available = isAvailable;
    })
}

int32_t AudioDeviceMac::MicrophoneMuteIsAvailable(bool& available) {
    VRL_WITH_SIDE_OPEN(_mixerManager.MicrophoneIsInitialized(), InitMicrophone, _mixerManager.CloseMicrophone, {
        bool isAvailable = false;
        _mixerManager.MicrophoneMuteIsAvailable(isAvailable);
        available = isAvailable;
    })
}

int32_t AudioDeviceMac::StereoPlayoutIsAvailable(bool& available) {
    VRL_WITH_SIDE_OPEN(_mixerManager.SpeakerIsInitialized(), InitSpeaker, _mixerManager.CloseSpeaker, {
        bool isAvailable = false;
        _mixerManager.StereoPlayoutIsAvailable(isAvailable);
        available = isAvailable;
    })
}

int32_t AudioDeviceMac::StereoRecordingIsAvailable(bool& available) {
    VRL_WITH_SIDE_OPEN(_mixerManager.MicrophoneIsInitialized(), InitMicrophone, _mixerManager.CloseMicrophone, {
        bool isAvailable = false;
        _mixerManager.StereoRecordingIsAvailable(isAvailable);
        available = isAvailable;
    })
}

int32_t AudioDeviceMac::SetSpeakerVolume(uint32_t volume) { return _mixerManager.SetSpeakerVolume(volume); }

int32_t AudioDeviceMac::SpeakerVolume(uint32_t& volume) const {
    uint32_t level = 0;
    if (_mixerManager.SpeakerVolume(level) == -1) return -1;
    volume = level;
    return 0;
}

int32_t AudioDeviceMac::MaxSpeakerVolume(uint32_t& maxVolume) const {
    uint32_t v = 0;
    if (_mixerManager.MaxSpeakerVolume(v) == -1) return -1;
    maxVolume = v;
    return 0;
}

int32_t AudioDeviceMac::MinSpeakerVolume(uint32_t& minVolume) const {
    uint32_t v = 0;
    if (_mixerManager.MinSpeakerVolume(v) == -1) return -1;
    minVolume = v;
    return 0;
}

int32_t AudioDeviceMac::SetMicrophoneVolume(uint32_t volume) { return _mixerManager.SetMicrophoneVolume(volume); }

int32_t AudioDeviceMac::MicrophoneVolume(uint32_t& volume) const {
    uint32_t level = 0;
    if (_mixerManager.MicrophoneVolume(level) == -1) {
        RTC_LOG(LS_WARNING) << "failed to retrieve current microphone level";
        return -1;
    }
    volume = level;
    return 0;
}

int32_t AudioDeviceMac::MaxMicrophoneVolume(uint32_t& maxVolume) const {
    uint32_t v = 0;
    if (_mixerManager.MaxMicrophoneVolume(v) == -1) return -1;
    maxVolume = v;
    return 0;
}

int32_t AudioDeviceMac::MinMicrophoneVolume(uint32_t& minVolume) const {
    uint32_t v = 0;
    if (_mixerManager.MinMicrophoneVolume(v) == -1) return -1;
    minVolume = v;
    return 0;
}

int32_t AudioDeviceMac::SetSpeakerMute(bool enable) { return _mixerManager.SetSpeakerMute(enable); }

int32_t AudioDeviceMac::SpeakerMute(bool& enabled) const {
    bool muted = false;
    if (_mixerManager.SpeakerMute(muted) == -1) return -1;
    enabled = muted;
    return 0;
}

int32_t AudioDeviceMac::SetMicrophoneMute(bool enable) { return _mixerManager.SetMicrophoneMute(enable); }

int32_t AudioDeviceMac::MicrophoneMute(bool& enabled) const {
    bool muted = false;
    if (_mixerManager.MicrophoneMute(muted) == -1) return -1;
    enabled = muted;
    return 0;
}

int32_t AudioDeviceMac::SetStereoPlayout(bool enable) {
    _playChannels = static_cast<uint8_t>(1 + (enable ? 1 : 0));
    return 0;
}

int32_t AudioDeviceMac::StereoPlayout(bool& enabled) const {
    enabled = _playChannels == 2;
    return 0;
}

int32_t AudioDeviceMac::SetStereoRecording(bool enable) {
    _recChannels = static_cast<uint8_t>(1 + (enable ? 1 : 0));
    return 0;
}

int32_t AudioDeviceMac::StereoRecording(bool& enabled) const {
    enabled = _recChannels == 2;
    return 0;
}

// ---- device lists and selection ---------------------------------------------

int16_t AudioDeviceMac::PlayoutDevices() {
    ObjectID playDevices[kMaxDevices];
    return static_cast<int16_t>(GetNumberDevices(kScopeOutput, playDevices, kMaxDevices));
}

int16_t AudioDeviceMac::RecordingDevices() {
    ObjectID recDevices[kMaxDevices];
    return static_cast<int16_t>(GetNumberDevices(kScopeInput, recDevices, kMaxDevices));
}

int32_t AudioDeviceMac::SetPlayoutDevice(uint16_t index) {
    MutexLock lock(&mutex_);
    if (_playIsInitialized) return -1;
    ObjectID playDevices[kMaxDevices];
    const int32_t nDevices = GetNumberDevices(kScopeOutput, playDevices, kMaxDevices);
    RTC_LOG(LS_VERBOSE) << "number of available waveform-audio output devices is " << nDevices;
    if (index > (nDevices - 1)) {
        RTC_LOG(LS_ERROR) << "device index is out of range [0," << (nDevices - 1) << "]";
        return -1;
    }
    _outputDeviceIndex = index;
    _outputDeviceIsSpecified = true;
    return 0;
}

int32_t AudioDeviceMac::SetPlayoutDevice(AudioDeviceModule::WindowsDeviceType) {
    RTC_LOG(LS_ERROR) << "WindowsDeviceType not supported";
    return -1;
}

int32_t AudioDeviceMac::SetRecordingDevice(uint16_t index) {
    if (_recIsInitialized) return -1;
    ObjectID recDevices[kMaxDevices];
    const int32_t nDevices = GetNumberDevices(kScopeInput, recDevices, kMaxDevices);
    RTC_LOG(LS_VERBOSE) << "number of available waveform-audio input devices is " << nDevices;
    if (index > (nDevices - 1)) {
        RTC_LOG(LS_ERROR) << "device index is out of range [0," << (nDevices - 1) << "]";
        return -1;
    }
    _inputDeviceIndex = index;
    _inputDeviceIsSpecified = true;
    return 0;
}

int32_t AudioDeviceMac::SetRecordingDevice(AudioDeviceModule::WindowsDeviceType) {
    RTC_LOG(LS_ERROR) << "WindowsDeviceType not supported";
    return -1;
}

int32_t AudioDeviceMac::PlayoutDeviceName(uint16_t index, char* name, char* guid) {
    const int16_t nDevices = PlayoutDevices();
    if (name == nullptr || index >= nDevices) return -1;
    std::memset(name, 0, kNameSize);
    if (guid != nullptr) std::memset(guid, 0, kNameSize);
    return GetDeviceName(kScopeOutput, index, name);
}

int32_t AudioDeviceMac::RecordingDeviceName(uint16_t index, char* name, char* guid) {
    const int16_t nDevices = RecordingDevices();
    if (name == nullptr || index >= nDevices) return -1;
    std::memset(name, 0, kNameSize);
    if (guid != nullptr) std::memset(guid, 0, kNameSize);
    return GetDeviceName(kScopeInput, index, name);
}

int32_t AudioDeviceMac::GetNumberDevices(uint32_t scope, ObjectID scopedDeviceIds[], uint32_t deviceListLength) {
    PropertyAddress propertyAddress = {kPropertyDevices, kScopeGlobal, kElementMaster};
    uint32_t size = 0;
    VRL_CA_RETURN_ON_ERR("AudioObjectGetPropertyDataSize( kAudioObjectSystemObject, &propertyAddress, 0, NULL, &size)",
                         hal_->GetPropertyDataSize(kSystemObject, propertyAddress, &size));
    if (size == 0) {
        RTC_LOG(LS_WARNING) << "No devices";
        return 0;
    }

    uint32_t numberScopedDevices = 0;
    const PropertyAddress propertyAddressDefault = {
        scope == kScopeOutput ? kPropertyDefaultOutputDevice : kPropertyDefaultInputDevice, kScopeGlobal,
        kElementMaster};
    ObjectID usedID = kUnknownObject;
    VRL_CA_RETURN_ON_ERR(
        "AudioObjectGetPropertyData(kAudioObjectSystemObject, &propertyAddressDefault, 0, NULL, &uintSize, &usedID)",
        getValue(*hal_, kSystemObject, propertyAddressDefault, &usedID));
    if (usedID != kUnknownObject) {
        scopedDeviceIds[numberScopedDevices++] = usedID;
    } else {
        RTC_LOG(LS_WARNING) << "GetNumberDevices(): Default device unknown";
    }

    const uint32_t numberDevices = size / sizeof(ObjectID);
    std::vector<ObjectID> deviceIds(numberDevices);
    VRL_CA_RETURN_ON_ERR(
        "AudioObjectGetPropertyData(kAudioObjectSystemObject, &propertyAddress, 0, NULL, &size, deviceIds.get())",
        hal_->GetPropertyData(kSystemObject, propertyAddress, &size, deviceIds.data()));

    propertyAddress = {kPropertyStreamConfiguration, scope, kElementMaster};
    for (uint32_t i = 0; i < numberDevices && i < size / sizeof(ObjectID); ++i) {
        uint32_t cfgSize = 0;
        Status err = hal_->GetPropertyDataSize(deviceIds[i], propertyAddress, &cfgSize);
        if (err == kBadDeviceError) continue;  // gone meanwhile
        if (err != kNoError) {
            VRL_CA_LOG_ERR(LS_ERROR, "AudioObjectGetPropertyDataSize( deviceIds[i], &propertyAddress, 0, NULL, &size)",
                           err);
            return -1;
        }
        uint32_t channels = 0;
        err = getValue(*hal_, deviceIds[i], propertyAddress, &channels);
        if (err == kBadDeviceError) continue;
        if (err != kNoError) {
            VRL_CA_LOG_ERR(LS_ERROR,
                           "AudioObjectGetPropertyData( deviceIds[i], &propertyAddress, 0, NULL, &size, bufferList)",
                           err);
            return -1;
        }
        if (channels > 0) {
            if (numberScopedDevices >= deviceListLength) {
                RTC_LOG(LS_ERROR) << "Device list is not long enough";
                return -1;
            }
            scopedDeviceIds[numberScopedDevices++] = deviceIds[i];
        }
    }
    return static_cast<int32_t>(numberScopedDevices);
}

int32_t AudioDeviceMac::GetDeviceName(uint32_t scope, uint16_t index, char* name) {
    ObjectID deviceIds[kMaxDevices];
    const int32_t numberDevices = GetNumberDevices(scope, deviceIds, kMaxDevices);
    if (numberDevices < 0) return -1;
    if (numberDevices == 0) {
        RTC_LOG(LS_ERROR) << "No devices";
        return -1;
    }

    ObjectID usedID = kUnknownObject;
    PropertyAddress propertyAddress = {kPropertyDeviceName, scope, kElementMaster};
    if (index == 0) {
        char devName[kNameSize] = {};
        const PropertyAddress defaultAddress = {
            scope == kScopeOutput ? kPropertyDefaultOutputDevice : kPropertyDefaultInputDevice, kScopeGlobal,
            kElementMaster};
        VRL_CA_RETURN_ON_ERR(
            "AudioObjectGetPropertyData( kAudioObjectSystemObject, &propertyAddress, 0, NULL, &size, &usedID)",
            getValue(*hal_, kSystemObject, defaultAddress, &usedID));
        if (usedID == kUnknownObject) {
            RTC_LOG(LS_WARNING) << "GetDeviceName(): Default device unknown";
        } else {
            uint32_t len = sizeof(devName) - 1;
            VRL_CA_RETURN_ON_ERR("AudioObjectGetPropertyData(usedID, &propertyAddress, 0, NULL, &len, devName)",
                                 hal_->GetPropertyData(usedID, propertyAddress, &len, devName));
            // A long name is cut to the caller's 128 bytes.
            std::string text = std::string("default (") + devName + ")";
            std::snprintf(name, kNameSize, "%s", text.c_str());
            return 0;
        }
    }
    usedID = index < numberDevices ? deviceIds[index] : index;
    uint32_t len = kNameSize - 1;
    VRL_CA_RETURN_ON_ERR("AudioObjectGetPropertyData(usedID, &propertyAddress, 0, NULL, &len, name)",
                         hal_->GetPropertyData(usedID, propertyAddress, &len, name));
    return 0;
}

int32_t AudioDeviceMac::InitDevice(uint16_t userDeviceIndex, ObjectID& deviceId, bool isInput) {
    const uint32_t scope = isInput ? kScopeInput : kScopeOutput;
    ObjectID deviceIds[kMaxDevices];
    const int32_t numberDevices = GetNumberDevices(scope, deviceIds, kMaxDevices);
    if (numberDevices < 0) return -1;
    if (numberDevices == 0) {
        RTC_LOG(LS_ERROR) << "InitDevice(): No devices";
        return -1;
    }

    if (userDeviceIndex == 0) {
        const PropertyAddress defaultAddress = {
            isInput ? kPropertyDefaultInputDevice : kPropertyDefaultOutputDevice, kScopeGlobal, kElementMaster};
        VRL_CA_RETURN_ON_ERR(
            "AudioObjectGetPropertyData( kAudioObjectSystemObject, &propertyAddress, 0, NULL, &size, &deviceId)",
            getValue(*hal_, kSystemObject, defaultAddress, &deviceId));
        if (deviceId == kUnknownObject) {
            RTC_LOG(LS_WARNING) << "No default device exists";
            deviceId = deviceIds[0];
        }
    } else if (userDeviceIndex < numberDevices) {
        deviceId = deviceIds[userDeviceIndex];
    } else {
        return -1;
    }

    char devName[kNameSize] = {};
    char devManf[kNameSize] = {};
    PropertyAddress propertyAddress = {kPropertyDeviceName, scope, kElementMaster};
    uint32_t size = sizeof(devName) - 1;
    VRL_CA_RETURN_ON_ERR("AudioObjectGetPropertyData(deviceId, &propertyAddress, 0, NULL, &size, devName)",
                         hal_->GetPropertyData(deviceId, propertyAddress, &size, devName));
    propertyAddress.selector = kPropertyDeviceManufacturer;
    size = sizeof(devManf) - 1;
    VRL_CA_RETURN_ON_ERR("AudioObjectGetPropertyData(deviceId, &propertyAddress, 0, NULL, &size, devManf)",
                         hal_->GetPropertyData(deviceId, propertyAddress, &size, devManf));
    RTC_LOG(LS_INFO) << (isInput ? "Input device: " : "Output device: ") << devManf << " " << devName;
    return 0;
}

// ---- playout and capture set-up ------------------------------------------------

int32_t AudioDeviceMac::InitPlayout() {
    RTC_LOG(LS_INFO) << "InitPlayout";
    MutexLock lock(&mutex_);
    if (_playing || !_outputDeviceIsSpecified) return -1;
    if (_playIsInitialized) return 0;

    if (InitSpeakerLocked() == -1) RTC_LOG(LS_WARNING) << "InitSpeaker() failed";
    if (!MicrophoneIsInitialized()) {
        // Brings the input id and the shared-device flag up to date.
        bool available = false;
        MicrophoneIsAvailableLocked(available);
    }

    PaUtil_FlushRingBuffer(_paRenderBuffer.get());
    _renderDelayOffsetSamples = 0;
    AtomicSet32(&_renderDelayUs, 0);
    _renderLatencyUs = 0;
    AtomicSet32(&_renderDeviceIsAlive, 1);
    _doStop = false;

    PropertyAddress propertyAddress = {kPropertyDataSource, kScopeOutput, 0};
    if (_macBookPro) {
        _macBookProPanRight = false;
        if (hal_->HasProperty(_outputDeviceID, propertyAddress)) {
            uint32_t dataSource = 0;
            const Status err = getValue(*hal_, _outputDeviceID, propertyAddress, &dataSource);
            if (err != kNoError) {
                VRL_CA_LOG_ERR(LS_WARNING,
                               "AudioObjectGetPropertyData( _outputDeviceID, &propertyAddress, 0, NULL, &size, "
                               "&dataSource)",
                               err);
            } else if (dataSource == kDataSourceInternalSpeaker) {
                _macBookProPanRight = true;
                RTC_LOG(LS_VERBOSE) << "MacBook Pro using internal speakers; stereo panning right";
            } else {
                RTC_LOG(LS_VERBOSE) << "MacBook Pro not using internal speakers";
            }
            VRL_CA_LOG_ON_ERR(LS_WARNING,
                              "AudioObjectAddPropertyListener( _outputDeviceID, &propertyAddress, "
                              "&objectListenerProc, this)",
                              hal_->AddPropertyListener(_outputDeviceID, propertyAddress, &objectListenerProc, this));
        }
    }

    _outStreamFormat = StreamFormat{};
    propertyAddress = {kPropertyStreamFormat, kScopeOutput, 0};
    VRL_CA_RETURN_ON_ERR(
        "AudioObjectGetPropertyData( _outputDeviceID, &propertyAddress, 0, NULL, &size, &_outStreamFormat)",
        getValue(*hal_, _outputDeviceID, propertyAddress, &_outStreamFormat));
    if (_outStreamFormat.formatID != kFormatLinearPCM) {
        logCAMsg(rtc::LS_ERROR, "Unacceptable output stream format -> mFormatID",
                 static_cast<Status>(_outStreamFormat.formatID));
        return -1;
    }
    if (_outStreamFormat.channelsPerFrame > N_DEVICE_CHANNELS) {
        RTC_LOG(LS_ERROR) << "Too many channels on output device (mChannelsPerFrame = "
                          << _outStreamFormat.channelsPerFrame << ")";
        return -1;
    }
    if ((_outStreamFormat.formatFlags & kFormatFlagIsNonInterleaved) != 0) {
        RTC_LOG(LS_ERROR) << "Non-interleaved audio data is not supported."
                          << "AudioHardware streams should not have this format.";
        return -1;
    }
    logFormat("Ouput stream format:", _outStreamFormat);

    if (_outStreamFormat.channelsPerFrame < 2) {
        _playChannels = 1;
        RTC_LOG(LS_VERBOSE) << "Stereo playout unavailable on this device";
    }
    if (SetDesiredPlayoutFormat() != 0) {
        RTC_LOG(LS_ERROR) << "Error in SetDesiredPlayoutFormat()";
        return -1;
    }

    propertyAddress = {kPropertyStreamFormat, kScopeOutput, 0};
    VRL_CA_LOG_ON_ERR(
        LS_WARNING,
        "AudioObjectAddPropertyListener( _outputDeviceID, &propertyAddress, &objectListenerProc, this)",
        hal_->AddPropertyListener(_outputDeviceID, propertyAddress, &objectListenerProc, this));
    propertyAddress.selector = kPropertyProcessorOverload;
    VRL_CA_LOG_ON_ERR(
        LS_WARNING,
        "AudioObjectAddPropertyListener( _outputDeviceID, &propertyAddress, &objectListenerProc, this)",
        hal_->AddPropertyListener(_outputDeviceID, propertyAddress, &objectListenerProc, this));

    if (_twoDevices || !_recIsInitialized) {
        VRL_CA_RETURN_ON_ERR("AudioDeviceCreateIOProcID( _outputDeviceID, deviceIOProc, this, &_deviceIOProcID)",
                             hal_->CreateIOProcID(_outputDeviceID, deviceIOProc, this, &_deviceIOProcID));
    }
    _playIsInitialized = true;
    return 0;
}

int32_t AudioDeviceMac::SetDesiredPlayoutFormat() {
    _outDesiredFormat = engineFormat(N_PLAY_SAMPLES_PER_SEC, _playChannels);
    if (_ptrAudioBuffer != nullptr) {
        _ptrAudioBuffer->SetPlayoutSampleRate(N_PLAY_SAMPLES_PER_SEC);
        _ptrAudioBuffer->SetPlayoutChannels(_playChannels);
    }
    // Room at the top of the render ring, so it holds at most three blocks.
    _renderDelayOffsetSamples = static_cast<int32_t>(_renderBufSizeSamples - N_BUFFERS_OUT *
                                                                                 ENGINE_PLAY_BUF_SIZE_IN_SAMPLES *
                                                                                 _outDesiredFormat.channelsPerFrame);

    AudioConverter* converter = nullptr;
    VRL_CA_RETURN_ON_ERR("AudioConverterNew( &_outDesiredFormat, &_outStreamFormat, &_renderConverter)",
                         AudioConverterNew(&_outDesiredFormat, &_outStreamFormat, &converter));
    replaceConverter(_renderConverter, _pendingRenderConverter, converter, _playing);

    uint32_t bufByteCount = static_cast<uint32_t>((_outStreamFormat.sampleRate / 1000.0) * kIoBufferMs *
                                                  _outStreamFormat.channelsPerFrame * sizeof(float));
    PropertyAddress propertyAddress = {kPropertyBufferSizeRange, kScopeOutput, 0};
    ValueRange range{};
    VRL_CA_RETURN_ON_ERR("AudioObjectGetPropertyData( _outputDeviceID, &propertyAddress, 0, NULL, &size, &range)",
                         getValue(*hal_, _outputDeviceID, propertyAddress, &range));
    bufByteCount = fitBufferSize(bufByteCount, _outStreamFormat.framesPerPacket, range);
    propertyAddress.selector = kPropertyBufferSize;
    VRL_CA_RETURN_ON_ERR("AudioObjectSetPropertyData( _outputDeviceID, &propertyAddress, 0, NULL, size, &bufByteCount)",
                         hal_->SetPropertyData(_outputDeviceID, propertyAddress, sizeof(bufByteCount), &bufByteCount));

    uint32_t latency = 0;
    propertyAddress.selector = kPropertyLatency;
    VRL_CA_RETURN_ON_ERR("AudioObjectGetPropertyData( _outputDeviceID, &propertyAddress, 0, NULL, &size, &latency)",
                         getValue(*hal_, _outputDeviceID, propertyAddress, &latency));
    _renderLatencyUs = static_cast<uint32_t>(kMicrosPerSecond * latency / _outStreamFormat.sampleRate);

    // The second term reads the device's latency again once its first stream
    // is known, as the stream's own figure is not separately available.
    ObjectID stream = 0;
    propertyAddress.selector = kPropertyStreams;
    VRL_CA_RETURN_ON_ERR("AudioObjectGetPropertyData( _outputDeviceID, &propertyAddress, 0, NULL, &size, &stream)",
                         getValue(*hal_, _outputDeviceID, propertyAddress, &stream));
    propertyAddress.selector = kPropertyLatency;
    VRL_CA_RETURN_ON_ERR("AudioObjectGetPropertyData( _outputDeviceID, &propertyAddress, 0, NULL, &size, &latency)",
                         getValue(*hal_, _outputDeviceID, propertyAddress, &latency));
    _renderLatencyUs += static_cast<uint32_t>(kMicrosPerSecond * latency / _outStreamFormat.sampleRate);

    RTC_LOG(LS_VERBOSE) << "initial playout status: _renderDelayOffsetSamples=" << _renderDelayOffsetSamples
                        << ", _renderDelayUs=" << AtomicGet32(&_renderDelayUs)
                        << ", _renderLatencyUs=" << _renderLatencyUs;
    return 0;
}

int32_t AudioDeviceMac::InitRecording() {
    RTC_LOG(LS_INFO) << "InitRecording";
    MutexLock lock(&mutex_);
    if (_recording || !_inputDeviceIsSpecified) return -1;
    if (_recIsInitialized) return 0;

    if (InitMicrophoneLocked() == -1) RTC_LOG(LS_WARNING) << "InitMicrophone() failed";
    if (!SpeakerIsInitialized()) {
        bool available = false;
        SpeakerIsAvailableLocked(available);
    }

    PaUtil_FlushRingBuffer(_paCaptureBuffer.get());
    AtomicSet32(&_captureDelayUs, 0);
    _captureLatencyUs = 0;
    AtomicSet32(&_captureDeviceIsAlive, 1);
    _doStopRec = false;

    PropertyAddress propertyAddress = {kPropertyStreamFormat, kScopeInput, 0};
    _inStreamFormat = StreamFormat{};
    VRL_CA_RETURN_ON_ERR(
        "AudioObjectGetPropertyData( _inputDeviceID, &propertyAddress, 0, NULL, &size, &_inStreamFormat)",
        getValue(*hal_, _inputDeviceID, propertyAddress, &_inStreamFormat));
    if (_inStreamFormat.formatID != kFormatLinearPCM) {
        logCAMsg(rtc::LS_ERROR, "Unacceptable input stream format -> mFormatID",
                 static_cast<Status>(_inStreamFormat.formatID));
        return -1;
    }
    if (_inStreamFormat.channelsPerFrame > N_DEVICE_CHANNELS) {
        RTC_LOG(LS_ERROR) << "Too many channels on input device (mChannelsPerFrame = "
                          << _inStreamFormat.channelsPerFrame << ")";
        return -1;
    }
    // The capture ring holds the devices' 4-byte samples; narrower input
    // would be miscounted there.
    if (_inStreamFormat.channelsPerFrame == 0 ||
        _inStreamFormat.bytesPerFrame != kBytesPerDeviceSample * _inStreamFormat.channelsPerFrame) {
        RTC_LOG(LS_ERROR) << "Unsupported input sample size (mBytesPerFrame = " << _inStreamFormat.bytesPerFrame
                          << ", mChannelsPerFrame = " << _inStreamFormat.channelsPerFrame << ")";
        return -1;
    }
    const auto io_block_size_samples = static_cast<uint64_t>(_inStreamFormat.channelsPerFrame *
                                                             _inStreamFormat.sampleRate / 100 * N_BLOCKS_IO);
    if (io_block_size_samples > _captureBufSizeSamples) {
        RTC_LOG(LS_ERROR) << "Input IO block size (" << io_block_size_samples << ") is larger than ring buffer ("
                          << _captureBufSizeSamples << ")";
        return -1;
    }
    logFormat("Input stream format:", _inStreamFormat);

    if (_inStreamFormat.channelsPerFrame >= 2 && _recChannels == 2) {
        _inDesiredFormat.channelsPerFrame = 2;
    } else {
        _inDesiredFormat.channelsPerFrame = 1;
        _recChannels = 1;
        RTC_LOG(LS_VERBOSE) << "Stereo recording unavailable on this device";
    }
    if (_ptrAudioBuffer != nullptr) {
        _ptrAudioBuffer->SetRecordingSampleRate(N_REC_SAMPLES_PER_SEC);
        _ptrAudioBuffer->SetRecordingChannels(_recChannels);
    }
    _inDesiredFormat = engineFormat(N_REC_SAMPLES_PER_SEC, _inDesiredFormat.channelsPerFrame);

    AudioConverter* converter = nullptr;
    VRL_CA_RETURN_ON_ERR("AudioConverterNew(&_inStreamFormat, &_inDesiredFormat, &_captureConverter)",
                         AudioConverterNew(&_inStreamFormat, &_inDesiredFormat, &converter));
    replaceConverter(_captureConverter, _pendingCaptureConverter, converter, false);

    uint32_t bufByteCount = static_cast<uint32_t>(
        (_inStreamFormat.sampleRate / 1000.0 * 10.0 * N_BLOCKS_IO * _inStreamFormat.channelsPerFrame *
         sizeof(float)));
    ValueRange range{};
    propertyAddress.selector = kPropertyBufferSizeRange;
    VRL_CA_RETURN_ON_ERR("AudioObjectGetPropertyData( _inputDeviceID, &propertyAddress, 0, NULL, &size, &range)",
                         getValue(*hal_, _inputDeviceID, propertyAddress, &range));
    bufByteCount = fitBufferSize(bufByteCount, _inStreamFormat.framesPerPacket, range);
    propertyAddress.selector = kPropertyBufferSize;
    VRL_CA_RETURN_ON_ERR("AudioObjectSetPropertyData( _inputDeviceID, &propertyAddress, 0, NULL, size, &bufByteCount)",
                         hal_->SetPropertyData(_inputDeviceID, propertyAddress, sizeof(bufByteCount), &bufByteCount));

    uint32_t latency = 0;
    propertyAddress.selector = kPropertyLatency;
    VRL_CA_RETURN_ON_ERR("AudioObjectGetPropertyData( _inputDeviceID, &propertyAddress, 0, NULL, &size, &latency)",
                         getValue(*hal_, _inputDeviceID, propertyAddress, &latency));
    _captureLatencyUs = static_cast<uint32_t>(kMicrosPerSecond * latency / _inStreamFormat.sampleRate);
    ObjectID stream = 0;
    propertyAddress.selector = kPropertyStreams;
    VRL_CA_RETURN_ON_ERR("AudioObjectGetPropertyData( _inputDeviceID, &propertyAddress, 0, NULL, &size, &stream)",
                         getValue(*hal_, _inputDeviceID, propertyAddress, &stream));
    propertyAddress.selector = kPropertyLatency;
    VRL_CA_RETURN_ON_ERR("AudioObjectGetPropertyData( _inputDeviceID, &propertyAddress, 0, NULL, &size, &latency)",
                         getValue(*hal_, _inputDeviceID, propertyAddress, &latency));
    _captureLatencyUs += static_cast<uint32_t>(kMicrosPerSecond * latency / _inStreamFormat.sampleRate);

    propertyAddress.selector = kPropertyStreamFormat;
    VRL_CA_LOG_ON_ERR(LS_WARNING,
                      "AudioObjectAddPropertyListener( _inputDeviceID, &propertyAddress, &objectListenerProc, this)",
                      hal_->AddPropertyListener(_inputDeviceID, propertyAddress, &objectListenerProc, this));
    propertyAddress.selector = kPropertyProcessorOverload;
    VRL_CA_LOG_ON_ERR(LS_WARNING,
                      "AudioObjectAddPropertyListener( _inputDeviceID, &propertyAddress, &objectListenerProc, this)",
                      hal_->AddPropertyListener(_inputDeviceID, propertyAddress, &objectListenerProc, this));

    if (_twoDevices) {
        VRL_CA_RETURN_ON_ERR("AudioDeviceCreateIOProcID( _inputDeviceID, inDeviceIOProc, this, &_inDeviceIOProcID)",
                             hal_->CreateIOProcID(_inputDeviceID, inDeviceIOProc, this, &_inDeviceIOProcID));
    } else if (!_playIsInitialized) {
        VRL_CA_RETURN_ON_ERR("AudioDeviceCreateIOProcID( _inputDeviceID, deviceIOProc, this, &_deviceIOProcID)",
                             hal_->CreateIOProcID(_inputDeviceID, deviceIOProc, this, &_deviceIOProcID));
    }
    _recIsInitialized = true;
    return 0;
}

bool AudioDeviceMac::PlayoutIsInitialized() const { return _playIsInitialized; }

bool AudioDeviceMac::RecordingIsInitialized() const { return _recIsInitialized; }

bool AudioDeviceMac::Playing() const { return _playing; }

bool AudioDeviceMac::Recording() const { return _recording; }

// ---- listeners -------------------------------------------------------------------

Status AudioDeviceMac::objectListenerProc(ObjectID objectId, uint32_t numberAddresses,
                                          const PropertyAddress addresses[], void* clientData) {
    auto* self = static_cast<AudioDeviceMac*>(clientData);
    self->implObjectListenerProc(objectId, numberAddresses, addresses);
    return 0;
}

Status AudioDeviceMac::implObjectListenerProc(ObjectID objectId, uint32_t numberAddresses,
                                              const PropertyAddress addresses[]) {
    RTC_LOG(LS_VERBOSE) << "AudioDeviceMac::implObjectListenerProc()";
    for (uint32_t i = 0; i < numberAddresses; ++i) {
        if (addresses[i].selector == kPropertyDevices) {
            HandleDeviceChange();
        } else if (addresses[i].selector == kPropertyStreamFormat) {
            HandleStreamFormatChange(objectId, addresses[i]);
        } else if (addresses[i].selector == kPropertyDataSource) {
            HandleDataSourceChange(objectId, addresses[i]);
        } else if (addresses[i].selector == kPropertyProcessorOverload) {
            HandleProcessorOverload(addresses[i]);
        }
    }
    return 0;
}

int32_t AudioDeviceMac::HandleDeviceChange() {
    RTC_LOG(LS_VERBOSE) << "kAudioHardwarePropertyDevices";
    if (MicrophoneIsInitialized()) {
        const PropertyAddress propertyAddress = {kPropertyDeviceIsAlive, kScopeInput, 0};
        uint32_t deviceIsAlive = 1;
        const Status err = getValue(*hal_, _inputDeviceID, propertyAddress, &deviceIsAlive);
        if (err == kBadDeviceError || deviceIsAlive == 0) {
            RTC_LOG(LS_WARNING) << "Capture device is not alive (probably removed)";
            AtomicSet32(&_captureDeviceIsAlive, 0);
            _mixerManager.CloseMicrophone();
        } else if (err != kNoError) {
            logCAMsg(rtc::LS_ERROR, "Error in AudioDeviceGetProperty()", err);
            return -1;
        }
    }
    if (SpeakerIsInitialized()) {
        const PropertyAddress propertyAddress = {kPropertyDeviceIsAlive, kScopeOutput, 0};
        uint32_t deviceIsAlive = 1;
        const Status err = getValue(*hal_, _outputDeviceID, propertyAddress, &deviceIsAlive);
        if (err == kBadDeviceError || deviceIsAlive == 0) {
            RTC_LOG(LS_WARNING) << "Render device is not alive (probably removed)";
            AtomicSet32(&_renderDeviceIsAlive, 0);
            _mixerManager.CloseSpeaker();
        } else if (err != kNoError) {
            logCAMsg(rtc::LS_ERROR, "Error in AudioDeviceGetProperty()", err);
            return -1;
        }
    }
    return 0;
}

int32_t AudioDeviceMac::HandleStreamFormatChange(ObjectID objectId, PropertyAddress propertyAddress) {
    RTC_LOG(LS_VERBOSE) << "Stream format changed";
    if (objectId != _inputDeviceID && objectId != _outputDeviceID) return 0;

    StreamFormat streamFormat{};
    VRL_CA_RETURN_ON_ERR("AudioObjectGetPropertyData( objectId, &propertyAddress, 0, NULL, &size, &streamFormat)",
                         getValue(*hal_, objectId, propertyAddress, &streamFormat));
    if (streamFormat.formatID != kFormatLinearPCM) {
        logCAMsg(rtc::LS_ERROR, "Unacceptable input stream format -> mFormatID",
                 static_cast<Status>(streamFormat.formatID));
        return -1;
    }
    if (streamFormat.channelsPerFrame > N_DEVICE_CHANNELS) {
        RTC_LOG(LS_ERROR) << "Too many channels on device (mChannelsPerFrame = " << streamFormat.channelsPerFrame
                          << ")";
        return -1;
    }
    // A changed channel count is judged against the direction's own engine
    // channels; the converters cannot follow a change under a running side.
    const uint32_t ownChannels =
        propertyAddress.scope == kScopeInput ? _inStreamFormat.channelsPerFrame : _outStreamFormat.channelsPerFrame;
    if (_ptrAudioBuffer != nullptr && streamFormat.channelsPerFrame != ownChannels) {
        RTC_LOG(LS_ERROR) << "Changing channels not supported (mChannelsPerFrame = " << streamFormat.channelsPerFrame
                          << ")";
        return -1;
    }
    logFormat("Stream format:", streamFormat);

    if (propertyAddress.scope == kScopeInput) {
        const auto io_block_size_samples =
            static_cast<uint64_t>(streamFormat.channelsPerFrame * streamFormat.sampleRate / 100 * N_BLOCKS_IO);
        if (io_block_size_samples > _captureBufSizeSamples) {
            RTC_LOG(LS_ERROR) << "Input IO block size (" << io_block_size_samples << ") is larger than ring buffer ("
                              << _captureBufSizeSamples << ")";
            return -1;
        }
        _inStreamFormat = streamFormat;
        if (_inStreamFormat.channelsPerFrame >= 2 && _recChannels == 2) {
            _inDesiredFormat.channelsPerFrame = 2;
        } else {
            _inDesiredFormat.channelsPerFrame = 1;
            _recChannels = 1;
            RTC_LOG(LS_VERBOSE) << "Stereo recording unavailable on this device";
        }
        _inDesiredFormat = engineFormat(N_REC_SAMPLES_PER_SEC, _inDesiredFormat.channelsPerFrame);
        AudioConverter* converter = nullptr;
        VRL_CA_RETURN_ON_ERR("AudioConverterNew(&streamFormat, &_inDesiredFormat, &_captureConverter)",
                             AudioConverterNew(&streamFormat, &_inDesiredFormat, &converter));
        replaceConverter(_captureConverter, _pendingCaptureConverter, converter, _recording);
    } else {
        _outStreamFormat = streamFormat;
        if (_outStreamFormat.channelsPerFrame < 2) {
            _playChannels = 1;
            RTC_LOG(LS_VERBOSE) << "Stereo playout unavailable on this device";
        }
        if (SetDesiredPlayoutFormat() != 0) {
            RTC_LOG(LS_ERROR) << "Error in SetDesiredPlayoutFormat()";
            return -1;
        }
    }
    return 0;
}

int32_t AudioDeviceMac::HandleDataSourceChange(ObjectID objectId, PropertyAddress propertyAddress) {
    if (!_macBookPro || propertyAddress.scope != kScopeOutput) return 0;
    RTC_LOG(LS_VERBOSE) << "Data source changed";
    _macBookProPanRight = false;
    uint32_t dataSource = 0;
    VRL_CA_RETURN_ON_ERR("AudioObjectGetPropertyData( objectId, &propertyAddress, 0, NULL, &size, &dataSource)",
                         getValue(*hal_, objectId, propertyAddress, &dataSource));
    if (dataSource == kDataSourceInternalSpeaker) {
        _macBookProPanRight = true;
        RTC_LOG(LS_VERBOSE) << "MacBook Pro using internal speakers; stereo panning right";
    } else {
        RTC_LOG(LS_VERBOSE) << "MacBook Pro not using internal speakers";
    }
    return 0;
}

int32_t AudioDeviceMac::HandleProcessorOverload(PropertyAddress) { return 0; }

VRL_ADM_NAMESPACE_END
}  // namespace webrtc

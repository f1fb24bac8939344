// Set-up of the platform device: the object, initialisation and
// termination, and both directions' formats, converters, IO buffer sizes and
// latencies. Device lists, the speaker and microphone sides, the listeners
// and the running half have files of their own.

#include "VRLExternal/webrtc/modules/audio_device/mac/audio_device_mac.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "VRLExternal/webrtc/modules/audio_device/mac/audio_device_mac_util.h"
#include "VRLExternal/webrtc/modules/audio_device/mac/ca_call.h"

namespace webrtc {
VRL_ADM_NAMESPACE_BEGIN

using namespace vrl::hal;  // NOLINT: the hardware layer's names read like the platform's
using namespace audio_device_mac;  // NOLINT: the file's own helpers

namespace {
// InitPlayout acts on this through _macBookPro. Init compares it as a prefix, so a model such as
// "MacBookPro16,1" matches and "MacBookAir10,1" does not.
constexpr const char* kMacBookProModel = "MacBookPro";
// Serves as the element size of the capture ring and as the per-channel width InitRecording
// demands of the input stream, so the two must change together.
constexpr uint32_t kBytesPerDeviceSample = 4;  // the devices' 32-bit samples
// Length of the playout IO buffer. Capture gets the same 20 ms from 10 ms times N_BLOCKS_IO, so
// changing one does not move the other.
constexpr uint32_t kIoBufferMs = 20;
constexpr double kMicrosPerSecond = 1e6;

// Rounds up to the device's packet size and clamps to its range.
uint32_t fitBufferSize(uint32_t bytes, uint32_t framesPerPacket, const ValueRange& range) {
    // A zero packet size skips the rounding, which would otherwise divide by zero. With 7680 bytes
    // and a packet value of 7, the division gives 1097 and the result is 1098 * 7 = 7686; with a
    // value of 1 nothing changes.
    if (framesPerPacket != 0 && bytes % framesPerPacket != 0) bytes = (bytes / framesPerPacket + 1) * framesPerPacket;
    // The clamp comes after the rounding, so the device's range wins: a value moved to either end
    // of the range need not be a multiple of the packet size.
    if (bytes < range.minimum) bytes = static_cast<uint32_t>(range.minimum);
    if (bytes > range.maximum) bytes = static_cast<uint32_t>(range.maximum);
    return bytes;
}
}  // namespace

// Stores through a compare-and-swap loop. A failed exchange reloads old with the value found, so
// the loop simply tries again until newValue is in; the weak form may also fail without a real
// conflict, which the loop absorbs.
void AudioDeviceMac::AtomicSet32(std::atomic<int32_t>* theValue, int32_t newValue) {
    int32_t old = theValue->load();
    while (!theValue->compare_exchange_weak(old, newValue, std::memory_order_seq_cst)) {
    }
}

int32_t AudioDeviceMac::AtomicGet32(const std::atomic<int32_t>* theValue) {
    return theValue->load(std::memory_order_seq_cst);
}

// Prints the status through FourCharCode, as the platform packs many of its error codes and format
// ids into four characters. File, line and function in the log are those of this helper, so msg
// has to tell which call failed.
void AudioDeviceMac::logCAMsg(rtc::LoggingSeverity sev, const char* msg, Status err) {
    rtc::LogMessage(__FILE__, __LINE__, __func__, sev).stream() << msg << ": " << rtc::FourCharCode(err);
}

// hal_ is declared ahead of _mixerManager in the class, so it is already set when it is handed to
// the mixer manager. Swapping the two declarations would pass on an empty pointer.
AudioDeviceMac::AudioDeviceMac() : hal_(CurrentAudioHal()), _mixerManager(hal_) {
    RTC_LOG(LS_INFO) << "AudioDeviceMac created";
}

AudioDeviceMac::~AudioDeviceMac() {
    RTC_LOG(LS_INFO) << "AudioDeviceMac destroyed";
    // An object that never went through Init also gets here, since _isShutDown starts out false;
    // Terminate then returns at once because _initialized is false.
    if (!_isShutDown) Terminate();
    // The ring records point into the sample arrays without owning them, so they are released
    // ahead of the arrays.
    _paCaptureBuffer.reset();
    _paRenderBuffer.reset();
    _captureBufData.reset();
    _renderBufData.reset();
    _renderSemaphore.reset();
    _captureSemaphore.reset();
    // A converter still waiting in a pending slot belongs to this object too. Moving it into the
    // current pointer disposes the one it replaces, so a single dispose per side below covers
    // both.
    takePendingConverter(_captureConverter, _pendingCaptureConverter);
    takePendingConverter(_renderConverter, _pendingRenderConverter);
    if (_captureConverter != nullptr) AudioConverterDispose(_captureConverter);
    if (_renderConverter != nullptr) AudioConverterDispose(_renderConverter);
}

// Takes ownership of fresh in either case. What differs is who frees the old converter: this call
// when the side is idle, or the side's user on its next cycle when it is running.
void AudioDeviceMac::replaceConverter(AudioConverter*& current, std::atomic<AudioConverter*>& pending,
                                      AudioConverter* fresh, bool inUse) {
    if (inUse) {
        // The exchange returns a converter that was handed over earlier but not yet taken. Nobody
        // has started using it, so it is disposed here; with two format changes in quick
        // succession the user sees just the second converter.
        if (AudioConverter* old = pending.exchange(fresh)) AudioConverterDispose(old);
        return;
    }
    // Empties the slot before installing. A leftover pending converter would otherwise replace the
    // fresh one at the user's next cycle and bring back an outdated format.
    takePendingConverter(current, pending);
    if (current != nullptr) AudioConverterDispose(current);
    current = fresh;
}

void AudioDeviceMac::takePendingConverter(AudioConverter*& current, std::atomic<AudioConverter*>& pending) {
    // Exchanging with null claims the pointer in one step, so two callers cannot both take the
    // same converter. An empty slot leaves current as it is.
    if (AudioConverter* fresh = pending.exchange(nullptr)) {
        if (current != nullptr) AudioConverterDispose(current);
        current = fresh;
    }
}

// The pointer is used straight away, so it must not be null, and it is kept without ownership, so
// the buffer has to outlive its use here. The channel counts set now are defaults: InitPlayout and
// InitRecording send _playChannels and _recChannels again once the device's format is known.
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

// Must come before InitPlayout and InitRecording, which flush the rings built here. A second call
// returns OK without doing anything. Buffers and semaphores are created just when absent, so an
// Init after Terminate reuses them.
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
        // The ring counts elements, not bytes, and its capacity has to be a power of two or the
        // call returns -1; 4096 meets that. The record keeps the raw pointer to _renderBufData.
        if (PaUtil_InitializeRingBuffer(_paRenderBuffer.get(), sizeof(int16_t), _renderBufSizeSamples,
                                        _renderBufData.get()) == -1) {
            RTC_LOG(LS_ERROR) << "PaUtil_InitializeRingBuffer() error";
            return InitStatus::PLAYOUT_ERROR;
        }
    }
    if (!_captureBufData) {
        // Has to be set before the two uses below, the convert buffer and the ring, as both take
        // their size from it.
        _captureBufSizeSamples = REC_BUF_SIZE_IN_SAMPLES;
        _captureBufData.reset(new int32_t[_captureBufSizeSamples]());
    }
    // As large as the whole capture ring, so whatever can be read out of the ring at once also
    // fits here.
    if (!_captureConvertData) _captureConvertData.reset(new int32_t[_captureBufSizeSamples]());
    if (!_paCaptureBuffer) {
        _paCaptureBuffer = std::make_unique<RingBufferRecord>();
        if (PaUtil_InitializeRingBuffer(_paCaptureBuffer.get(), kBytesPerDeviceSample, _captureBufSizeSamples,
                                        _captureBufData.get()) == -1) {
            RTC_LOG(LS_ERROR) << "PaUtil_InitializeRingBuffer() error";
            return InitStatus::RECORDING_ERROR;
        }
    }
    // Created once and kept over Terminate, like the rings; the destructor releases them.
    if (!_renderSemaphore) _renderSemaphore = std::make_unique<IoSemaphore>();
    if (!_captureSemaphore) _captureSemaphore = std::make_unique<IoSemaphore>();

    // No run loop: the layer calls the listeners on a thread of its own.
    PropertyAddress propertyAddress = {kPropertyRunLoop, kScopeGlobal, kElementMaster};
    const void* runLoop = nullptr;
    const Status err = hal_->SetPropertyData(kSystemObject, propertyAddress, sizeof(runLoop), &runLoop);
    // This failure ends Init with _initialized still false. The buffers stay allocated, and a
    // later attempt finds them and goes on to this step again.
    if (err != kNoError) {
        logCAMsg(rtc::LS_ERROR, "Error in AudioObjectSetPropertyData", err);
        return InitStatus::OTHER_ERROR;
    }

    // Scope and element carry over from the run loop address. A failure to register is logged and
    // does not stop Init; the device then works without notice of devices coming or going.
    propertyAddress.selector = kPropertyDevices;
    VRL_CA_LOG_ON_ERR(LS_ERROR,
                      "AudioObjectAddPropertyListener( kAudioObjectSystemObject, &propertyAddress, "
                      "&objectListenerProc, this)",
                      hal_->AddPropertyListener(kSystemObject, propertyAddress, &objectListenerProc, this));

    // Cleared first, so that a missing model name leaves the plain, unpanned behaviour.
    _macBookPro = false;
    _macBookProPanRight = false;
    const std::string model = hal_->HardwareModel();
    if (model.empty()) {
        logCAMsg(rtc::LS_ERROR, "Error in sysctlbyname()", kUnspecifiedError);
    } else {
        char buf[kNameSize] = {};
        // Copies at most 127 characters plus the terminator, so a longer model name is cut rather
        // than overrunning buf. The prefix test needs the first 10 characters.
        std::snprintf(buf, sizeof(buf), "%s", model.c_str());
        RTC_LOG(LS_VERBOSE) << "Hardware model: " << buf;
        if (std::strncmp(buf, kMacBookProModel, std::strlen(kMacBookProModel)) == 0) _macBookPro = true;
    }

    _initialized = true;
    return InitStatus::OK;
}

// Returns 0 when there is nothing to shut down and -1 while either side still runs, in which case
// nothing is changed. The caller has to stop both sides and call again.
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
    // Removal matches on object, address, procedure and client data, so all four must equal what
    // Init registered.
    PropertyAddress propertyAddress = {kPropertyDevices, kScopeGlobal, kElementMaster};
    VRL_CA_LOG_ON_ERR(LS_WARNING,
                      "AudioObjectRemovePropertyListener( kAudioObjectSystemObject, &propertyAddress, "
                      "&objectListenerProc, this)",
                      hal_->RemovePropertyListener(kSystemObject, propertyAddress, &objectListenerProc, this));
    // A failed unload changes the return value but not the clean-up: the flags below are still
    // reset, so Init can run again after a -1.
    const Status err = hal_->HardwareUnload();
    if (err != kNoError) {
        logCAMsg(rtc::LS_ERROR, "Error in AudioHardwareUnload()", err);
        retVal = -1;
    }
    _isShutDown = true;
    _initialized = false;
    // The device choice does not survive termination. InitPlayout and InitRecording return -1
    // until a device has been specified again.
    _outputDeviceIsSpecified = false;
    _inputDeviceIsSpecified = false;
    return retVal;
}

bool AudioDeviceMac::Initialized() const { return _initialized; }

// ---- playout and capture set-up ------------------------------------------------

int32_t AudioDeviceMac::InitPlayout() {
    RTC_LOG(LS_INFO) << "InitPlayout";
    MutexLock lock(&mutex_);
    // Running playout or no chosen device is an error, while a repeated call on an initialised
    // side succeeds. The order counts: a side that is both playing and initialised gives -1, not
    // 0.
    if (_playing || !_outputDeviceIsSpecified) return -1;
    if (_playIsInitialized) return 0;

    // The Locked form is used because mutex_ is already held. A speaker without usable controls is
    // no reason to refuse playout, so a failure is just logged.
    if (InitSpeakerLocked() == -1) RTC_LOG(LS_WARNING) << "InitSpeaker() failed";
    if (!MicrophoneIsInitialized()) {
        // Brings the input id and the shared-device flag up to date.
        bool available = false;
        MicrophoneIsAvailableLocked(available);
    }

    // Drops samples left from an earlier run. Flushing resets the read and write positions
    // together, so it needs both ends of the ring idle; the _playing test above guards that on
    // entry.
    PaUtil_FlushRingBuffer(_paRenderBuffer.get());
    _renderDelayOffsetSamples = 0;
    AtomicSet32(&_renderDelayUs, 0);
    _renderLatencyUs = 0;
    // Undoes a "not alive" mark from an earlier run; the stop request below is cleared for the
    // same reason.
    AtomicSet32(&_renderDeviceIsAlive, 1);
    _doStop = false;

    // Element 0 of the output scope, where the device tells which of its outputs is in use, such
    // as built-in speakers or something else.
    PropertyAddress propertyAddress = {kPropertyDataSource, kScopeOutput, 0};
    if (_macBookPro) {
        // Recomputed at each set-up, so a value from a previously chosen device cannot linger. It
        // becomes true in this method just when the source reads as the internal speaker.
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
            // Registered even if the read above failed, so that a later change of source can still
            // be noticed.
            VRL_CA_LOG_ON_ERR(LS_WARNING,
                              "AudioObjectAddPropertyListener( _outputDeviceID, &propertyAddress, "
                              "&objectListenerProc, this)",
                              hal_->AddPropertyListener(_outputDeviceID, propertyAddress, &objectListenerProc, this));
        }
    }

    // Zeroed so that a failed read does not leave the previous device's format behind.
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
    // More than 64 channels is refused; exactly 64 passes.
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

    // Must come before SetDesiredPlayoutFormat, which builds the engine format from _playChannels.
    // A device with two or more channels leaves the setting as it stands.
    if (_outStreamFormat.channelsPerFrame < 2) {
        _playChannels = 1;
        RTC_LOG(LS_VERBOSE) << "Stereo playout unavailable on this device";
    }
    if (SetDesiredPlayoutFormat() != 0) {
        RTC_LOG(LS_ERROR) << "Error in SetDesiredPlayoutFormat()";
        return -1;
    }

    // Registered once the format is settled. These two listeners are a help rather than a need, so
    // a failure to add one is logged and set-up goes on.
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

    // With two devices the output gets its own procedure. On a shared device one procedure serves
    // both directions and the side set up first creates it: if InitRecording ran earlier,
    // _deviceIOProcID already exists and a second one would handle the device twice per cycle.
    if (_twoDevices || !_recIsInitialized) {
        VRL_CA_RETURN_ON_ERR("AudioDeviceCreateIOProcID( _outputDeviceID, deviceIOProc, this, &_deviceIOProcID)",
                             hal_->CreateIOProcID(_outputDeviceID, deviceIOProc, this, &_deviceIOProcID));
    }
    // Set last, so after an error return above the flag is still false and the next call runs the
    // full set-up instead of returning 0.
    _playIsInitialized = true;
    return 0;
}

// Needs mutex_ held, and _outStreamFormat and _playChannels up to date. It derives everything that
// depends on them: ring offset, converter, IO buffer size and latency.
int32_t AudioDeviceMac::SetDesiredPlayoutFormat() {
    // The channel count must stay at one or two. The offset below is an unsigned subtraction, and
    // three channels would need 3 * 480 * 3 = 4320 samples, more than the ring's 4096, and wrap
    // around.
    _outDesiredFormat = engineFormat(N_PLAY_SAMPLES_PER_SEC, _playChannels);
    if (_ptrAudioBuffer != nullptr) {
        _ptrAudioBuffer->SetPlayoutSampleRate(N_PLAY_SAMPLES_PER_SEC);
        _ptrAudioBuffer->SetPlayoutChannels(_playChannels);
    }
    // Room at the top of the render ring, so it holds at most three blocks.
    _renderDelayOffsetSamples = static_cast<int32_t>(_renderBufSizeSamples - N_BUFFERS_OUT *
                                                                                 ENGINE_PLAY_BUF_SIZE_IN_SAMPLES *
                                                                                 _outDesiredFormat.channelsPerFrame);

    // Built in a local first, so a format the converter refuses leaves the present converter in
    // place.
    AudioConverter* converter = nullptr;
    VRL_CA_RETURN_ON_ERR("AudioConverterNew( &_outDesiredFormat, &_outStreamFormat, &_renderConverter)",
                         AudioConverterNew(&_outDesiredFormat, &_outStreamFormat, &converter));
    // InitPlayout returns early while playing, so from there the swap is immediate. During playout
    // the new converter goes through the pending slot, as the IO procedure may be inside the old
    // one.
    replaceConverter(_renderConverter, _pendingRenderConverter, converter, _playing);

    // Bytes for 20 ms of 4-byte samples. At 48000 Hz in stereo this is 48 * 20 * 2 * 4 = 7680.
    uint32_t bufByteCount = static_cast<uint32_t>((_outStreamFormat.sampleRate / 1000.0) * kIoBufferMs *
                                                  _outStreamFormat.channelsPerFrame * sizeof(float));
    PropertyAddress propertyAddress = {kPropertyBufferSizeRange, kScopeOutput, 0};
    ValueRange range{};
    VRL_CA_RETURN_ON_ERR("AudioObjectGetPropertyData( _outputDeviceID, &propertyAddress, 0, NULL, &size, &range)",
                         getValue(*hal_, _outputDeviceID, propertyAddress, &range));
    // The range is in bytes like the property itself, so it has to be read before the size is
    // fitted and set.
    bufByteCount = fitBufferSize(bufByteCount, _outStreamFormat.framesPerPacket, range);
    propertyAddress.selector = kPropertyBufferSize;
    VRL_CA_RETURN_ON_ERR("AudioObjectSetPropertyData( _outputDeviceID, &propertyAddress, 0, NULL, size, &bufByteCount)",
                         hal_->SetPropertyData(_outputDeviceID, propertyAddress, sizeof(bufByteCount), &bufByteCount));

    uint32_t latency = 0;
    propertyAddress.selector = kPropertyLatency;
    VRL_CA_RETURN_ON_ERR("AudioObjectGetPropertyData( _outputDeviceID, &propertyAddress, 0, NULL, &size, &latency)",
                         getValue(*hal_, _outputDeviceID, propertyAddress, &latency));
    // Latency is reported in frames, so it is divided by the device's rate and not the engine's:
    // 480 frames at 48000 Hz become 10000 microseconds.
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
                        << ", _renderLatencyUs=" << _renderLatencyUs.load();
    return 0;
}

int32_t AudioDeviceMac::InitRecording() {
    RTC_LOG(LS_INFO) << "InitRecording";
    MutexLock lock(&mutex_);
    // Same rules as in InitPlayout: -1 while recording or without a chosen device, 0 when already
    // set up.
    if (_recording || !_inputDeviceIsSpecified) return -1;
    if (_recIsInitialized) return 0;

    if (InitMicrophoneLocked() == -1) RTC_LOG(LS_WARNING) << "InitMicrophone() failed";
    if (!SpeakerIsInitialized()) {
        // The answer is discarded; the call counts for the state it refreshes, as the microphone
        // call in InitPlayout does. It has to precede the _twoDevices test below.
        bool available = false;
        SpeakerIsAvailableLocked(available);
    }

    // Both ends of the capture ring must be idle here, which is why a running capture is turned
    // away at the top.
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
        // Stereo must have 8 bytes per frame and mono 4. A 16-bit stereo stream has 4 and ends
        // here, as does non-interleaved stereo, whose frame size covers a single channel.
        RTC_LOG(LS_ERROR) << "Unsupported input sample size (mBytesPerFrame = " << _inStreamFormat.bytesPerFrame
                          << ", mChannelsPerFrame = " << _inStreamFormat.channelsPerFrame << ")";
        return -1;
    }
    // Samples over all channels in one 20 ms block. Stereo at 48000 Hz gives 2 * 48000 / 100 * 2 =
    // 1920, and 64 channels at that rate give 61440, which still fits in 65536; at 96000 Hz they
    // give 122880 and are refused.
    const auto io_block_size_samples = static_cast<uint64_t>(_inStreamFormat.channelsPerFrame *
                                                             _inStreamFormat.sampleRate / 100 * N_BLOCKS_IO);
    if (io_block_size_samples > _captureBufSizeSamples) {
        RTC_LOG(LS_ERROR) << "Input IO block size (" << io_block_size_samples << ") is larger than ring buffer ("
                          << _captureBufSizeSamples << ")";
        return -1;
    }
    logFormat("Input stream format:", _inStreamFormat);

    // Stereo needs both a device with two channels and a setting of two. In other cases the
    // capture is mono, and _recChannels is brought down so the setting agrees with what is
    // delivered.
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
    // Fills in the whole format anew. The channel count chosen above survives because it is passed
    // in as the argument.
    _inDesiredFormat = engineFormat(N_REC_SAMPLES_PER_SEC, _inDesiredFormat.channelsPerFrame);

    AudioConverter* converter = nullptr;
    // Source and target are the reverse of playout: device format in, engine format out.
    VRL_CA_RETURN_ON_ERR("AudioConverterNew(&_inStreamFormat, &_inDesiredFormat, &_captureConverter)",
                         AudioConverterNew(&_inStreamFormat, &_inDesiredFormat, &converter));
    // Not in use, as a running capture has already returned at the top; the swap is immediate.
    replaceConverter(_captureConverter, _pendingCaptureConverter, converter, false);

    // Twenty milliseconds again: mono at 48000 Hz gives 48 * 10 * 2 * 1 * 4 = 3840 bytes, stereo
    // 7680.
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
    // Frames to microseconds at the input device's own rate, which may differ from the output's.
    _captureLatencyUs = static_cast<uint32_t>(kMicrosPerSecond * latency / _inStreamFormat.sampleRate);
    ObjectID stream = 0;
    propertyAddress.selector = kPropertyStreams;
    VRL_CA_RETURN_ON_ERR("AudioObjectGetPropertyData( _inputDeviceID, &propertyAddress, 0, NULL, &size, &stream)",
                         getValue(*hal_, _inputDeviceID, propertyAddress, &stream));
    propertyAddress.selector = kPropertyLatency;
    VRL_CA_RETURN_ON_ERR("AudioObjectGetPropertyData( _inputDeviceID, &propertyAddress, 0, NULL, &size, &latency)",
                         getValue(*hal_, _inputDeviceID, propertyAddress, &latency));
    _captureLatencyUs += static_cast<uint32_t>(kMicrosPerSecond * latency / _inStreamFormat.sampleRate);

    // The address still has the input scope from above, so these notices concern the capture side
    // even when one device does both.
    propertyAddress.selector = kPropertyStreamFormat;
    VRL_CA_LOG_ON_ERR(LS_WARNING,
                      "AudioObjectAddPropertyListener( _inputDeviceID, &propertyAddress, &objectListenerProc, this)",
                      hal_->AddPropertyListener(_inputDeviceID, propertyAddress, &objectListenerProc, this));
    propertyAddress.selector = kPropertyProcessorOverload;
    VRL_CA_LOG_ON_ERR(LS_WARNING,
                      "AudioObjectAddPropertyListener( _inputDeviceID, &propertyAddress, &objectListenerProc, this)",
                      hal_->AddPropertyListener(_inputDeviceID, propertyAddress, &objectListenerProc, this));

    // On separate devices capture runs in inDeviceIOProc under its own id. On a shared device
    // deviceIOProc is registered here if playout has not done so; if it has, nothing is created
    // and capture joins the existing procedure.
    if (_twoDevices) {
        VRL_CA_RETURN_ON_ERR("AudioDeviceCreateIOProcID( _inputDeviceID, inDeviceIOProc, this, &_inDeviceIOProcID)",
                             hal_->CreateIOProcID(_inputDeviceID, inDeviceIOProc, this, &_inDeviceIOProcID));
    } else if (!_playIsInitialized) {
        VRL_CA_RETURN_ON_ERR("AudioDeviceCreateIOProcID( _inputDeviceID, deviceIOProc, this, &_deviceIOProcID)",
                             hal_->CreateIOProcID(_inputDeviceID, deviceIOProc, this, &_deviceIOProcID));
    }
    // From here on InitPlayout sees that a shared device already has its procedure. An error
    // return above leaves the flag false.
    _recIsInitialized = true;
    return 0;
}

bool AudioDeviceMac::PlayoutIsInitialized() const { return _playIsInitialized; }

bool AudioDeviceMac::RecordingIsInitialized() const { return _recIsInitialized; }

bool AudioDeviceMac::Playing() const { return _playing; }

bool AudioDeviceMac::Recording() const { return _recording; }

VRL_ADM_NAMESPACE_END
}  // namespace webrtc

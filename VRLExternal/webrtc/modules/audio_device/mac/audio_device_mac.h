/*
 * Keeps one capture side and one playout side of the sound hardware behind a single object. Init
 * comes first, then the choice of a device, then InitPlayout or InitRecording, and Terminate
 * refuses to run while a side is active. Set-up runs under one mutex, while the flags, delays and
 * latencies shared with the real-time side are atomics. Audio crosses between threads in two ring
 * buffers: capture holds samples as the device delivers them, playout holds them in the engine's
 * format. When both sides use the same device they share one IO procedure.
 */
#pragma once
// The platform device over the hardware layer: lists input and output
// devices (the system default first), opens one of each by list index,
// converts between each device's own format and the engine's (48 kHz,
// signed 16-bit, mono capture, stereo playout), and runs the IO procedures
// and two real-time workers that exchange 10 ms blocks with the audio device
// buffer. Set-up is in audio_device_mac.cpp, device lists in _devices, the
// speaker and microphone sides in _mixer, listeners in _listeners and the
// running half in _io.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "VRLExternal/webrtc/hal/AudioConverter.h"
#include "VRLExternal/webrtc/hal/AudioHal.h"
#include "VRLExternal/webrtc/modules/audio_device/audio_device_generic.h"
#include "VRLExternal/webrtc/modules/audio_device/mac/audio_mixer_manager_mac.h"
#include "VRLExternal/webrtc/modules/audio_device/mac/io_semaphore.h"
#include "VRLExternal/webrtc/rtc_base/event.h"
#include "VRLExternal/webrtc/rtc_base/logging.h"
#include "VRLExternal/webrtc/rtc_base/platform_thread.h"
#include "VRLExternal/webrtc/rtc_base/synchronization/mutex.h"
#include "VRLKit/Audio/Device/PaUtilRingBuffer.h"

namespace webrtc {
VRL_ADM_NAMESPACE_BEGIN

class AudioDeviceMac : public AudioDeviceGeneric {
public:
    static constexpr uint32_t N_REC_SAMPLES_PER_SEC = 48000;
    static constexpr uint32_t N_PLAY_SAMPLES_PER_SEC = 48000;
    static constexpr uint32_t N_REC_CHANNELS = 1;
    static constexpr uint32_t N_PLAY_CHANNELS = 2;
    // Upper limit for a device's own stream, checked in both set-ups; it says nothing about the
    // engine, which works with one or two channels.
    static constexpr uint32_t N_DEVICE_CHANNELS = 64;
    static constexpr int kMaxDevices = 64;
    static constexpr uint32_t kNameSize = 128;
    // Samples per channel in 10 ms: 48000 / 100 = 480. Multiply by the channel count for the size
    // of an interleaved block.
    static constexpr uint32_t ENGINE_REC_BUF_SIZE_IN_SAMPLES = N_REC_SAMPLES_PER_SEC / 100;
    static constexpr uint32_t ENGINE_PLAY_BUF_SIZE_IN_SAMPLES = N_PLAY_SAMPLES_PER_SEC / 100;
    // Blocks of 10 ms per capture IO buffer, so the device is asked for 20 ms at a time.
    static constexpr uint32_t N_BLOCKS_IO = 2;
    static constexpr uint32_t N_BUFFERS_IN = 2;
    // Blocks the render ring may hold at once. Raising it to 5 would need 5 * 480 * 2 = 4800
    // samples in stereo, more than PLAY_BUF_SIZE_IN_SAMPLES.
    static constexpr uint32_t N_BUFFERS_OUT = 3;
    // The product is 40,000,000, well inside 32 bits; in nanoseconds the type reaches to about
    // 4.29 seconds.
    static constexpr uint32_t TIMER_PERIOD_MS = 2 * 10 * N_BLOCKS_IO * 1000000;  // ns, 40 ms
    // Must stay a power of two, as the ring buffer accepts no other capacity. It counts 4-byte
    // elements, so the ring takes 256 KiB and the convert buffer beside it the same.
    static constexpr uint32_t REC_BUF_SIZE_IN_SAMPLES = 65536;
    // A power of two as well, counted in 16-bit samples over all channels.
    static constexpr uint32_t PLAY_BUF_SIZE_IN_SAMPLES = 4096;
    // Room for the largest content of the render ring: 480 * 2 * 3 = 2880 samples in stereo. Mono
    // needs half of that.
    static constexpr uint32_t kRenderScratchSamples = ENGINE_PLAY_BUF_SIZE_IN_SAMPLES * N_PLAY_CHANNELS * N_BUFFERS_OUT;
    static constexpr int kStopWaitMs = 2000;
    static constexpr uint32_t kMaxKeyCode = 92;

    AudioDeviceMac();
    ~AudioDeviceMac() override;

    int32_t ActiveAudioLayer(AudioDeviceModule::AudioLayer& audioLayer) const override;
    InitStatus Init() override;
    int32_t Terminate() override;
    bool Initialized() const override;
    int16_t PlayoutDevices() override;
    int16_t RecordingDevices() override;
    int32_t PlayoutDeviceName(uint16_t index, char* name, char* guid) override;
    int32_t RecordingDeviceName(uint16_t index, char* name, char* guid) override;
    int32_t SetPlayoutDevice(uint16_t index) override;
    int32_t SetPlayoutDevice(AudioDeviceModule::WindowsDeviceType device) override;
    int32_t SetRecordingDevice(uint16_t index) override;
    int32_t SetRecordingDevice(AudioDeviceModule::WindowsDeviceType device) override;
    int32_t PlayoutIsAvailable(bool& available) override;
    int32_t InitPlayout() override;
    bool PlayoutIsInitialized() const override;
    int32_t RecordingIsAvailable(bool& available) override;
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
    int32_t SpeakerVolumeIsAvailable(bool& available) override;
    int32_t SetSpeakerVolume(uint32_t volume) override;
    int32_t SpeakerVolume(uint32_t& volume) const override;
    int32_t MaxSpeakerVolume(uint32_t& maxVolume) const override;
    int32_t MinSpeakerVolume(uint32_t& minVolume) const override;
    int32_t MicrophoneVolumeIsAvailable(bool& available) override;
    int32_t SetMicrophoneVolume(uint32_t volume) override;
    int32_t MicrophoneVolume(uint32_t& volume) const override;
    int32_t MaxMicrophoneVolume(uint32_t& maxVolume) const override;
    int32_t MinMicrophoneVolume(uint32_t& minVolume) const override;
    int32_t SpeakerMuteIsAvailable(bool& available) override;
    int32_t SetSpeakerMute(bool enable) override;
    int32_t SpeakerMute(bool& enabled) const override;
    int32_t MicrophoneMuteIsAvailable(bool& available) override;
    int32_t SetMicrophoneMute(bool enable) override;
    int32_t MicrophoneMute(bool& enabled) const override;
    int32_t StereoPlayoutIsAvailable(bool& available) override;
    int32_t SetStereoPlayout(bool enable) override;
    int32_t StereoPlayout(bool& enabled) const override;
    int32_t StereoRecordingIsAvailable(bool& available) override;
    int32_t SetStereoRecording(bool enable) override;
    int32_t StereoRecording(bool& enabled) const override;
    int32_t PlayoutDelay(uint16_t& delayMS) const override;
    void AttachAudioBuffer(AudioDeviceBuffer* audioBuffer) override;

    virtual int32_t MicrophoneIsAvailable(bool& available);
    // For callers that already hold mutex_, as InitPlayout does; the plain form would lock it a
    // second time. The same split applies to the speaker pair.
    virtual int32_t MicrophoneIsAvailableLocked(bool& available);
    virtual int32_t SpeakerIsAvailable(bool& available);
    virtual int32_t SpeakerIsAvailableLocked(bool& available);

    // Read-outs for tests of the set-up.
    int32_t renderDelayOffsetSamples() const { return _renderDelayOffsetSamples; }
    uint8_t playChannels() const { return _playChannels; }
    uint8_t recChannels() const { return _recChannels; }
    bool panRight() const { return _macBookProPanRight; }
    uint32_t renderLatencyUs() const { return _renderLatencyUs; }
    // InitPlayout sets the delay to zero and measures the latency afresh, so values given through
    // these two setters last only if they are set after it.
    void setRenderDelayUsForTest(int32_t us) { AtomicSet32(&_renderDelayUs, us); }
    void setRenderLatencyUsForTest(uint32_t us) { _renderLatencyUs = us; }

private:
    using ObjectID = vrl::hal::ObjectID;

    // This and the microphone counterpart expect mutex_ to be held by the caller.
    int32_t InitSpeakerLocked();
    int32_t InitMicrophoneLocked();
    int32_t GetNumberDevices(uint32_t scope, ObjectID scopedDeviceIds[], uint32_t deviceListLength);
    int32_t GetDeviceName(uint32_t scope, uint16_t index, char* name);
    int32_t InitDevice(uint16_t userDeviceIndex, ObjectID& deviceId, bool isInput);
    // Reads _outStreamFormat and _playChannels, so both must be current before the call. It may
    // also run during playout, when the new converter goes through the pending slot.
    int32_t SetDesiredPlayoutFormat();
    // Installs a new converter now, or through the pending slot while the
    // side's user may be converting.
    static void replaceConverter(vrl::hal::AudioConverter*& current,
                                 std::atomic<vrl::hal::AudioConverter*>& pending, vrl::hal::AudioConverter* fresh,
                                 bool inUse);
    // Moves a waiting converter into current and disposes the one it replaces; without one it
    // changes nothing. While a side runs, its user is the one to call this, so that no converter
    // is freed in the middle of a conversion.
    static void takePendingConverter(vrl::hal::AudioConverter*& current,
                                     std::atomic<vrl::hal::AudioConverter*>& pending);
    void logCAMsg(rtc::LoggingSeverity sev, const char* msg, vrl::hal::Status err);

    // Registered with this object as client data, which is how a static procedure finds its
    // instance. The object must therefore outlive the registration.
    static vrl::hal::Status objectListenerProc(ObjectID objectId, uint32_t numberAddresses,
                                               const vrl::hal::PropertyAddress addresses[], void* clientData);
    vrl::hal::Status implObjectListenerProc(ObjectID objectId, uint32_t numberAddresses,
                                            const vrl::hal::PropertyAddress addresses[]);
    int32_t HandleDeviceChange();
    int32_t HandleStreamFormatChange(ObjectID objectId, vrl::hal::PropertyAddress propertyAddress);
    int32_t HandleDataSourceChange(ObjectID objectId, vrl::hal::PropertyAddress propertyAddress);
    int32_t HandleProcessorOverload(vrl::hal::PropertyAddress propertyAddress);

    // Serves the output device, and both directions when one device does both. Either set-up may
    // register it, depending on which side comes first.
    static vrl::hal::Status deviceIOProc(ObjectID device, const vrl::hal::TimeStamp* now,
                                         const vrl::hal::BufferList* inputData, const vrl::hal::TimeStamp* inputTime,
                                         vrl::hal::BufferList* outputData, const vrl::hal::TimeStamp* outputTime,
                                         void* clientData);
    // Registered just when capture has a device of its own.
    static vrl::hal::Status inDeviceIOProc(ObjectID device, const vrl::hal::TimeStamp* now,
                                           const vrl::hal::BufferList* inputData,
                                           const vrl::hal::TimeStamp* inputTime, vrl::hal::BufferList* outputData,
                                           const vrl::hal::TimeStamp* outputTime, void* clientData);
    static vrl::hal::Status outConverterProc(vrl::hal::AudioConverter*, uint32_t* numberDataPackets,
                                             vrl::hal::BufferList* data, void* userData);
    static vrl::hal::Status inConverterProc(vrl::hal::AudioConverter*, uint32_t* numberDataPackets,
                                            vrl::hal::BufferList* data, void* userData);
    vrl::hal::Status implDeviceIOProc(const vrl::hal::BufferList* inputData, const vrl::hal::TimeStamp* inputTime,
                                      vrl::hal::BufferList* outputData, const vrl::hal::TimeStamp* outputTime);
    vrl::hal::Status implInDeviceIOProc(const vrl::hal::BufferList* inputData, const vrl::hal::TimeStamp* inputTime);
    vrl::hal::Status implOutConverterProc(uint32_t* numberDataPackets, vrl::hal::BufferList* data);
    vrl::hal::Status implInConverterProc(uint32_t* numberDataPackets, vrl::hal::BufferList* data);
    bool RenderWorkerThread();
    bool CaptureWorkerThread();
    bool KeyPressed();

    static void AtomicSet32(std::atomic<int32_t>* theValue, int32_t newValue);
    static int32_t AtomicGet32(const std::atomic<int32_t>* theValue);

    // Has to stay above _mixerManager, which is constructed from it; members are initialised in
    // order of declaration.
    std::shared_ptr<vrl::hal::AudioHal> hal_;
    // Not owned, and null until AttachAudioBuffer. The format set-up tests for null, so a side can
    // be initialised without a buffer attached.
    AudioDeviceBuffer* _ptrAudioBuffer = nullptr;
    // Mutable so that const getters can lock it too.
    mutable Mutex mutex_;
    rtc::Event _stopEventRec;
    rtc::Event _stopEvent;
    rtc::PlatformThread capture_worker_thread_;
    rtc::PlatformThread render_worker_thread_;
    AudioMixerManagerMac _mixerManager;

    uint16_t _inputDeviceIndex = 0;
    uint16_t _outputDeviceIndex = 0;
    // Zero until a device is known. Set-up relies on the two "specified" flags further down, not
    // on the id, to tell whether a choice was made.
    ObjectID _inputDeviceID = 0;
    ObjectID _outputDeviceID = 0;
    // Used with separate devices only; on a shared device the single procedure's id is in
    // _deviceIOProcID.
    vrl::hal::IOProcID _inDeviceIOProcID = 0;
    vrl::hal::IOProcID _deviceIOProcID = 0;
    bool _inputDeviceIsSpecified = false;
    bool _outputDeviceIsSpecified = false;
    // Starts at mono. InitRecording sets it to 1 when it cannot or need not capture stereo, so
    // afterwards it tells the real count.
    uint8_t _recChannels = N_REC_CHANNELS;
    // Starts at stereo and drops to 1 when InitPlayout meets a one-channel device.
    uint8_t _playChannels = N_PLAY_CHANNELS;

    // The integer type stands just for the 4-byte slot; the bits are in the device's own sample
    // format until the capture converter has run.
    std::unique_ptr<int32_t[]> _captureBufData;  // 4-byte device samples
    // Already in the engine's 16-bit format; conversion to the device's format comes after the
    // samples leave the ring.
    std::unique_ptr<int16_t[]> _renderBufData;
    int16_t _renderConvertData[kRenderScratchSamples] = {};
    // The capture converter's input, copied out of the ring so the input IO
    // procedure can go on writing there.
    std::unique_ptr<int32_t[]> _captureConvertData;

    // Two flags, as "never initialised" and "terminated" differ: the destructor calls Terminate
    // unless _isShutDown is set, and Terminate does nothing unless _initialized is.
    bool _initialized = false;
    bool _isShutDown = false;
    // The IO procedures read these without the lock.
    std::atomic<bool> _recording{false};
    std::atomic<bool> _playing{false};
    // This and the playout flag also settle which side creates the procedure on a shared device,
    // so they are set as the very last step of set-up.
    std::atomic<bool> _recIsInitialized{false};
    std::atomic<bool> _playIsInitialized{false};
    // An int rather than a bool because the AtomicSet32 and AtomicGet32 helpers work on int32_t.
    // Set-up puts it back to 1.
    std::atomic<int32_t> _renderDeviceIsAlive{1};
    std::atomic<int32_t> _captureDeviceIsAlive{1};
    // False means input and output are one device with one IO procedure. It must be up to date
    // before either set-up decides which procedure to create.
    std::atomic<bool> _twoDevices{true};
    std::atomic<bool> _doStop{false};     // stop-render request
    std::atomic<bool> _doStopRec{false};  // stop-capture request
    // Fixed by Init from the hardware model and read during playout set-up under the lock, so it
    // needs no atomic, unlike the flag below.
    bool _macBookPro = false;
    std::atomic<bool> _macBookProPanRight{false};

    // Owned by the side's user (the capture worker, the output IO procedure)
    // while the side runs; a format change hands a new one over through the
    // pending slot, which the user takes at the start of its next cycle.
    vrl::hal::AudioConverter* _captureConverter = nullptr;
    vrl::hal::AudioConverter* _renderConverter = nullptr;
    // Null means nothing is waiting. Ownership travels with the pointer: whoever exchanges it out
    // must install or dispose it, and the destructor empties both slots.
    std::atomic<vrl::hal::AudioConverter*> _pendingCaptureConverter{nullptr};
    std::atomic<vrl::hal::AudioConverter*> _pendingRenderConverter{nullptr};
    // The device's format and, below it, the engine's. The render converter goes from the desired
    // format to the stream format, and the capture converter the other way round.
    vrl::hal::StreamFormat _outStreamFormat{};
    vrl::hal::StreamFormat _outDesiredFormat{};
    vrl::hal::StreamFormat _inStreamFormat{};
    vrl::hal::StreamFormat _inDesiredFormat{};

    // Measured at set-up and again on a format change; the workers read them.
    std::atomic<uint32_t> _captureLatencyUs{0};
    std::atomic<uint32_t> _renderLatencyUs{0};
    // Both delays are in microseconds and go back to zero when their side is set up, apart from
    // the device latency above.
    std::atomic<int32_t> _captureDelayUs{0};
    std::atomic<int32_t> _renderDelayUs{0};
    // The part of the render ring that is kept unused. Stereo gives 4096 - 3 * 480 * 2 = 1216 and
    // mono 4096 - 3 * 480 = 2656; leaving it free keeps the queued audio to 30 ms.
    int32_t _renderDelayOffsetSamples = 0;

    // The records hold raw pointers into _captureBufData and _renderBufData, so the arrays must
    // stay in place for as long as the records are in use.
    std::unique_ptr<RingBufferRecord> _paCaptureBuffer;
    std::unique_ptr<RingBufferRecord> _paRenderBuffer;
    std::unique_ptr<IoSemaphore> _renderSemaphore;
    std::unique_ptr<IoSemaphore> _captureSemaphore;
    // Both sizes count samples, not bytes, and are zero until Init has allocated the arrays.
    uint32_t _captureBufSizeSamples = 0;
    uint32_t _renderBufSizeSamples = 0;

    // One entry for each key code from 0 to 92, hence the extra element: 93 in all.
    bool prev_key_state_[kMaxKeyCode + 1] = {};
};

VRL_ADM_NAMESPACE_END
}  // namespace webrtc

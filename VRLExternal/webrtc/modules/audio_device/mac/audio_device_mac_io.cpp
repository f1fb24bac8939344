// Running half of the platform device: start and stop with their hand-shakes,
// the IO procedures and converter callbacks on the layer's IO threads, and
// the two real-time workers that exchange 10 ms blocks with the audio device
// buffer.

#include <algorithm>
#include <chrono>
#include <cstring>

#include "VRLExternal/webrtc/modules/audio_device/mac/audio_device_mac.h"
#include "VRLExternal/webrtc/modules/audio_device/mac/ca_call.h"

namespace webrtc {
// Moves audio between the hardware layer's IO threads and two workers through two ring buffers,
// each with one writer and one reader. For playout, RenderWorkerThread fills the render ring and
// the IO procedure drains it through a converter. For capture, the IO procedure fills the capture
// ring and CaptureWorkerThread drains it through another. Semaphores wake a worker when its ring
// has changed, and the alive flags let it end. A running stream stops by hand-shake: the stop
// method raises a flag, the IO procedure acknowledges it with an event, and then the worker is
// joined.
VRL_ADM_NAMESPACE_BEGIN

using namespace vrl::hal;  // NOLINT: the hardware layer's names read like the platform's

namespace {
// The number is used as a count of nanoseconds. It sets how long a starved worker sleeps before it
// looks at its alive flag again, and so how quickly a stop can join it.
constexpr auto kWorkerWait = std::chrono::nanoseconds(AudioDeviceMac::TIMER_PERIOD_MS);
constexpr double kMsPerUs = 0.001;
constexpr double kUsPerNs = 0.001;
constexpr double kUsPerSecond = 1e6;
// It has to differ from kNoError so that the converter gives up and hands it back to
// CaptureWorkerThread, which ends on it without logging an error.
constexpr Status kDeviceGone = 1;  // the capture converter's input found the device removed

// The unsigned subtraction wraps and the cast turns the result negative: 5 and 8 give -3. Time
// stamps can thus be compared without knowing which one is later.
int64_t signedDiff(uint64_t a, uint64_t b) { return static_cast<int64_t>(a - b); }
}  // namespace

// Probes by really opening and starting the device, so the answer is in available and the return
// value is 0 either way. The stop also runs after a failed step to undo what was set up, and it
// ends playout that was initialized before the call.
int32_t AudioDeviceMac::PlayoutIsAvailable(bool& available) {
    available = true;
    if (InitPlayout() == -1) available = false;
    if (available && StartPlayout() == -1) available = false;
    if (StopPlayout() == -1) available = false;
    return 0;
}

int32_t AudioDeviceMac::RecordingIsAvailable(bool& available) {
    available = true;
    if (InitRecording() == -1) available = false;
    if (available && StartRecording() == -1) available = false;
    if (StopRecording() == -1) available = false;
    return 0;
}

// Needs an initialized recording side and does nothing if recording already runs. The worker is
// started first and simply waits on the empty ring until the device delivers.
int32_t AudioDeviceMac::StartRecording() {
    RTC_LOG(LS_INFO) << "StartRecording";
    MutexLock lock(&mutex_);
    if (!_recIsInitialized) return -1;
    if (_recording) return 0;
    if (!_initialized) {
        RTC_LOG(LS_ERROR) << "Recording worker thread has not been started";
        return -1;
    }
    capture_worker_thread_ = rtc::PlatformThread::SpawnJoinable(
        [this] {
            while (CaptureWorkerThread()) {
            }
        },
        "CaptureWorkerThread", rtc::ThreadPriority::kRealtime);

    if (_twoDevices) {
        // A separate input device has its own IO procedure. On a shared device that is already
        // playing, nothing needs starting: setting _recording is enough for the running procedure
        // to pass its input on.
        VRL_CA_RETURN_ON_ERR("AudioDeviceStart(_inputDeviceID, _inDeviceIOProcID)",
                             hal_->DeviceStart(_inputDeviceID, _inDeviceIOProcID));
    } else if (!_playing) {
        VRL_CA_RETURN_ON_ERR("AudioDeviceStart(_inputDeviceID, _deviceIOProcID)",
                             hal_->DeviceStart(_inputDeviceID, _deviceIOProcID));
    }
    _recording = true;
    return 0;
}

// Does nothing unless recording was initialized. Otherwise it quiets the IO procedure, ends the
// worker, and then releases the converter and the listeners, in that order, because each step
// removes a user of what the next one frees.
int32_t AudioDeviceMac::StopRecording() {
    RTC_LOG(LS_INFO) << "StopRecording";
    std::unique_lock<std::mutex> lock(mutex_.native());
    if (!_recIsInitialized) return 0;

    const int32_t captureDeviceIsAlive = AtomicGet32(&_captureDeviceIsAlive);
    // The hand-shake needs a device that still calls its IO procedure. With a device that is gone,
    // waiting would just run into the time-out, so that case skips it.
    if (_twoDevices && captureDeviceIsAlive == 1) {
        if (_recording) {
            _recording = false;
            _doStopRec = true;  // the input IO procedure stops the device
            // The IO procedure takes mutex_ to answer the flag, so holding the lock across the
            // wait would block the very thread being waited for.
            lock.unlock();
            if (!_stopEventRec.Wait(kStopWaitMs)) {
                std::lock_guard<std::mutex> again(mutex_.native());
                RTC_LOG(LS_WARNING) << "Timed out stopping the capture IOProc."
                                    << "We may have failed to detect a device removal.";
                VRL_CA_LOG_ON_ERR(LS_WARNING, "AudioDeviceStop(_inputDeviceID, _inDeviceIOProcID)",
                                  hal_->DeviceStop(_inputDeviceID, _inDeviceIOProcID));
                VRL_CA_LOG_ON_ERR(LS_WARNING, "AudioDeviceDestroyIOProcID(_inputDeviceID, _inDeviceIOProcID)",
                                  hal_->DestroyIOProcID(_inputDeviceID, _inDeviceIOProcID));
            }
            lock.lock();
            // After a time-out nobody has lowered the flag, and a raised one would make the IO
            // procedure of the next recording stop at once.
            _doStopRec = false;
            RTC_LOG(LS_INFO) << "Recording stopped (input device)";
        } else {
            VRL_CA_LOG_ON_ERR(LS_WARNING, "AudioDeviceDestroyIOProcID(_inputDeviceID, _inDeviceIOProcID)",
                              hal_->DestroyIOProcID(_inputDeviceID, _inDeviceIOProcID));
            RTC_LOG(LS_INFO) << "Recording uninitialized (input device)";
        }
    } else {
        // A shared device, or a capture device that is gone.
        if (_recording && captureDeviceIsAlive == 1) {
            _recording = false;
            _doStop = true;  // the shared IO procedure decides whether to stop
            lock.unlock();
            // The event means that the request was seen, not that the device stopped: while
            // playout goes on, the shared procedure acknowledges and keeps running.
            if (!_stopEvent.Wait(kStopWaitMs)) {
                std::lock_guard<std::mutex> again(mutex_.native());
                RTC_LOG(LS_WARNING) << "Timed out stopping the shared IOProc."
                                    << "We may have failed to detect a device removal.";
                VRL_CA_LOG_ON_ERR(LS_WARNING, "AudioDeviceStop(_outputDeviceID, _deviceIOProcID)",
                                  hal_->DeviceStop(_outputDeviceID, _deviceIOProcID));
                VRL_CA_LOG_ON_ERR(LS_WARNING, "AudioDeviceDestroyIOProcID(_outputDeviceID, _deviceIOProcID)",
                                  hal_->DestroyIOProcID(_outputDeviceID, _deviceIOProcID));
            }
            lock.lock();
            _doStop = false;
            RTC_LOG(LS_INFO) << "Recording stopped (shared device)";
        } else if (!_playIsInitialized && !_playing) {
            VRL_CA_LOG_ON_ERR(LS_WARNING, "AudioDeviceDestroyIOProcID(_outputDeviceID, _deviceIOProcID)",
                              hal_->DestroyIOProcID(_outputDeviceID, _deviceIOProcID));
            RTC_LOG(LS_INFO) << "Recording uninitialized (shared device)";
        }
    }

    // The worker ends at its next time-out.
    AtomicSet32(&_captureDeviceIsAlive, 0);
    if (!capture_worker_thread_.empty()) {
        // The join runs unlocked, since it would never return if anything the worker calls were
        // waiting for mutex_.
        lock.unlock();
        capture_worker_thread_.Finalize();
        lock.lock();
    }

    // The worker is what runs this converter, so it may be disposed only after the join.
    takePendingConverter(_captureConverter, _pendingCaptureConverter);
    VRL_CA_LOG_ON_ERR(LS_WARNING, "AudioConverterDispose(_captureConverter)", AudioConverterDispose(_captureConverter));
    _captureConverter = nullptr;

    PropertyAddress propertyAddress = {kPropertyStreamFormat, kScopeInput, 0};
    VRL_CA_LOG_ON_ERR(LS_WARNING,
                      "AudioObjectRemovePropertyListener( _inputDeviceID, &propertyAddress, &objectListenerProc, this)",
                      hal_->RemovePropertyListener(_inputDeviceID, propertyAddress, &objectListenerProc, this));
    propertyAddress.selector = kPropertyProcessorOverload;
    VRL_CA_LOG_ON_ERR(LS_WARNING,
                      "AudioObjectRemovePropertyListener( _inputDeviceID, &propertyAddress, &objectListenerProc, this)",
                      hal_->RemovePropertyListener(_inputDeviceID, propertyAddress, &objectListenerProc, this));

    _recIsInitialized = false;
    _recording = false;
    return 0;
}

// Mirrors StartRecording: the worker comes up first, so it can begin filling the render ring
// before the device asks for sound.
int32_t AudioDeviceMac::StartPlayout() {
    RTC_LOG(LS_INFO) << "StartPlayout";
    MutexLock lock(&mutex_);
    if (!_playIsInitialized) return -1;
    if (_playing) return 0;

    render_worker_thread_ = rtc::PlatformThread::SpawnJoinable(
        [this] {
            while (RenderWorkerThread()) {
            }
        },
        "RenderWorkerThread", rtc::ThreadPriority::kRealtime);

    // On a shared device that is already recording, the IO procedure is running, and it begins to
    // render once _playing is true.
    if (_twoDevices || !_recording) {
        VRL_CA_RETURN_ON_ERR("AudioDeviceStart(_outputDeviceID, _deviceIOProcID)",
                             hal_->DeviceStart(_outputDeviceID, _deviceIOProcID));
    }
    _playing = true;
    return 0;
}

// Follows the same order as StopRecording, but _doStop and _stopEvent serve both single-device
// playout and a shared device.
int32_t AudioDeviceMac::StopPlayout() {
    RTC_LOG(LS_INFO) << "StopPlayout";
    std::unique_lock<std::mutex> lock(mutex_.native());
    if (!_playIsInitialized) return 0;

    const int32_t renderDeviceIsAlive = AtomicGet32(&_renderDeviceIsAlive);
    if (_playing && renderDeviceIsAlive == 1) {
        // This must be false before _doStop is raised: the IO procedure reads both directions'
        // flags to decide whether a shared device has any use left.
        _playing = false;
        _doStop = true;
        lock.unlock();
        if (!_stopEvent.Wait(kStopWaitMs)) {
            std::lock_guard<std::mutex> again(mutex_.native());
            RTC_LOG(LS_WARNING) << "Timed out stopping the render IOProc."
                                << "We may have failed to detect a device removal.";
            VRL_CA_LOG_ON_ERR(LS_WARNING, "AudioDeviceStop(_outputDeviceID, _deviceIOProcID)",
                              hal_->DeviceStop(_outputDeviceID, _deviceIOProcID));
            VRL_CA_LOG_ON_ERR(LS_WARNING, "AudioDeviceDestroyIOProcID(_outputDeviceID, _deviceIOProcID)",
                              hal_->DestroyIOProcID(_outputDeviceID, _deviceIOProcID));
        }
        lock.lock();
        _doStop = false;
        RTC_LOG(LS_INFO) << "Playout stopped";
    } else if (_twoDevices) {
        VRL_CA_LOG_ON_ERR(LS_WARNING, "AudioDeviceDestroyIOProcID(_outputDeviceID, _deviceIOProcID)",
                          hal_->DestroyIOProcID(_outputDeviceID, _deviceIOProcID));
        RTC_LOG(LS_INFO) << "Playout uninitialized (output device)";
    } else if (!_recIsInitialized) {
        VRL_CA_LOG_ON_ERR(LS_WARNING, "AudioDeviceDestroyIOProcID(_outputDeviceID, _deviceIOProcID)",
                          hal_->DestroyIOProcID(_outputDeviceID, _deviceIOProcID));
        RTC_LOG(LS_INFO) << "Playout uninitialized (shared device)";
    }

    AtomicSet32(&_renderDeviceIsAlive, 0);
    if (!render_worker_thread_.empty()) {
        lock.unlock();
        render_worker_thread_.Finalize();
        lock.lock();
    }

    // The IO procedure runs this converter, and with _playing false it returns before reaching it,
    // even if a shared device goes on capturing.
    takePendingConverter(_renderConverter, _pendingRenderConverter);
    VRL_CA_LOG_ON_ERR(LS_WARNING, "AudioConverterDispose(_renderConverter)", AudioConverterDispose(_renderConverter));
    _renderConverter = nullptr;

    PropertyAddress propertyAddress = {kPropertyStreamFormat, kScopeOutput, 0};
    VRL_CA_LOG_ON_ERR(
        LS_WARNING, "AudioObjectRemovePropertyListener( _outputDeviceID, &propertyAddress, &objectListenerProc, this)",
        hal_->RemovePropertyListener(_outputDeviceID, propertyAddress, &objectListenerProc, this));
    propertyAddress.selector = kPropertyProcessorOverload;
    VRL_CA_LOG_ON_ERR(
        LS_WARNING, "AudioObjectRemovePropertyListener( _outputDeviceID, &propertyAddress, &objectListenerProc, this)",
        hal_->RemovePropertyListener(_outputDeviceID, propertyAddress, &objectListenerProc, this));
    if (_macBookPro) {
        propertyAddress.selector = kPropertyDataSource;
        // Not every output device has a data source, so the listener is removed only where the
        // property exists.
        if (hal_->HasProperty(_outputDeviceID, propertyAddress)) {
            VRL_CA_LOG_ON_ERR(
                LS_WARNING,
                "AudioObjectRemovePropertyListener( _outputDeviceID, &propertyAddress, &objectListenerProc, this)",
                hal_->RemovePropertyListener(_outputDeviceID, propertyAddress, &objectListenerProc, this));
        }
    }

    _playIsInitialized = false;
    _playing = false;
    return 0;
}

int32_t AudioDeviceMac::PlayoutDelay(uint16_t& delayMS) const {
    const int32_t renderDelayUs = AtomicGet32(&_renderDelayUs);
    // The stored delay and the fixed latency are both in microseconds and are rounded together:
    // 12000 and 3600 give 15.6 + 0.5, cut to 16 ms.
    delayMS = static_cast<uint16_t>(kMsPerUs * (static_cast<double>(renderDelayUs) + _renderLatencyUs) + 0.5);
    return 0;
}

// ---- IO procedures (the layer's IO threads) -------------------------------------

Status AudioDeviceMac::deviceIOProc(ObjectID, const TimeStamp*, const BufferList* inputData,
                                    const TimeStamp* inputTime, BufferList* outputData, const TimeStamp* outputTime,
                                    void* clientData) {
    // clientData must be the device object. The result is dropped and the layer gets 0, so a
    // failed render does not reach it as an error.
    static_cast<AudioDeviceMac*>(clientData)->implDeviceIOProc(inputData, inputTime, outputData, outputTime);
    return 0;
}

Status AudioDeviceMac::inDeviceIOProc(ObjectID, const TimeStamp*, const BufferList* inputData,
                                      const TimeStamp* inputTime, BufferList*, const TimeStamp*, void* clientData) {
    static_cast<AudioDeviceMac*>(clientData)->implInDeviceIOProc(inputData, inputTime);
    return 0;
}

Status AudioDeviceMac::outConverterProc(AudioConverter*, uint32_t* numberDataPackets, BufferList* data,
                                        void* userData) {
    // Unlike in the IO procedures, the status is passed on, because the converter returns it to
    // whoever called AudioConverterFillComplexBuffer.
    return static_cast<AudioDeviceMac*>(userData)->implOutConverterProc(numberDataPackets, data);
}

Status AudioDeviceMac::inConverterProc(AudioConverter*, uint32_t* numberDataPackets, BufferList* data,
                                       void* userData) {
    return static_cast<AudioDeviceMac*>(userData)->implInConverterProc(numberDataPackets, data);
}

// Runs once per hardware cycle: passes on shared input, answers a stop request, renders through
// the converter and stores the new delay.
Status AudioDeviceMac::implDeviceIOProc(const BufferList* inputData, const TimeStamp* inputTime,
                                        BufferList* outputData, const TimeStamp* outputTime) {
    const uint64_t outputTimeNs = hal_->HostTimeToNanos(outputTime->hostTime);
    // The time is taken on entry, before the capture and converter work, so that their running
    // time does not distort the delay.
    const uint64_t nowNs = hal_->HostTimeToNanos(hal_->CurrentHostTime());

    if (!_twoDevices && _recording) implInDeviceIOProc(inputData, inputTime);

    // The first test is made without the lock, so an ordinary cycle does not wait for mutex_. The
    // second is needed because a stop method that timed out may have stopped the device and
    // lowered the flag in the meantime.
    if (_doStop) {
        MutexLock lock(&mutex_);
        if (_doStop) {
            // On a shared device both directions must be idle. If recording stops while _playing
            // is true, the device runs on and just the event is set.
            if (_twoDevices || (!_recording && !_playing)) {
                VRL_CA_LOG_ON_ERR(LS_ERROR, "AudioDeviceStop(_outputDeviceID, _deviceIOProcID)",
                                  hal_->DeviceStop(_outputDeviceID, _deviceIOProcID));
                const Status err = hal_->DestroyIOProcID(_outputDeviceID, _deviceIOProcID);
                if (err == kNoError) {
                    RTC_LOG(LS_VERBOSE) << "Playout or shared device stopped";
                } else {
                    VRL_CA_LOG_ERR(LS_WARNING, "AudioDeviceDestroyIOProcID(_outputDeviceID, _deviceIOProcID)", err);
                }
            }
            _doStop = false;
            _stopEvent.Set();
            return 0;
        }
    }

    if (!_playing) return 0;  // also when only capturing on a shared device

    takePendingConverter(_renderConverter, _pendingRenderConverter);
    // The converter counts in frames: 4096 bytes at 8 bytes per frame make a request for 512.
    uint32_t size = outputData->buffers[0].dataByteSize / _outStreamFormat.bytesPerFrame;
    const Status err = AudioConverterFillComplexBuffer(_renderConverter, outConverterProc, this, &size, outputData);
    if (err != kNoError) {
        if (err == 1) {
            // The render semaphore could not be signalled; already logged.
            RTC_LOG(LS_ERROR) << "Error in AudioConverterFillComplexBuffer()";
        } else {
            logCAMsg(rtc::LS_ERROR, "Error in AudioConverterFillComplexBuffer()", err);
        }
        return 1;
    }

    const ring_buffer_size_t bufSizeSamples = PaUtil_GetRingBufferReadAvailable(_paRenderBuffer.get());
    // Adds the time until this block is heard to the time held in the ring after the read. A block
    // due in 8 ms with 960 stereo samples queued at 48000 Hz gives 8000 + 10000 = 18000
    // microseconds. The fixed latency is added later by the readers of the value.
    const int32_t renderDelayUs =
        static_cast<int32_t>(kUsPerNs * static_cast<double>(signedDiff(outputTimeNs, nowNs)) + 0.5) +
        static_cast<int32_t>(kUsPerSecond * bufSizeSamples / _outDesiredFormat.channelsPerFrame /
                                 _outDesiredFormat.sampleRate +
                             0.5);
    AtomicSet32(&_renderDelayUs, renderDelayUs);
    return 0;
}

// Called by the converter, inside the render call, when it needs input in the engine's format.
Status AudioDeviceMac::implOutConverterProc(uint32_t* numberDataPackets, BufferList* data) {
    // The scratch bounds what one call can hand over; the converter asks again
    // for the rest.
    const uint32_t channels = _outDesiredFormat.channelsPerFrame;
    *numberDataPackets = std::min<uint32_t>(*numberDataPackets, kRenderScratchSamples / channels);
    const auto numSamples = static_cast<ring_buffer_size_t>(*numberDataPackets * channels);

    data->numberBuffers = 1;
    // The converter reads this memory after the callback has returned, so it has to be a member
    // and not a local array.
    data->buffers[0].data = _renderConvertData;
    data->buffers[0].numberChannels = channels;
    data->buffers[0].dataByteSize = *numberDataPackets * _outDesiredFormat.bytesPerPacket;
    std::memset(_renderConvertData, 0, sizeof(_renderConvertData));

    // A shortfall stays silent: the converter always gets what it asked for.
    PaUtil_ReadRingBuffer(_paRenderBuffer.get(), _renderConvertData, numSamples);

    // The read has made room in the ring, which is what RenderWorkerThread waits for. It is
    // signalled after a shortfall too, when new data is most urgent.
    _renderSemaphore->SignalAll();
    return 0;
}

// Serves a separate input device directly and a shared one through implDeviceIOProc. It never
// waits for the worker, only for mutex_ during a stop.
Status AudioDeviceMac::implInDeviceIOProc(const BufferList* inputData, const TimeStamp* inputTime) {
    const uint64_t inputTimeNs = hal_->HostTimeToNanos(inputTime->hostTime);
    const uint64_t nowNs = hal_->HostTimeToNanos(hal_->CurrentHostTime());

    // Raised just for a separate input device; a shared one is stopped through _doStop. The
    // repeated test under the lock catches a stop that has timed out and finished by itself.
    if (_doStopRec) {
        MutexLock lock(&mutex_);
        if (_doStopRec) {
            VRL_CA_LOG_ON_ERR(LS_ERROR, "AudioDeviceStop(_inputDeviceID, _inDeviceIOProcID)",
                              hal_->DeviceStop(_inputDeviceID, _inDeviceIOProcID));
            const Status err = hal_->DestroyIOProcID(_inputDeviceID, _inDeviceIOProcID);
            if (err == kNoError) {
                RTC_LOG(LS_VERBOSE) << "Recording device stopped";
            } else {
                VRL_CA_LOG_ERR(LS_WARNING, "AudioDeviceDestroyIOProcID(_inputDeviceID, _inDeviceIOProcID)", err);
            }
            _doStopRec = false;
            _stopEventRec.Set();
            return 0;
        }
    }
    if (!_recording) return 0;

    const ring_buffer_size_t bufSizeSamples = PaUtil_GetRingBufferReadAvailable(_paCaptureBuffer.get());
    // Adds the age of this block to the audio still waiting ahead of it, so the ring is measured
    // before the write. A block 6 ms old behind 441 mono samples at 44100 Hz gives 6000 + 10000 =
    // 16000 microseconds.
    const int32_t captureDelayUs =
        static_cast<int32_t>(kUsPerNs * static_cast<double>(signedDiff(nowNs, inputTimeNs)) + 0.5) +
        static_cast<int32_t>(kUsPerSecond * bufSizeSamples / _inStreamFormat.channelsPerFrame /
                                 _inStreamFormat.sampleRate +
                             0.5);
    AtomicSet32(&_captureDelayUs, captureDelayUs);

    const Buffer& in = inputData->buffers[0];
    // The product is formed before the division, as the integer quotient of channels by bytes
    // would be 0. For stereo with 8 bytes per packet, 4096 bytes give 4096 * 2 / 8 = 1024 samples.
    const auto numSamples =
        static_cast<ring_buffer_size_t>(in.dataByteSize * _inStreamFormat.channelsPerFrame / _inStreamFormat.bytesPerPacket);
    PaUtil_WriteRingBuffer(_paCaptureBuffer.get(), in.data, numSamples);  // what does not fit is dropped

    _captureSemaphore->SignalAll();
    return 0;
}

// Runs on the capture worker, inside its converter call, and blocks until the full request is in
// the ring. A request larger than the ring could never be met, so the ring and the copy buffer
// must be sized for the converter's largest one.
Status AudioDeviceMac::implInConverterProc(uint32_t* numberDataPackets, BufferList* data) {
    const uint32_t channels = _inStreamFormat.channelsPerFrame;
    const auto numSamples = static_cast<ring_buffer_size_t>(*numberDataPackets * channels);
    while (PaUtil_GetRingBufferReadAvailable(_paCaptureBuffer.get()) < numSamples) {
        // Both conditions are needed: a time-out alone may just be a slow device, and a signal
        // means that something arrived but not that it is enough, so the loop measures again.
        if (_captureSemaphore->TimedWait(kWorkerWait) == IoSemaphore::kTimedOut &&
            AtomicGet32(&_captureDeviceIsAlive) == 0) {
            *numberDataPackets = 0;
            return kDeviceGone;
        }
    }
    // Whole frames only, copied out so the IO procedure may overwrite the ring.
    const ring_buffer_size_t frames = numSamples / static_cast<ring_buffer_size_t>(channels);
    const ring_buffer_size_t read =
        PaUtil_ReadRingBuffer(_paCaptureBuffer.get(), _captureConvertData.get(), frames * channels);
    data->numberBuffers = 1;
    data->buffers[0].data = _captureConvertData.get();
    data->buffers[0].numberChannels = channels;
    *numberDataPackets = static_cast<uint32_t>(read) / channels;
    // The byte count follows what was actually read, so the converter never takes stale samples
    // from the end of the buffer.
    data->buffers[0].dataByteSize = *numberDataPackets * _inStreamFormat.bytesPerPacket;
    return 0;
}

// ---- workers ----------------------------------------------------------------------

bool AudioDeviceMac::RenderWorkerThread() {
    const ring_buffer_size_t numSamples = ENGINE_PLAY_BUF_SIZE_IN_SAMPLES * _outDesiredFormat.channelsPerFrame;
    // The offset is room left unused on purpose, which limits the queued audio and so the delay.
    // With 8192 writable samples, an offset of 6000 and blocks of 960, two blocks go in (2192 and
    // 1232 are enough) and the third waits at 272.
    while (PaUtil_GetRingBufferWriteAvailable(_paRenderBuffer.get()) - _renderDelayOffsetSamples < numSamples) {
        if (_renderSemaphore->TimedWait(kWorkerWait) == IoSemaphore::kTimedOut &&
            AtomicGet32(&_renderDeviceIsAlive) == 0) {
            return false;  // the device is gone or playout stops
        }
    }

    int16_t playBuffer[ENGINE_PLAY_BUF_SIZE_IN_SAMPLES * N_PLAY_CHANNELS];
    if (_ptrAudioBuffer == nullptr) {
        RTC_LOG(LS_ERROR) << "render AudioBuffer is invalid";
        return false;
    }
    _ptrAudioBuffer->RequestPlayoutData(ENGINE_PLAY_BUF_SIZE_IN_SAMPLES);
    int32_t nSamples = _ptrAudioBuffer->GetPlayoutData(playBuffer);
    if (nSamples != static_cast<int32_t>(ENGINE_PLAY_BUF_SIZE_IN_SAMPLES)) {
        RTC_LOG(LS_ERROR) << "invalid number of output samples(" << nSamples << ")";
    }
    const uint32_t channels = _outDesiredFormat.channelsPerFrame;
    // The count comes from outside, so it is limited before it is used as a length. A -1 becomes 0
    // and writes nothing, while a value above the block size would read past playBuffer.
    nSamples = std::max<int32_t>(0, std::min<int32_t>(nSamples, ENGINE_PLAY_BUF_SIZE_IN_SAMPLES));

    if (_macBookProPanRight && channels == 2) {
        for (int32_t i = 0; i < nSamples; ++i) {
            // The sum needs 32 bits: 30000 + 20000 is 50000, too large for int16_t, while its
            // half, 25000, fits again. The left channel is then silenced.
            const int32_t sum = static_cast<int32_t>(playBuffer[2 * i]) + playBuffer[2 * i + 1];
            playBuffer[2 * i] = 0;
            playBuffer[2 * i + 1] = static_cast<int16_t>(sum / 2);
        }
    }
    PaUtil_WriteRingBuffer(_paRenderBuffer.get(), playBuffer, static_cast<ring_buffer_size_t>(nSamples * channels));
    return true;
}

// Converts and delivers one block per call; false ends the thread's loop. The waiting happens
// inside implInConverterProc, called from the converter.
bool AudioDeviceMac::CaptureWorkerThread() {
    int16_t recordBuffer[ENGINE_REC_BUF_SIZE_IN_SAMPLES * 2];
    const uint32_t channels = _inDesiredFormat.channelsPerFrame;
    BufferList engineBuffer{1, {{channels, ENGINE_REC_BUF_SIZE_IN_SAMPLES * _inDesiredFormat.bytesPerPacket,
                                 recordBuffer}}};

    takePendingConverter(_captureConverter, _pendingCaptureConverter);
    // Goes in as the number of frames wanted and comes back as the number produced.
    uint32_t size = ENGINE_REC_BUF_SIZE_IN_SAMPLES;
    const Status err = AudioConverterFillComplexBuffer(_captureConverter, inConverterProc, this, &size, &engineBuffer);
    if (err != kNoError) {
        // The expected end of recording arrives here as kDeviceGone, so it ends the loop quietly
        // while other errors are logged.
        if (err != kDeviceGone) logCAMsg(rtc::LS_ERROR, "Error in AudioConverterFillComplexBuffer()", err);
        return false;
    }
    if (size < ENGINE_REC_BUF_SIZE_IN_SAMPLES) return true;  // not a whole block yet

    const int32_t captureDelayUs = AtomicGet32(&_captureDelayUs);
    const int32_t renderDelayUs = AtomicGet32(&_renderDelayUs);
    // The block carries both delays, so that whoever processes it can line up the recorded sound
    // with what was played. The rounding is the same as in PlayoutDelay.
    const auto playoutDelayMs =
        static_cast<int32_t>(kMsPerUs * (static_cast<double>(renderDelayUs) + _renderLatencyUs) + 0.5);
    const auto recordDelayMs =
        static_cast<int32_t>(kMsPerUs * (static_cast<double>(captureDelayUs) + _captureLatencyUs) + 0.5);

    if (_ptrAudioBuffer == nullptr) {
        RTC_LOG(LS_ERROR) << "capture AudioBuffer is invalid";
        return false;
    }
    // DeliverRecordedData has to come last, as the samples, delays and typing state set before it
    // belong to the block it hands over.
    _ptrAudioBuffer->SetRecordedBuffer(recordBuffer, size);
    _ptrAudioBuffer->SetVQEData(playoutDelayMs, recordDelayMs);
    _ptrAudioBuffer->SetTypingStatus(KeyPressed());
    _ptrAudioBuffer->DeliverRecordedData();
    return true;
}

// Compares the keyboard with its state at the previous call, which is once per delivered block. A
// key held for three blocks gives true, false, false.
bool AudioDeviceMac::KeyPressed() {
    bool keyDown = false;
    // The scan does not stop at the first hit, since a key left out would keep an old state and be
    // reported wrongly next time. prev_key_state_ needs kMaxKeyCode + 1 entries.
    for (uint32_t keyIndex = 0; keyIndex <= kMaxKeyCode; ++keyIndex) {
        const bool keyState = hal_->KeyState(keyIndex);
        // A key counts once, when it goes down.
        keyDown |= (keyState && !prev_key_state_[keyIndex]);
        prev_key_state_[keyIndex] = keyState;
    }
    return keyDown;
}

VRL_ADM_NAMESPACE_END
}  // namespace webrtc

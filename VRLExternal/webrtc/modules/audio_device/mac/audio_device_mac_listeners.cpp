// Property listeners of the platform device: device removal, stream-format
// and data-source changes, on the hardware layer's notification thread.

#include "VRLExternal/webrtc/modules/audio_device/mac/audio_device_mac.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "VRLExternal/webrtc/modules/audio_device/mac/audio_device_mac_util.h"
#include "VRLExternal/webrtc/modules/audio_device/mac/ca_call.h"

namespace webrtc {
// Reacts when the hardware layer reports changed properties. The entry point turns the client
// pointer back into the object, and the member behind it walks the reported addresses and picks a
// handler by selector. The handlers for devices, formats and data sources read the current value
// again through hal_, then update state held by the object: the alive flags and mixer sides, the
// stream formats and converters, or the panning flag. Handler results go no further than the
// dispatch loop, so the notifying layer gets 0 whatever they return.
VRL_ADM_NAMESPACE_BEGIN

using namespace vrl::hal;  // NOLINT: the hardware layer's names read like the platform's
using namespace audio_device_mac;  // NOLINT: the file's own helpers

// Has no object of its own, so the device travels as clientData. That pointer must be the
// AudioDeviceMac itself and must stay alive while the listener is registered, since it is used at
// once.
Status AudioDeviceMac::objectListenerProc(ObjectID objectId, uint32_t numberAddresses,
                                          const PropertyAddress addresses[], void* clientData) {
    auto* self = static_cast<AudioDeviceMac*>(clientData);
    self->implObjectListenerProc(objectId, numberAddresses, addresses);
    return 0;
}

Status AudioDeviceMac::implObjectListenerProc(ObjectID objectId, uint32_t numberAddresses,
                                              const PropertyAddress addresses[]) {
    RTC_LOG(LS_VERBOSE) << "AudioDeviceMac::implObjectListenerProc()";
    // One notification can carry several addresses, so each is matched separately; a selector
    // without a branch is passed over.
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
    // A side that is not open has no device to lose, so it is not asked.
    if (MicrophoneIsInitialized()) {
        const PropertyAddress propertyAddress = {kPropertyDeviceIsAlive, kScopeInput, 0};
        // Starts at 1 so that only an answer from the device can read as dead, not an untouched
        // variable.
        uint32_t deviceIsAlive = 1;
        const Status err = getValue(*hal_, _inputDeviceID, propertyAddress, &deviceIsAlive);
        // A removed device may no longer exist as an object, so a query failing with
        // kBadDeviceError counts as removal just like an answer of 0.
        if (err == kBadDeviceError || deviceIsAlive == 0) {
            RTC_LOG(LS_WARNING) << "Capture device is not alive (probably removed)";
            AtomicSet32(&_captureDeviceIsAlive, 0);
            // Closing clears the mixer manager's device ID, so the next device notification finds
            // this side uninitialized and skips it.
            _mixerManager.CloseMicrophone();
        } else if (err != kNoError) {
            logCAMsg(rtc::LS_ERROR, "Error in AudioDeviceGetProperty()", err);
            return -1;
        }
    }
    // Asked separately in output scope because the two sides can be different devices. Another
    // kind of error on the capture query has already returned before this point.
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
    // The converters below are set up for PCM on the device side, so another format ends here. All
    // checks come before the first assignment, which leaves the stored formats as they were after
    // a refusal.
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
    // Applies only once an audio buffer is attached. With 2 stored input channels, a device now
    // reporting 1 is refused, while a new sample rate at 2 channels goes on to a new converter.
    if (_ptrAudioBuffer != nullptr && streamFormat.channelsPerFrame != ownChannels) {
        RTC_LOG(LS_ERROR) << "Changing channels not supported (mChannelsPerFrame = " << streamFormat.channelsPerFrame
                          << ")";
        return -1;
    }
    logFormat("Stream format:", streamFormat);

    if (propertyAddress.scope == kScopeInput) {
        // Dividing the rate by 100 gives 10 ms blocks: 2 channels at 48000 Hz make 960 samples per
        // block, times N_BLOCKS_IO.
        const auto io_block_size_samples =
            static_cast<uint64_t>(streamFormat.channelsPerFrame * streamFormat.sampleRate / 100 * N_BLOCKS_IO);
        // The ring buffer keeps its size here, so a format needing more room than it has must be
        // turned away.
        if (io_block_size_samples > _captureBufSizeSamples) {
            RTC_LOG(LS_ERROR) << "Input IO block size (" << io_block_size_samples << ") is larger than ring buffer ("
                              << _captureBufSizeSamples << ")";
            return -1;
        }
        _inStreamFormat = streamFormat;
        // Stereo needs both a device with at least two channels and a request for two. Otherwise
        // _recChannels drops to 1 as well, so that it agrees with the desired format.
        if (_inStreamFormat.channelsPerFrame >= 2 && _recChannels == 2) {
            _inDesiredFormat.channelsPerFrame = 2;
        } else {
            _inDesiredFormat.channelsPerFrame = 1;
            _recChannels = 1;
            RTC_LOG(LS_VERBOSE) << "Stereo recording unavailable on this device";
        }
        // The channel count just chosen is read before the assignment replaces the struct;
        // engineFormat then derives the byte sizes from it.
        _inDesiredFormat = engineFormat(N_REC_SAMPLES_PER_SEC, _inDesiredFormat.channelsPerFrame);
        // Created into a local, so a failed creation leaves the converter in use untouched.
        AudioConverter* converter = nullptr;
        VRL_CA_RETURN_ON_ERR("AudioConverterNew(&streamFormat, &_inDesiredFormat, &_captureConverter)",
                             AudioConverterNew(&streamFormat, &_inDesiredFormat, &converter));
        // Gets the current and the pending slot together with _recording, because a running
        // capture side may still be using the old converter.
        replaceConverter(_captureConverter, _pendingCaptureConverter, converter, _recording);
    } else {
        _outStreamFormat = streamFormat;
        // Only ever lowers the count: a device with two or more channels leaves _playChannels as
        // it was set.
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
    // Cleared before the read, so a failed read leaves panning off instead of keeping the answer
    // for the previous source.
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

// An overload changes no device state.
int32_t AudioDeviceMac::HandleProcessorOverload(PropertyAddress) { return 0; }

VRL_ADM_NAMESPACE_END
}  // namespace webrtc

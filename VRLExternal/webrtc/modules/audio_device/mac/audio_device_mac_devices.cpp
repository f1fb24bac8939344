// Device lists of the platform device: the system default first, names,
// selection by list index and resolution of an index to a device.

#include "VRLExternal/webrtc/modules/audio_device/mac/audio_device_mac.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "VRLExternal/webrtc/modules/audio_device/mac/audio_device_mac_util.h"
#include "VRLExternal/webrtc/modules/audio_device/mac/ca_call.h"

namespace webrtc {
// Answers device questions by asking the hardware layer afresh through GetNumberDevices, which the
// counting, selecting, naming and resolving methods share. A selection stores just an index and a
// flag, so an index means whatever the list holds when InitDevice later turns it into an object
// id. Index 0 is special: naming and resolving both ask for the current default first and fall
// back to the first list entry if there is none. A direction that is already initialized refuses a
// new selection.
VRL_ADM_NAMESPACE_BEGIN

using namespace vrl::hal;  // NOLINT: the hardware layer's names read like the platform's
using namespace audio_device_mac;  // NOLINT: the file's own helpers

// The ids are thrown away and the count kept. A failed query stays -1 through the narrowing, and
// PlayoutDeviceName relies on that: an index of 0 or more is never below -1, so it is refused.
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
    // The comparison is signed, since the uint16_t is promoted to int. An empty list gives 0 > -1
    // and a failed query 0 > -2, so both refuse even index 0.
    if (index > (nDevices - 1)) {
        RTC_LOG(LS_ERROR) << "device index is out of range [0," << (nDevices - 1) << "]";
        return -1;
    }
    _outputDeviceIndex = index;
    _outputDeviceIsSpecified = true;
    return 0;
}

// No selection changes here, so a caller that gets -1 keeps its earlier index and has to select by
// index instead.
int32_t AudioDeviceMac::SetPlayoutDevice(AudioDeviceModule::WindowsDeviceType) {
    RTC_LOG(LS_ERROR) << "WindowsDeviceType not supported";
    return -1;
}

int32_t AudioDeviceMac::SetRecordingDevice(uint16_t index) {
    // StopRecording clears this flag, so a switch of device means stop, select, then initialize
    // again.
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

// Both buffers must hold kNameSize bytes, as that many are cleared. guid may be null; when given
// it comes back as an empty string, because nothing else is written to it.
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
    // Clearing comes before the lookup, so a lookup that fails early leaves an empty string and
    // not the caller's old bytes.
    std::memset(name, 0, kNameSize);
    if (guid != nullptr) std::memset(guid, 0, kNameSize);
    return GetDeviceName(kScopeInput, index, name);
}

// Puts the default device in slot 0 and then every device with channels in this scope, the default
// included a second time. With devices 40, 41 and 42, of which 40 and 41 have outputs and 41 is
// the default, the output list is 41, 40, 41 and the result is 3. Returns 0 when the system has no
// devices.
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
    // Without a known default no slot is reserved, so index 0 is then simply the first device that
    // has channels in this scope.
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

    // The address now asks for the streams of one direction, so a microphone queried for output
    // reports 0 channels and is left out.
    propertyAddress = {kPropertyStreamConfiguration, scope, kElementMaster};
    // The layer can return fewer ids than the first size promised if a device left between the two
    // calls. The second bound keeps the loop off the unfilled tail of the vector.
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
        // A device can also vanish between its size query and this read, so it is skipped here too
        // and does not fail the whole list.
        if (err == kBadDeviceError) continue;
        if (err != kNoError) {
            VRL_CA_LOG_ERR(LS_ERROR,
                           "AudioObjectGetPropertyData( deviceIds[i], &propertyAddress, 0, NULL, &size, bufferList)",
                           err);
            return -1;
        }
        if (channels > 0) {
            // The default's extra entry uses up a slot as well: with a length of 64 and a known
            // default, 63 scoped devices fit. One more fails the call instead of returning a cut
            // list.
            if (numberScopedDevices >= deviceListLength) {
                RTC_LOG(LS_ERROR) << "Device list is not long enough";
                return -1;
            }
            scopedDeviceIds[numberScopedDevices++] = deviceIds[i];
        }
    }
    return static_cast<int32_t>(numberScopedDevices);
}

// Index 0 yields the default's name wrapped as "default (...)"; other indexes yield the plain name
// of the list entry.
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
        // An unknown default does not end the lookup: control falls through and names deviceIds[0]
        // without the wrapping.
        if (usedID == kUnknownObject) {
            RTC_LOG(LS_WARNING) << "GetDeviceName(): Default device unknown";
        } else {
            // One byte is held back so that the last zero of devName survives and ends the string.
            uint32_t len = sizeof(devName) - 1;
            VRL_CA_RETURN_ON_ERR("AudioObjectGetPropertyData(usedID, &propertyAddress, 0, NULL, &len, devName)",
                                 hal_->GetPropertyData(usedID, propertyAddress, &len, devName));
            // A long name is cut to the caller's 128 bytes.
            std::string text = std::string("default (") + devName + ")";
            // snprintf ends the text itself. The wrapping takes 10 characters, so with 128 bytes a
            // device name of up to 117 characters fits whole.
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

// Resolves a list index to an object id and logs the device's name and maker. Both texts must be
// readable: an error there leaves the method early although deviceId is already set, so callers
// must go by the result and not by deviceId.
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
        // deviceIds[0] is valid here because an empty list has already returned.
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
    // The size is both capacity and result, so it has to be reset; otherwise the length of the
    // name just read would limit the manufacturer text.
    size = sizeof(devManf) - 1;
    VRL_CA_RETURN_ON_ERR("AudioObjectGetPropertyData(deviceId, &propertyAddress, 0, NULL, &size, devManf)",
                         hal_->GetPropertyData(deviceId, propertyAddress, &size, devManf));
    RTC_LOG(LS_INFO) << (isInput ? "Input device: " : "Output device: ") << devManf << " " << devName;
    return 0;
}

VRL_ADM_NAMESPACE_END
}  // namespace webrtc

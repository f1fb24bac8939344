/*
 * Reads and writes volume and mute on one output and one input device through the hardware layer.
 * Each side is a device ID plus a channel count: opening stores both, closing sets both to 0, and
 * an ID of 0 means not open, which makes the volume, mute and stereo calls return -1. The members
 * are thin wrappers that pick a side and call shared helpers, which try the master element first
 * and fall back to the single channels. Opening, closing and setting hold lock_; the getters and
 * availability checks do not take it.
 */
#include "VRLExternal/webrtc/modules/audio_device/mac/audio_mixer_manager_mac.h"

#include <unistd.h>

#include "VRLExternal/webrtc/modules/audio_device/mac/ca_call.h"

namespace webrtc {
VRL_ADM_NAMESPACE_BEGIN

using vrl::hal::AudioHal;
using vrl::hal::ObjectID;
using vrl::hal::PropertyAddress;
using vrl::hal::Status;
using vrl::hal::kNoError;

namespace {

// Callers count volume from 0 to 255 and the device from 0.0 to 1.0. Writing divides by this and
// reading multiplies, so 51 goes out as 0.2.
constexpr float kVolumeScale = 255.0f;
// Value of the hog-mode property while no process has exclusive use of the device.
constexpr pid_t kNoHogger = -1;

// The fixed texts of one side.
struct Side {
    // The only field that steers a device call; the others are texts for the log.
    uint32_t scope;
    const char* direction;  // "output" / "input"
    const char* getHog;
    const char* getFormat;
    const char* getVolume;
    const char* setVolume;
    const char* getMute;
    const char* setMute;
    const char* noVolumeChannel;   // set volume with no channel
    const char* noMuteChannel;     // set mute with no channel
    const char* noVolumeRead;      // get volume with no channel
    const char* volumeNotSettable;
    const char* muteNotSettable;
};

// Filled by position, so the order must match the fields of Side. Two swapped strings would still
// compile and only show up as wrong log lines.
const Side kOutput = {
    vrl::hal::kScopeOutput,
    "output",
    "AudioObjectGetPropertyData( _outputDeviceID, &propertyAddress, 0, NULL, &size, &hogPid)",
    "AudioObjectGetPropertyData( _outputDeviceID, &propertyAddress, 0, NULL, &size, &streamFormat)",
    "AudioObjectGetPropertyData( _outputDeviceID, &propertyAddress, 0, NULL, &size, &vol)",
    "AudioObjectSetPropertyData( _outputDeviceID, &propertyAddress, 0, NULL, size, &vol)",
    "AudioObjectGetPropertyData( _outputDeviceID, &propertyAddress, 0, NULL, &size, &muted)",
    "AudioObjectSetPropertyData( _outputDeviceID, &propertyAddress, 0, NULL, size, &mute)",
    "Unable to set a volume on any output channel",
    "Unable to set mute on any output channel",
    "Unable to get a volume on any channel",
    "Volume cannot be set for output channel ",
    "Mute cannot be set for output channel ",
};

const Side kInput = {
    vrl::hal::kScopeInput,
    "input",
    "AudioObjectGetPropertyData( _inputDeviceID, &propertyAddress, 0, NULL, &size, &hogPid)",
    "AudioObjectGetPropertyData( _inputDeviceID, &propertyAddress, 0, NULL, &size, &streamFormat)",
    "AudioObjectGetPropertyData( _inputDeviceID, &propertyAddress, 0, NULL, &size, &vol)",
    "AudioObjectSetPropertyData( _inputDeviceID, &propertyAddress, 0, NULL, size, &vol)",
    "AudioObjectGetPropertyData( _inputDeviceID, &propertyAddress, 0, NULL, &size, &muted)",
    "AudioObjectSetPropertyData( _inputDeviceID, &propertyAddress, 0, NULL, size, &mute)",
    "Unable to set a level on any input channel",
    "Unable to set mute on any input channel",
    "Unable to get a level on any channel",
    "Volume cannot be set for input channel ",
    "Mute cannot be set for input channel ",
};

// The byte size comes from T, so T must be the property's exact type: float for volume, uint32_t
// for mute, pid_t for hog mode.
template <class T>
Status getValue(AudioHal& hal, ObjectID id, const PropertyAddress& a, T* value) {
    uint32_t size = sizeof(T);
    return hal.GetPropertyData(id, a, &size, value);
}

// Takes its size from the argument's type too, so a caller has to convert to the property's type
// before the call.
template <class T>
Status setValue(AudioHal& hal, ObjectID id, const PropertyAddress& a, const T& value) {
    return hal.SetPropertyData(id, a, sizeof(T), &value);
}

// A failed query and a read-only property both give false. A caller that needs to tell them apart
// passes err, as availableSide does for its log line.
bool settable(AudioHal& hal, ObjectID id, const PropertyAddress& a, Status* err = nullptr) {
    bool isSettable = false;
    const Status e = hal.IsPropertySettable(id, a, &isSettable);
    if (err != nullptr) *err = e;
    return e == kNoError && isSettable;
}

bool noDevice(ObjectID id) {
    if (id != 0) return false;
    RTC_LOG(LS_WARNING) << "device ID has not been set";
    return true;
}

// Refuses a device that another process holds exclusively, then records how many channels the
// per-channel loops of the other helpers will visit. The callers hold lock_ around it.
int32_t openSide(AudioHal& hal, const Side& side, ObjectID id, bool askFirst, std::atomic<uint16_t>& channels) {
    PropertyAddress propertyAddress = {vrl::hal::kPropertyHogMode, side.scope, 0};
    // With askFirst false the test short-circuits and hog mode is read unconditionally, so a
    // device lacking the property fails in the read.
    if (!askFirst || hal.HasProperty(id, propertyAddress)) {
        pid_t hogPid = 0;
        VRL_CA_RETURN_ON_ERR(side.getHog, getValue(hal, id, propertyAddress, &hogPid));
        // Three outcomes: -1 means nobody holds the device, our own pid is fine as well, and any
        // other pid ends the open.
        if (hogPid == kNoHogger) {
            RTC_LOG(LS_VERBOSE) << "No process has hogged the " << side.direction << " device";
        } else if (hogPid == getpid()) {
            RTC_LOG(LS_VERBOSE) << "Our process has hogged the " << side.direction << " device";
        } else {
            RTC_LOG(LS_WARNING) << "Another process (pid = " << static_cast<int>(hogPid) << ") has hogged the "
                                << side.direction << " device";
            return -1;
        }
    }
    // Only the selector changes; scope and element 0 carry over from the hog-mode address.
    propertyAddress.selector = vrl::hal::kPropertyStreamFormat;
    vrl::hal::StreamFormat streamFormat{};
    VRL_CA_RETURN_ON_ERR(side.getFormat, getValue(hal, id, propertyAddress, &streamFormat));
    channels = static_cast<uint16_t>(streamFormat.channelsPerFrame);
    return 0;
}

// Writes `value` on the master element when settable, else on every settable
// channel. 0 with at least one channel; -1 on a write error or no channel.
template <class T>
int32_t writeSide(AudioHal& hal, const Side& side, ObjectID id, uint32_t selector, uint16_t channels, const T& value,
                  const char* writeText, const char* noChannelText) {
    // Element 0 addresses the master control and elements 1 to channels address the single
    // channels.
    PropertyAddress propertyAddress = {selector, side.scope, 0};
    if (settable(hal, id, propertyAddress)) {
        VRL_CA_RETURN_ON_ERR(writeText, setValue(hal, id, propertyAddress, value));
        return 0;
    }
    // Reached when the master cannot be set. On a stereo device this tries elements 1 and 2, and a
    // channel that cannot be set is skipped, not treated as an error.
    for (uint32_t i = 1; i <= channels; ++i) {
        propertyAddress.element = i;
        if (!settable(hal, id, propertyAddress)) continue;
        // The first failed write ends the loop; channels written before it keep the new value.
        VRL_CA_RETURN_ON_ERR(writeText, setValue(hal, id, propertyAddress, value));
    }
    if (channels == 0) {
        RTC_LOG(LS_WARNING) << noChannelText;
        return -1;
    }
    return 0;
}

// Stricter than writeSide: without a settable master, a single fixed channel is enough for a no.
// If channel 1 can be set and channel 2 cannot, the result is -1 with available false.
int32_t availableSide(AudioHal& hal, ObjectID id, uint32_t scope, uint32_t selector, uint16_t channels,
                      const char* notSettableText, bool& available) {
    PropertyAddress propertyAddress = {selector, scope, 0};
    if (settable(hal, id, propertyAddress)) {
        available = true;
        return 0;
    }
    for (uint32_t i = 1; i <= channels; ++i) {
        propertyAddress.element = i;
        // Filled by the query so that the log can tell a read-only channel (err=0) from a failed
        // query.
        Status err = kNoError;
        if (!settable(hal, id, propertyAddress, &err)) {
            RTC_LOG(LS_WARNING) << notSettableText << i << ", err=" << err;
            available = false;
            return -1;
        }
    }
    available = true;
    return 0;
}

// Volume 0..255: master scalar, or the mean of the channels that have one.
// `shown` is what the verbose line prints (the scalar, or the channel sum).
int32_t readVolume(AudioHal& hal, const Side& side, ObjectID id, uint16_t channels, uint32_t& volume, float& shown) {
    PropertyAddress propertyAddress = {vrl::hal::kPropertyVolumeScalar, side.scope, 0};
    float vol = 0;
    // Not every device has a master volume, so its presence is checked before reading; a read
    // error after that is a real failure and does not fall through to the channels.
    if (hal.HasProperty(id, propertyAddress)) {
        VRL_CA_RETURN_ON_ERR(side.getVolume, getValue(hal, id, propertyAddress, &vol));
        // Adding 0.5 before the cast rounds to the nearest step: a scalar of 0.5 gives 127.5 +
        // 0.5, so 128.
        volume = static_cast<uint32_t>(vol * kVolumeScale + 0.5f);
        shown = vol;
        return 0;
    }
    float sum = 0;
    uint32_t counted = 0;
    for (uint32_t i = 1; i <= channels; ++i) {
        propertyAddress.element = i;
        // A channel without the control is left out of both the sum and the count, so it does not
        // pull the mean down.
        if (!hal.HasProperty(id, propertyAddress)) continue;
        VRL_CA_RETURN_ON_ERR(side.getVolume, getValue(hal, id, propertyAddress, &vol));
        sum += vol;
        ++counted;
    }
    // Also keeps the division below from running with a count of 0.
    if (counted == 0) {
        RTC_LOG(LS_WARNING) << side.noVolumeRead;
        return -1;
    }
    // Channels at 0.25 and 0.5 sum to 0.75; 255 * 0.75 / 2 + 0.5 is 96.125, which becomes 96.
    volume = static_cast<uint32_t>(kVolumeScale * sum / static_cast<float>(counted) + 0.5f);
    shown = sum;
    return 0;
}

int32_t readMute(AudioHal& hal, const Side& side, ObjectID id, uint16_t channels, bool& enabled) {
    PropertyAddress propertyAddress = {vrl::hal::kPropertyMute, side.scope, 0};
    // The property is a 32-bit number in which any nonzero value means muted.
    uint32_t muted = 0;
    if (hal.HasProperty(id, propertyAddress)) {
        VRL_CA_RETURN_ON_ERR(side.getMute, getValue(hal, id, propertyAddress, &muted));
        enabled = muted != 0;
        return 0;
    }
    uint32_t counted = 0;
    uint32_t mutedChannels = 0;
    for (uint32_t i = 1; i <= channels; ++i) {
        propertyAddress.element = i;
        if (!hal.HasProperty(id, propertyAddress)) continue;
        VRL_CA_RETURN_ON_ERR(side.getMute, getValue(hal, id, propertyAddress, &muted));
        ++counted;
        if (muted != 0) ++mutedChannels;
    }
    // Without this exit the comparison below would be 0 == 0 and report a device with no mute
    // control as muted.
    if (counted == 0) {
        RTC_LOG(LS_WARNING) << "Unable to get mute for any channel";
        return -1;
    }
    // The side counts as muted only when every channel that has a mute is muted: 2 of 2 gives
    // true, 1 of 2 gives false.
    enabled = mutedChannels == counted;
    return 0;
}

}  // namespace

// Shares ownership of the hardware layer, which therefore lives at least as long as this object.
AudioMixerManagerMac::AudioMixerManagerMac(std::shared_ptr<AudioHal> hal) : hal_(std::move(hal)) {}

AudioMixerManagerMac::~AudioMixerManagerMac() { Close(); }

// Forgets both devices under one lock. No hardware call is made, so volume and mute stay as they
// were last set on the devices.
int32_t AudioMixerManagerMac::Close() {
    MutexLock lock(&lock_);
    outputDeviceID_ = 0;
    inputDeviceID_ = 0;
    noOutputChannels_ = 0;
    noInputChannels_ = 0;
    return 0;
}

// Leaves the microphone side alone, so a speaker opened just to answer a question can be closed
// without disturbing capture.
int32_t AudioMixerManagerMac::CloseSpeaker() {
    MutexLock lock(&lock_);
    outputDeviceID_ = 0;
    noOutputChannels_ = 0;
    return 0;
}

int32_t AudioMixerManagerMac::CloseMicrophone() {
    MutexLock lock(&lock_);
    inputDeviceID_ = 0;
    noInputChannels_ = 0;
    return 0;
}

int32_t AudioMixerManagerMac::OpenSpeaker(ObjectID deviceID) {
    RTC_LOG(LS_VERBOSE) << "AudioMixerManagerMac::OpenSpeaker(id=" << deviceID << ")";
    MutexLock lock(&lock_);
    outputDeviceID_ = deviceID;  // kept even when a later step fails
    // The speaker side asks whether the device knows hog mode at all.
    return openSide(*hal_, kOutput, deviceID, true, noOutputChannels_);
}

int32_t AudioMixerManagerMac::OpenMicrophone(ObjectID deviceID) {
    RTC_LOG(LS_VERBOSE) << "AudioMixerManagerMac::OpenMicrophone(id=" << deviceID << ")";
    MutexLock lock(&lock_);
    inputDeviceID_ = deviceID;
    // The microphone side reads hog mode without asking: a device without it fails.
    return openSide(*hal_, kInput, deviceID, false, noInputChannels_);
}

// The open state is derived from the ID and not kept as a separate flag, so storing or clearing
// the ID is all that opening and closing need to do for it.
bool AudioMixerManagerMac::SpeakerIsInitialized() const { return outputDeviceID_ != 0; }

bool AudioMixerManagerMac::MicrophoneIsInitialized() const { return inputDeviceID_ != 0; }

// lock_ is held from the device check through the write, so a concurrent CloseSpeaker() cannot
// clear the ID in between.
int32_t AudioMixerManagerMac::SetSpeakerVolume(uint32_t volume) {
    RTC_LOG(LS_VERBOSE) << "AudioMixerManagerMac::SetSpeakerVolume(volume=" << volume << ")";
    MutexLock lock(&lock_);
    if (noDevice(outputDeviceID_)) return -1;
    // Converted to float before dividing; integer division would turn every volume below the
    // maximum into 0.
    const float vol = static_cast<float>(volume) / kVolumeScale;
    return writeSide(*hal_, kOutput, outputDeviceID_, vrl::hal::kPropertyVolumeScalar, noOutputChannels_, vol,
                     kOutput.setVolume, kOutput.noVolumeChannel);
}

// On failure volume is left as the caller had it, because readVolume assigns it only after its
// reads have succeeded.
int32_t AudioMixerManagerMac::SpeakerVolume(uint32_t& volume) const {
    if (noDevice(outputDeviceID_)) return -1;
    float shown = 0;
    if (readVolume(*hal_, kOutput, outputDeviceID_, noOutputChannels_, volume, shown) != 0) return -1;
    // Prints the device's scalar, or the sum over the channels, so it does not match the 0 to 255
    // value handed back.
    RTC_LOG(LS_VERBOSE) << "AudioMixerManagerMac::SpeakerVolume() => vol=" << shown;
    return 0;
}

// The limit is the same for all devices, but it is given only while a speaker is open.
int32_t AudioMixerManagerMac::MaxSpeakerVolume(uint32_t& maxVolume) const {
    if (noDevice(outputDeviceID_)) return -1;
    maxVolume = kMaxVolume;
    return 0;
}

int32_t AudioMixerManagerMac::MinSpeakerVolume(uint32_t& minVolume) const {
    if (noDevice(outputDeviceID_)) return -1;
    minVolume = kMinVolume;
    return 0;
}

// Asks whether the volume can be set, not whether it can be read; a device with a readable but
// fixed volume answers no.
int32_t AudioMixerManagerMac::SpeakerVolumeIsAvailable(bool& available) {
    if (noDevice(outputDeviceID_)) return -1;
    return availableSide(*hal_, outputDeviceID_, vrl::hal::kScopeOutput, vrl::hal::kPropertyVolumeScalar,
                         noOutputChannels_, kOutput.volumeNotSettable, available);
}

int32_t AudioMixerManagerMac::SpeakerMuteIsAvailable(bool& available) {
    if (noDevice(outputDeviceID_)) return -1;
    return availableSide(*hal_, outputDeviceID_, vrl::hal::kScopeOutput, vrl::hal::kPropertyMute, noOutputChannels_,
                         kOutput.muteNotSettable, available);
}

int32_t AudioMixerManagerMac::SetSpeakerMute(bool enable) {
    RTC_LOG(LS_VERBOSE) << "AudioMixerManagerMac::SetSpeakerMute(enable=" << enable << ")";
    MutexLock lock(&lock_);
    if (noDevice(outputDeviceID_)) return -1;
    // Widened from bool because setValue sends as many bytes as its argument has, and the mute
    // property is 32 bits wide.
    const uint32_t mute = enable ? 1 : 0;
    return writeSide(*hal_, kOutput, outputDeviceID_, vrl::hal::kPropertyMute, noOutputChannels_, mute,
                     kOutput.setMute, kOutput.noMuteChannel);
}

int32_t AudioMixerManagerMac::SpeakerMute(bool& enabled) const {
    if (noDevice(outputDeviceID_)) return -1;
    // enabled is assigned only on success, so the log line below never prints a stale value.
    if (readMute(*hal_, kOutput, outputDeviceID_, noOutputChannels_, enabled) != 0) return -1;
    RTC_LOG(LS_VERBOSE) << "AudioMixerManagerMac::SpeakerMute() => enabled=" << enabled;
    return 0;
}

// Compares the count recorded by OpenSpeaker with exactly 2 and makes no hardware call. A device
// with 4 output channels answers false.
int32_t AudioMixerManagerMac::StereoPlayoutIsAvailable(bool& available) {
    if (noDevice(outputDeviceID_)) return -1;
    available = noOutputChannels_ == 2;
    return 0;
}

// The same exact comparison on the input side: one channel or four both answer false.
int32_t AudioMixerManagerMac::StereoRecordingIsAvailable(bool& available) {
    if (noDevice(inputDeviceID_)) return -1;
    available = noInputChannels_ == 2;
    return 0;
}

// Runs the shared check in input scope; as with the speaker, -1 can mean either no open device or
// a channel whose mute is fixed.
int32_t AudioMixerManagerMac::MicrophoneMuteIsAvailable(bool& available) {
    if (noDevice(inputDeviceID_)) return -1;
    return availableSide(*hal_, inputDeviceID_, vrl::hal::kScopeInput, vrl::hal::kPropertyMute, noInputChannels_,
                         kInput.muteNotSettable, available);
}

// Mirrors SetSpeakerMute, including the lock held over check and write and the widening to 32
// bits.
int32_t AudioMixerManagerMac::SetMicrophoneMute(bool enable) {
    RTC_LOG(LS_VERBOSE) << "AudioMixerManagerMac::SetMicrophoneMute(enable=" << enable << ")";
    MutexLock lock(&lock_);
    if (noDevice(inputDeviceID_)) return -1;
    const uint32_t mute = enable ? 1 : 0;
    return writeSide(*hal_, kInput, inputDeviceID_, vrl::hal::kPropertyMute, noInputChannels_, mute, kInput.setMute,
                     kInput.noMuteChannel);
}

// Follows the all-channels rule of readMute, so a microphone with one of two channels muted is
// reported as not muted.
int32_t AudioMixerManagerMac::MicrophoneMute(bool& enabled) const {
    if (noDevice(inputDeviceID_)) return -1;
    if (readMute(*hal_, kInput, inputDeviceID_, noInputChannels_, enabled) != 0) return -1;
    RTC_LOG(LS_VERBOSE) << "AudioMixerManagerMac::MicrophoneMute() => enabled=" << enabled;
    return 0;
}

int32_t AudioMixerManagerMac::MicrophoneVolumeIsAvailable(bool& available) {
    if (noDevice(inputDeviceID_)) return -1;
    return availableSide(*hal_, inputDeviceID_, vrl::hal::kScopeInput, vrl::hal::kPropertyVolumeScalar,
                         noInputChannels_, kInput.volumeNotSettable, available);
}

// Scales as the speaker side does: 255 is written as 1.0 and 0 as 0.0.
int32_t AudioMixerManagerMac::SetMicrophoneVolume(uint32_t volume) {
    RTC_LOG(LS_VERBOSE) << "AudioMixerManagerMac::SetMicrophoneVolume(volume=" << volume << ")";
    MutexLock lock(&lock_);
    if (noDevice(inputDeviceID_)) return -1;
    const float vol = static_cast<float>(volume) / kVolumeScale;
    return writeSide(*hal_, kInput, inputDeviceID_, vrl::hal::kPropertyVolumeScalar, noInputChannels_, vol,
                     kInput.setVolume, kInput.noVolumeChannel);
}

int32_t AudioMixerManagerMac::MicrophoneVolume(uint32_t& volume) const {
    if (noDevice(inputDeviceID_)) return -1;
    float shown = 0;
    if (readVolume(*hal_, kInput, inputDeviceID_, noInputChannels_, volume, shown) != 0) return -1;
    // Prints the scaled 0 to 255 value, unlike the speaker's line; shown is needed here only to
    // satisfy readVolume.
    RTC_LOG(LS_VERBOSE) << "AudioMixerManagerMac::MicrophoneVolume() => vol=" << volume;
    return 0;
}

// Needs an open microphone, though the value does not depend on the device.
int32_t AudioMixerManagerMac::MaxMicrophoneVolume(uint32_t& maxVolume) const {
    if (noDevice(inputDeviceID_)) return -1;
    maxVolume = kMaxVolume;
    return 0;
}

int32_t AudioMixerManagerMac::MinMicrophoneVolume(uint32_t& minVolume) const {
    if (noDevice(inputDeviceID_)) return -1;
    minVolume = kMinVolume;
    return 0;
}

VRL_ADM_NAMESPACE_END
}  // namespace webrtc

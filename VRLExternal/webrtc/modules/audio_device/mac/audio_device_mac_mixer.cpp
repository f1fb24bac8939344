// Speaker and microphone sides of the platform device: resolving and
// opening them through the mixer manager, and the volume, mute and stereo
// questions, which open a closed side for the question only.

#include "VRLExternal/webrtc/modules/audio_device/mac/audio_device_mac.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "VRLExternal/webrtc/modules/audio_device/mac/audio_device_mac_util.h"
#include "VRLExternal/webrtc/modules/audio_device/mac/ca_call.h"

namespace webrtc {
// Opens the speaker and microphone sides and answers the volume, mute and stereo calls on them.
// Opening resolves the chosen index through InitDevice and hands the device ID to _mixerManager,
// which then carries out the volume and mute work. The public openers take mutex_ and call a
// Locked twin; code that already holds mutex_ must call the twin directly, because the mutex
// cannot be taken twice by one thread. Stereo settings are different: they are channel counts
// stored in this object, and setting them does not touch the device.
VRL_ADM_NAMESPACE_BEGIN

using namespace vrl::hal;  // NOLINT: the hardware layer's names read like the platform's
using namespace audio_device_mac;  // NOLINT: the file's own helpers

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

int32_t AudioDeviceMac::SpeakerIsAvailable(bool& available) {
    MutexLock lock(&mutex_);
    return SpeakerIsAvailableLocked(available);
}

// Opening the side is itself the test. The result is 0 either way and the answer lies in
// available; a side that was already open stays open. Needs mutex_ held.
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

// Works as the speaker check does. With recording under way and the side closed,
// InitMicrophoneLocked refuses, so the answer is false.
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
    // Refuses to resolve or reopen the device underneath running playout.
    if (_playing) return -1;
    if (InitDevice(_outputDeviceIndex, _outputDeviceID, false) == -1) return -1;
    // Has to follow InitDevice, which works on _outputDeviceID; comparing earlier could use the ID
    // of the device selected before.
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
    // The same comparison as on the speaker side, so whichever side is opened last leaves
    // _twoDevices in line with both IDs.
    _twoDevices = _inputDeviceID != _outputDeviceID;
    if (_mixerManager.OpenMicrophone(_inputDeviceID) == -1) return -1;
    return 0;
}

bool AudioDeviceMac::SpeakerIsInitialized() const { return _mixerManager.SpeakerIsInitialized(); }

bool AudioDeviceMac::MicrophoneIsInitialized() const { return _mixerManager.MicrophoneIsInitialized(); }

// The macro supplies the return statements. It goes through InitSpeaker, which takes mutex_, so
// this must not be called with mutex_ held. A successful open is the whole test here; the mixer
// manager is not asked about the volume control.
int32_t AudioDeviceMac::SpeakerVolumeIsAvailable(bool& available) {
    VRL_WITH_SIDE_OPEN(_mixerManager.SpeakerIsInitialized(), InitSpeaker, _mixerManager.CloseSpeaker,
                       available = true)
}

// Also answered by opening alone, with InitMicrophone taking mutex_ on the way.
int32_t AudioDeviceMac::MicrophoneVolumeIsAvailable(bool& available) {
    VRL_WITH_SIDE_OPEN(_mixerManager.MicrophoneIsInitialized(), InitMicrophone, _mixerManager.CloseMicrophone,
                       available = true)
}

// The last macro argument is a whole block; a comma in it outside parentheses would split it into
// extra arguments. The local starts as false, so a mixer call that fails before writing an answer
// reads as unavailable.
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

// The answer comes from the channel count the mixer manager recorded when the side was opened,
// which is why a closed side has to be opened first.
int32_t AudioDeviceMac::StereoPlayoutIsAvailable(bool& available) {
    VRL_WITH_SIDE_OPEN(_mixerManager.SpeakerIsInitialized(), InitSpeaker, _mixerManager.CloseSpeaker, {
        bool isAvailable = false;
        _mixerManager.StereoPlayoutIsAvailable(isAvailable);
        available = isAvailable;
    })
}

// Depends on the microphone's recorded channel count in the same way, and is unaffected by what
// SetStereoRecording stored.
int32_t AudioDeviceMac::StereoRecordingIsAvailable(bool& available) {
    VRL_WITH_SIDE_OPEN(_mixerManager.MicrophoneIsInitialized(), InitMicrophone, _mixerManager.CloseMicrophone, {
        bool isAvailable = false;
        _mixerManager.StereoRecordingIsAvailable(isAvailable);
        available = isAvailable;
    })
}

int32_t AudioDeviceMac::SetSpeakerVolume(uint32_t volume) { return _mixerManager.SetSpeakerVolume(volume); }

// Reads into a local first, so the caller's variable changes only on success. The other getters
// that ask the mixer manager follow the same pattern.
int32_t AudioDeviceMac::SpeakerVolume(uint32_t& volume) const {
    uint32_t level = 0;
    if (_mixerManager.SpeakerVolume(level) == -1) return -1;
    volume = level;
    return 0;
}

// Fails while the speaker is closed, even though the limit itself is a constant in the mixer
// manager.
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

// Stores 2 for stereo and 1 for mono without asking whether the device can do it.
// HandleStreamFormatChange may lower the count to 1 later.
int32_t AudioDeviceMac::SetStereoPlayout(bool enable) {
    _playChannels = static_cast<uint8_t>(1 + (enable ? 1 : 0));
    return 0;
}

// Reports the stored count, so it can read false after SetStereoPlayout(true) once the device has
// turned out to be mono.
int32_t AudioDeviceMac::StereoPlayout(bool& enabled) const {
    enabled = _playChannels == 2;
    return 0;
}

// Only a wish until a format is negotiated: HandleStreamFormatChange keeps 2 only if the device
// has at least two input channels.
int32_t AudioDeviceMac::SetStereoRecording(bool enable) {
    _recChannels = static_cast<uint8_t>(1 + (enable ? 1 : 0));
    return 0;
}

int32_t AudioDeviceMac::StereoRecording(bool& enabled) const {
    enabled = _recChannels == 2;
    return 0;
}

VRL_ADM_NAMESPACE_END
}  // namespace webrtc

// The back-end table over SDLAudioDevice. Device choice and volumes are the
// device manager's business, so the list and volume slots do nothing.

#include "OXKit/ffmpeg_native/SDLAudioDevice.h"

namespace {

// The caller gets a plain OXAudioDeviceC pointer and owns it until dector_impl. The other entries
// turn it back with SDLAudioDevice::from, so they must only be given records made here.
OXAudioDeviceC* create_impl() { return new SDLAudioDevice(); }
void dector_impl(OXAudioDeviceC* record) { SDLAudioDevice::destroy(SDLAudioDevice::from(record)); }
bool create_device(OXAudioDeviceC* record, int32_t rate) { return SDLAudioDevice::from(record)->createBoth(rate); }
// The name is dropped: isMicrophone alone picks the direction, and asking for a particular device
// has no effect.
bool create_device_2(OXAudioDeviceC* record, int32_t rate, bool isMicrophone, const char* /*name*/) {
    return SDLAudioDevice::from(record)->createOne(rate, isMicrophone);
}
void start(OXAudioDeviceC* record, void* user) { SDLAudioDevice::from(record)->startEntry(user); }
void stop(OXAudioDeviceC* record) { SDLAudioDevice::from(record)->stopEntry(); }
// Unlike start, this ignores the user pointer, so a different one passed here never reaches the
// device.
void restart(OXAudioDeviceC* record, void* /*user*/) { SDLAudioDevice::from(record)->restartEntry(); }
bool isRunning(OXAudioDeviceC* record) { return SDLAudioDevice::from(record)->isRunning(); }
void device_getMicrophone(VRLDeviceIdCApi*) {}
// Neither the list nor the count is written, so a caller must set both beforehand or it reads
// whatever they held.
void device_getMicrophoneList(VRLDeviceIdCApi**, int32_t*) {}
void device_setMicrophone(VRLDeviceIdCApi*) {}
// A constant, not a reading: after setting the volume to 70 this still returns 0.
int32_t device_getMicrophoneVolume() { return 0; }
void device_setMicrophoneVolume(OXAudioDeviceC*, int32_t) {}
void device_getSpeaker(VRLDeviceIdCApi*) {}
void device_getSpeakerList(VRLDeviceIdCApi**, int32_t*) {}
void device_getSpeakerList2(VRLDeviceIdCApi**, int32_t*) {}
void device_setSpeaker(VRLDeviceIdCApi*) {}
int32_t device_getSpeakerVolume() { return 0; }
void device_setSpeakerVolume(OXAudioDeviceC*, int32_t) {}
void device_updateDeviceInfo() {}

}  // namespace

// The table is returned by value and holds no device; per-device state travels in the record
// passed to each call.
OXAudioDeviceCImpl getSDLOXAudioDeviceCImpl() {
    OXAudioDeviceCImpl t{};
    t.createStruct = create_impl;
    t.destroyStruct = dector_impl;
    t.Create = create_device;
    t.Create_2 = create_device_2;
    t.Start = start;
    t.Stop = stop;
    t.ReStart = restart;
    // The one slot assigned null here: callers must test it before calling, whereas the do-nothing
    // slots can be called.
    t.pushPlaybackData = nullptr;  // playout is always pulled
    t.isRunning = isRunning;
    t.getMicrophone = device_getMicrophone;
    t.getMicrophoneList = device_getMicrophoneList;
    t.setMicrophone = device_setMicrophone;
    t.getMicrophoneVolume = device_getMicrophoneVolume;
    t.setMicrophoneVolume = device_setMicrophoneVolume;
    t.getSpeaker = device_getSpeaker;
    t.getSpeakerList = device_getSpeakerList;
    t.getSpeakerList2 = device_getSpeakerList2;
    t.setSpeaker = device_setSpeaker;
    t.getSpeakerVolume = device_getSpeakerVolume;
    t.setSpeakerVolume = device_setSpeakerVolume;
    t.updateDeviceInfo = device_updateDeviceInfo;
    return t;
}

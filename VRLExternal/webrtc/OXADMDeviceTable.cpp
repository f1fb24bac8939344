// The back-end's table of plain functions.

#include "VRLExternal/webrtc/OXADMDevice.h"

// The device pointer converts to the record type, so callers see just a record. Whoever receives
// it owns the object and gives it back through dector_impl.
static OXAudioDeviceC* create_impl() { return new OXADMDevice(); }
// Takes back the pointer from create_impl. quitAndWait has to come before the delete, since it
// works on the live object; the record is dangling once this returns.
static void dector_impl(OXAudioDeviceC* record) {
    OXADMDevice* device = OXADMDevice::fromRecord(record);
    device->quitAndWait();
    delete device;
}
static bool create_device(OXAudioDeviceC* record, int32_t rate) { return OXADMDevice::fromRecord(record)->createDevice(rate); }
// The trailing string is ignored; rate and direction are all that reach the device.
static bool create_device_2(OXAudioDeviceC* record, int32_t rate, bool isInput, const char*) {
    return OXADMDevice::fromRecord(record)->createDevice2(rate, isInput);
}
static void start(OXAudioDeviceC* record, void* user) { OXADMDevice::fromRecord(record)->startSlot(user); }
static void stop(OXAudioDeviceC* record) { OXADMDevice::fromRecord(record)->stopSlot(); }
// Drops its second argument, unlike start, which passes the user pointer on to the slot.
static void restart(OXAudioDeviceC* record, void*) { OXADMDevice::fromRecord(record)->restartSlot(); }
static bool isRunning(OXAudioDeviceC* record) { return OXADMDevice::fromRecord(record)->isRunning(); }
// This function and the getters and setters below it touch no device and leave out-parameters as
// they were, so a caller must preset what it reads back. Both volume getters answer 0.
static void device_getMicrophone(VRLDeviceIdCApi*) {}
static void device_getMicrophoneList(VRLDeviceIdCApi**, int32_t*) {}
static void device_setMicrophone(VRLDeviceIdCApi*) {}
static int32_t device_getMicrophoneVolume() { return 0; }
static void device_setMicrophoneVolume(OXAudioDeviceC*, int32_t) {}
static void device_getSpeaker(VRLDeviceIdCApi*) {}
static void device_getSpeakerList(VRLDeviceIdCApi**, int32_t*) {}
static void device_getSpeakerList2(VRLDeviceIdCApi**, int32_t*) {}
static void device_setSpeaker(VRLDeviceIdCApi*) {}
static int32_t device_getSpeakerVolume() { return 0; }
static void device_setSpeakerVolume(OXAudioDeviceC*, int32_t) {}
static void device_updateDeviceInfo() {}

OXAudioDeviceCImpl getWebRTCOXAudioDeviceCImpl() {
    // Entries are matched to fields by position, so their order must follow the struct's. The
    // eighth, after restart, is null and must be tested before a call.
    return OXAudioDeviceCImpl{
        create_impl,          dector_impl,           create_device,          create_device_2,
        start,                stop,                  restart,                nullptr,
        isRunning,            device_getMicrophone,  device_getMicrophoneList, device_setMicrophone,
        device_getMicrophoneVolume, device_setMicrophoneVolume, device_getSpeaker, device_getSpeakerList,
        device_getSpeakerList2, device_setSpeaker,   device_getSpeakerVolume, device_setSpeakerVolume,
        device_updateDeviceInfo,
    };
}

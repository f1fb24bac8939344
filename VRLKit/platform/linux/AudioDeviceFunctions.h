#pragma once
// The kit's plain toolbox over the sound server's devices: names, ids,
// defaults, volume, mute, the running state, and the kit's own multi-output
// device (a combine sink). Device ids are sink indexes (speakers) or source
// indexes (microphones); the two are separate numberings, so every function
// that takes a numeric id also takes the direction. kNoAudioDevice stands for
// "none" (index 0 is an ordinary device here).
//
// A device text id is the follow-default id "vrlkit-99" (the current default
// of that direction) or the index as a number (0x for hexadecimal, a leading
// 0 for octal, else decimal), read up to the first character that is no digit
// of that base; a text with no digit at all addresses no device.
//
// The system defaults are never changed, and only modules this process
// loaded (or ones a dead kit process left) are ever unloaded.

#include <cstdint>
#include <string>
#include <vector>

using AudioObjectID = uint32_t;
constexpr AudioObjectID kNoAudioDevice = UINT32_MAX;

// The follow-default id (also the selection file's marker).
extern const char* const default_audio_device_id;

// Resolves a device text id; kNoAudioDevice when it addresses nothing.
AudioObjectID audiounit_resolve_device_text(const std::string& id, bool isInput);

std::string audiounit_get_device_friendname(AudioObjectID device, bool isInput);
std::string audiounit_get_device_uid(AudioObjectID device, bool isInput);
AudioObjectID audiounit_get_device_id(const std::string& uid, bool isInput);
AudioObjectID audiounit_get_default_device_id(bool isInput);
// The kit leaves the system default alone: logs and returns false.
bool audiounit_set_default_device_id(bool isInput, AudioObjectID device);
// The sink that stands for the kit's virtual capture device, when an
// application made one ("OXAudioPlugin2"); kNoAudioDevice otherwise.
AudioObjectID audiounit_check_plugin();
// Non-zero while some stream runs on the device.
uint32_t audiounit_check_device_using(AudioObjectID device, bool isInput);

bool audiounit_set_volume(AudioObjectID device, float volume, bool isInput);
float audiounit_get_volume(AudioObjectID device, bool isInput);
bool audiounit_set_volume(const std::string& id, float volume, bool isInput);
float audiounit_get_volume(const std::string& id, bool isInput);
bool audiounit_set_mute(const std::string& id, bool mute, bool isInput);
bool audiounit_get_mute(const std::string& id, bool isInput);

// The device itself: the server has no aggregate devices.
std::vector<AudioObjectID> audiounit_get_sub_devices(AudioObjectID device);
// Indexes in ascending order, monitors and the kit's internal devices left out.
std::vector<AudioObjectID> audiounit_get_devices_of_type(bool isInput);

// No counterpart on this platform: logs and returns false.
bool audiounit_create_aggregate_device(AudioObjectID master, AudioObjectID slave, AudioObjectID* plugin,
                                       AudioObjectID* aggregate, bool stacked);
// Loads a combine sink over the sinks `master` and `slave`: `plugin`
// receives the module index, `aggregate` the new sink's index.
bool audiounit_create_multioutput_device(AudioObjectID master, AudioObjectID slave, AudioObjectID* plugin,
                                         AudioObjectID* aggregate);
// Unloads the module `plugin` when this process loaded it; `aggregate` is
// set to kNoAudioDevice on success.
bool audiounit_destroy_aggregate_device(AudioObjectID plugin, AudioObjectID* aggregate);
bool audiounit_destroy_multioutput_device(AudioObjectID plugin, AudioObjectID* aggregate);
// Unloads the modules this process loaded and those whose owning kit
// process has ended; every other module stays.
bool audiounit_clean_internal_devices();

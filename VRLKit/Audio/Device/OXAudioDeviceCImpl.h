#pragma once
// The table of plain functions through which the kit reaches microphones and
// speakers, and the plain records a back-end and the device facade exchange.
//
// A back-end fills one OXAudioDeviceCImpl (21 slots, fixed order) and makes
// one OXAudioDeviceC per device instance. The facade writes the three
// callbacks into the record; the back-end calls them from its own threads,
// passing PCM buffers by value. A back-end class derives from
// OXAudioDeviceC, returns the record's address from createStruct and
// converts the record pointer back (static_cast) in its other slots.
//
// Layout rules other libraries rely on: the slot order, the field order of
// the records, and that every slot except ReStart and pushPlaybackData is
// required.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "VRLSdwan/Utils/VRLMutex.h"

class VRLDeviceManager;
struct OXAudioDeviceC;

// Opaque device-id record of the device-list slots; no party reads or writes it.
struct VRLDeviceIdCApi;

// One PCM buffer, passed by value. `data` is interleaved signed 16-bit PCM in
// native byte order, owned by whoever made the buffer and valid only during
// the call.
struct OXAudioBufferC {
    int32_t channels;
    uint64_t bytes;
    void* data;
    // Wall-clock ms (KitClock::wallMs) when the buffer was captured or requested.
    int64_t timestampMs;
    // Capture delay the back-end measured, in ms; -1 when it has none.
    int32_t delayMs;
};

using OXAudioRecordFn = void (*)(void* user, OXAudioBufferC buffer);
// Fills buffer.data with at most buffer.bytes bytes; returns the bytes filled.
using OXAudioRequestPlaybackFn = uint64_t (*)(void* user, OXAudioBufferC buffer);
using OXAudioRestartNotifyFn = void (*)(void* user);

struct OXAudioDeviceCImpl {
    OXAudioDeviceC* (*createStruct)();                                                            // 0
    void (*destroyStruct)(OXAudioDeviceC* record);                                                // 1
    bool (*Create)(OXAudioDeviceC* record, int32_t sampleRate);                                   // 2
    bool (*Create_2)(OXAudioDeviceC* record, int32_t sampleRate, bool isInput, const char* name);  // 3
    void (*Start)(OXAudioDeviceC* record, void* user);                                            // 4
    void (*Stop)(OXAudioDeviceC* record);                                                         // 5
    void (*ReStart)(OXAudioDeviceC* record, void* user);                          // 6, optional
    uint64_t (*pushPlaybackData)(OXAudioDeviceC* record, OXAudioBufferC buffer);  // 7, optional
    bool (*isRunning)(OXAudioDeviceC* record);                                    // 8
    void (*getMicrophone)(VRLDeviceIdCApi* id);                                   // 9
    void (*getMicrophoneList)(VRLDeviceIdCApi** ids, int32_t* count);             // 10
    void (*setMicrophone)(VRLDeviceIdCApi* id);                                   // 11
    int32_t (*getMicrophoneVolume)();                                             // 12
    void (*setMicrophoneVolume)(OXAudioDeviceC* record, int32_t volume);          // 13
    void (*getSpeaker)(VRLDeviceIdCApi* id);                                      // 14
    void (*getSpeakerList)(VRLDeviceIdCApi** ids, int32_t* count);                // 15
    void (*getSpeakerList2)(VRLDeviceIdCApi** ids, int32_t* count);               // 16
    void (*setSpeaker)(VRLDeviceIdCApi* id);                                      // 17
    int32_t (*getSpeakerVolume)();                                                // 18
    void (*setSpeakerVolume)(OXAudioDeviceC* record, int32_t volume);             // 19
    void (*updateDeviceInfo)();                                                   // 20
};

constexpr size_t kOXAudioDeviceCImplSlotCount = 21;
static_assert(sizeof(OXAudioDeviceCImpl) == kOXAudioDeviceCImplSlotCount * sizeof(void (*)()),
              "the back-end table is 21 function pointers");

// The per-device record. Plain apart from the weak reference, so back-ends
// make it with new (value-initialised), never with malloc.
struct OXAudioDeviceC {
    int32_t sampleRate = 0;        // the no-op back-end writes the last opened rate here
    int32_t playbackDataMode = 0;  // reported by the facade; no back-end sets it
    OXAudioRecordFn onRecord = nullptr;
    OXAudioRequestPlaybackFn onRequestPlayback = nullptr;
    OXAudioRestartNotifyFn onRestartNotify = nullptr;
    const OXAudioDeviceCImpl* impl = nullptr;  // the table the record was made from
    std::weak_ptr<VRLDeviceManager> deviceManager;
};

// Installs a copy of `table` process-wide. False, leaving the installed table
// alone, when the pointer or any required slot is null. Takes no lock: call
// it once at start-up, before any facade is built over the installed table.
bool setOXAudioDeviceCImpl(const OXAudioDeviceCImpl* table);
// Storage of the installed table (all null until something is installed).
OXAudioDeviceCImpl* getInstalledOXAudioDeviceCImpl();
// channels 0, bytes 0, data null, delayMs -1; timestampMs is left alone.
void InitOXAudioBufferC(OXAudioBufferC* buffer);
// Fills the no-op table (again on every call) and returns its address; the
// engine recognises the no-op back-end by this address.
OXAudioDeviceCImpl* getNoopImpl();
// Fills the no-op table and installs it.
void initDefAudioCImpl();
// The table of the back-end over the device module (never installed by the
// kit; an application may install it).
OXAudioDeviceCImpl getWebRTCOXAudioDeviceCImpl();

// Serialises the opening of audio devices across every facade of the process.
extern vrl::RecursiveMutex ADEV_sync_mutex;

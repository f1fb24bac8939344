// The no-op back-end: opens at any rate, never delivers audio, reads volume 0.
// The audio engine uses it when audio is disabled and drives itself.

#include <cstdio>
#include <mutex>

#include "VRLKit/Audio/Device/OXAudioDeviceCImpl.h"

namespace {
OXAudioDeviceCImpl g_noopImpl{};
}

// Uses new so that the member initialisers run: the callbacks start null, the rate is 0 and the
// weak reference is properly constructed. destroyStruct pairs this with delete.
static OXAudioDeviceC* create_OXAudioDeviceC_struct_noop() {
    auto* record = new OXAudioDeviceC();
    std::printf("create noop obj:%p\n", static_cast<void*>(record));
    return record;
}
static void destroy_OXAudioDeviceC_struct_noop(OXAudioDeviceC* record) { delete record; }
// Succeeds for any rate, zero and negative included, and even for a null record, where there is
// nowhere to store the rate.
static bool OXAudioDeviceC_Create_noop(OXAudioDeviceC* record, int32_t sampleRate) {
    if (record != nullptr) record->sampleRate = sampleRate;
    return true;
}
// Direction and name are ignored and both share one rate field: opening the input at 16000 and
// then the output at 48000 leaves 48000.
static bool OXAudioDeviceC_Create_2_noop(OXAudioDeviceC* record, int32_t sampleRate, bool, const char*) {
    if (record != nullptr) record->sampleRate = sampleRate;
    return true;
}
static void OXAudioDeviceC_Start_noop(OXAudioDeviceC*, void*) {}
static void OXAudioDeviceC_Stop_noop(OXAudioDeviceC*) {}
static void OXAudioDeviceC_ReStart_noop(OXAudioDeviceC*, void*) {}
// The answer depends only on the record's existence; Start and Stop do not change it.
static bool OXAudioDeviceC_isRunning_noop(OXAudioDeviceC* record) { return record != nullptr; }
static void OXAudioDeviceC_getMicrophone_noop(VRLDeviceIdCApi*) {}
// Writes neither the array pointer nor the count, so a caller keeps whatever it stored there
// before the call.
static void OXAudioDeviceC_getMicrophoneList_noop(VRLDeviceIdCApi**, int32_t*) {}
static void OXAudioDeviceC_setMicrophone_noop(VRLDeviceIdCApi*) {}
static int32_t OXAudioDeviceC_getMicrophoneVolume_noop() { return 0; }
static void OXAudioDeviceC_setMicrophoneVolume_noop(OXAudioDeviceC*, int32_t) {}
static void OXAudioDeviceC_getSpeaker_noop(VRLDeviceIdCApi*) {}
static void OXAudioDeviceC_getSpeakerList_noop(VRLDeviceIdCApi**, int32_t*) {}
static void OXAudioDeviceC_setSpeaker_noop(VRLDeviceIdCApi*) {}
static int32_t OXAudioDeviceC_getSpeakerVolume_noop() { return 0; }
static void OXAudioDeviceC_setSpeakerVolume_noop(OXAudioDeviceC*, int32_t) {}
static void OXAudioDeviceC_updateDeviceInfo_noop() {}

// Installing this table copies its slots into separate storage, so the address returned here
// differs from that of the installed table even when both hold the same functions.
OXAudioDeviceCImpl* getNoopImpl() {
    // The table's contents never change; filling it once keeps a later call
    // from writing while another thread reads it.
    static std::once_flag filled;
    // Concurrent first callers wait here until the fill has finished, so the returned pointer
    // never leads to a half-filled table.
    std::call_once(filled, [] {
    g_noopImpl.createStruct = create_OXAudioDeviceC_struct_noop;
    g_noopImpl.destroyStruct = destroy_OXAudioDeviceC_struct_noop;
    g_noopImpl.Create = OXAudioDeviceC_Create_noop;
    g_noopImpl.Create_2 = OXAudioDeviceC_Create_2_noop;
    g_noopImpl.Start = OXAudioDeviceC_Start_noop;
    g_noopImpl.Stop = OXAudioDeviceC_Stop_noop;
    g_noopImpl.ReStart = OXAudioDeviceC_ReStart_noop;
    // One of the two slots that may stay null; setOXAudioDeviceCImpl skips it in its check and
    // still accepts the table.
    g_noopImpl.pushPlaybackData = nullptr;
    g_noopImpl.isRunning = OXAudioDeviceC_isRunning_noop;
    g_noopImpl.getMicrophone = OXAudioDeviceC_getMicrophone_noop;
    g_noopImpl.getMicrophoneList = OXAudioDeviceC_getMicrophoneList_noop;
    g_noopImpl.setMicrophone = OXAudioDeviceC_setMicrophone_noop;
    g_noopImpl.getMicrophoneVolume = OXAudioDeviceC_getMicrophoneVolume_noop;
    g_noopImpl.setMicrophoneVolume = OXAudioDeviceC_setMicrophoneVolume_noop;
    g_noopImpl.getSpeaker = OXAudioDeviceC_getSpeaker_noop;
    g_noopImpl.getSpeakerList = OXAudioDeviceC_getSpeakerList_noop;
    g_noopImpl.getSpeakerList2 = OXAudioDeviceC_getSpeakerList_noop;  // the same function as slot 15
    g_noopImpl.setSpeaker = OXAudioDeviceC_setSpeaker_noop;
    g_noopImpl.getSpeakerVolume = OXAudioDeviceC_getSpeakerVolume_noop;
    g_noopImpl.setSpeakerVolume = OXAudioDeviceC_setSpeakerVolume_noop;
    g_noopImpl.updateDeviceInfo = OXAudioDeviceC_updateDeviceInfo_noop;
    });
    return &g_noopImpl;
}

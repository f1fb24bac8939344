/*
 * Holds the process-wide back-end table, which setOXAudioDeviceCImpl replaces after checking the
 * required slots, and the mutex declared for opening devices. Until an install succeeds, each slot
 * reads null through getInstalledOXAudioDeviceCImpl.
 */
#include "VRLKit/Audio/Device/OXAudioDeviceCImpl.h"

#include <cstring>

vrl::RecursiveMutex ADEV_sync_mutex;

namespace {

OXAudioDeviceCImpl g_installedImpl{};

// Slots a table may leave empty: ReStart and pushPlaybackData.
constexpr size_t kReStartSlot = 6;
constexpr size_t kPushPlaybackDataSlot = 7;

bool slotIsSet(const OXAudioDeviceCImpl& table, size_t index) {
    // The table is 21 function pointers in a row; look at slot `index` as such.
    using AnyFn = void (*)();
    AnyFn slots[kOXAudioDeviceCImplSlotCount];
    static_assert(sizeof(slots) == sizeof(table), "slot array mirrors the table");
    std::memcpy(slots, &table, sizeof(slots));
    return slots[index] != nullptr;
}

}  // namespace

bool setOXAudioDeviceCImpl(const OXAudioDeviceCImpl* table) {
    if (table == nullptr) return false;
    for (size_t i = 0; i < kOXAudioDeviceCImplSlotCount; ++i) {
        if (i == kReStartSlot || i == kPushPlaybackDataSlot) continue;
        if (!slotIsSet(*table, i)) return false;
    }
    // The slots are copied by value, so the caller's table may go away afterwards. The storage
    // address stays the same, so a pointer fetched before this install sees the new functions.
    g_installedImpl = *table;
    return true;
}

OXAudioDeviceCImpl* getInstalledOXAudioDeviceCImpl() { return &g_installedImpl; }

void InitOXAudioBufferC(OXAudioBufferC* buffer) {
    if (buffer == nullptr) return;
    buffer->channels = 0;
    buffer->bytes = 0;
    buffer->data = nullptr;
    buffer->delayMs = -1;
}

void initDefAudioCImpl() { setOXAudioDeviceCImpl(getNoopImpl()); }

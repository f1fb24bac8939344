/*
 * Keeps a device list and the user's selection, with one template serving microphones and speakers
 * and M choosing the config fields and audio calls. The selection is a follow-default flag plus a
 * name and id pair in the config file; lazyInit() derives the flag from that pair and fills the
 * list before a selection is read or changed. Resolving a saved device can itself turn the flag
 * back on. Volume calls go straight to the audio functions by device id and use neither the list
 * nor the lock.
 */
#include "VRLKit/DeviceUtil/NativeAudioDeviceManager.h"

#include <cstdio>

#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLLogText.h"

namespace {
// Overloading on the entry type picks the right enumeration, so refill() needs no branch on M.
void refillOf(std::vector<std::shared_ptr<NativeMicrophoneInfo>>& l, bool detail) { update_microphone_list(l, detail); }
void refillOf(std::vector<std::shared_ptr<NativeSpeakerInfo>>& l, bool detail) { update_speaker_list(l, detail); }
}  // namespace

template <typename Info, bool M>
void NativeAudioDeviceManager<Info, M>::refill(std::vector<InfoPtr>& list) {
    refillOf(list, logDetail);
}

template <typename Info, bool M>
void NativeAudioDeviceManager<Info, M>::lazyInit() {
    if (initialized) return;
    const std::string image = config.read_dev_set();
    const std::string id = OXDeviceConfig::fieldOf(image, M ? OXDeviceConfig::kMicIdAt : OXDeviceConfig::kSpeakerIdAt);
    const std::string name =
        OXDeviceConfig::fieldOf(image, M ? OXDeviceConfig::kMicNameAt : OXDeviceConfig::kSpeakerNameAt);
    vrl::RecursiveLockGuard lock(mutex_);
    // Another thread may have finished while this one read the file. The flag is set last, so
    // whoever sees it true finds the mode and the list ready.
    if (initialized) return;
    // A complete saved pair decides the mode. If either part is empty the flag keeps its value,
    // which is true in a new object.
    if (!id.empty() && !name.empty()) useSystemDefault = id == default_audio_device_id;
    // This takes the same mutex again, which is why it has to be recursive.
    updateDeviceInfoList(false);
    initialized = true;
}

template <typename Info, bool M>
void NativeAudioDeviceManager<Info, M>::initialize() {
    lazyInit();
}

template <typename Info, bool M>
void NativeAudioDeviceManager<Info, M>::updateDeviceInfoList(bool force) {
    // The throttle is decided under the lock, so callers on several threads
    // enumerate one after the other, and only when due.
    vrl::RecursiveLockGuard lock(mutex_);
    const int64_t now = vrl::KitClock::wallMs();
    // For microphones a call 1000 ms after the last is skipped and one at 1001 ms enumerates. The
    // unsigned casts make a clock set back count as due: a difference of -5 becomes a huge number.
    if (!force && static_cast<uint64_t>(now - lastUpdateMs) <= static_cast<uint64_t>(kThrottleMs)) return;
    lastUpdateMs = now;
    std::vector<InfoPtr> fresh;
    refill(fresh);
    // Old records go with the old vector unless a caller still shares them.
    devices.swap(fresh);
}

template <typename Info, bool M>
std::vector<typename NativeAudioDeviceManager<Info, M>::InfoPtr>
NativeAudioDeviceManager<Info, M>::getDeviceInfoList() {
    vrl::RecursiveLockGuard lock(mutex_);
    return devices;
}

template <typename Info, bool M>
void NativeAudioDeviceManager<Info, M>::cleanDeviceInfoList() {
    vrl::RecursiveLockGuard lock(mutex_);
    // A zero time makes the next unforced update due at once.
    lastUpdateMs = 0;
    devices.clear();
}

template <typename Info, bool M>
bool NativeAudioDeviceManager<Info, M>::useSystemDefaultNow() {
    vrl::RecursiveLockGuard lock(mutex_);
    return useSystemDefault;
}

template <typename Info, bool M>
void NativeAudioDeviceManager<Info, M>::selectDevice(InfoPtr entry) {
    lazyInit();
    vrl::RecursiveLockGuard lock(mutex_);
    if (!entry) return;
    if (entry->device.id == default_audio_device_id) {
        useSystemDefault = true;
        std::printf("select set %s\n", kind());
        // With the list empty (cleared and not yet refilled) the pair is
        // stored as it stands instead of reading a first entry that is not there.
        if (devices.empty()) {
            config.write_dev_set(M ? default_mic_utf8_name : default_speaker_utf8_name, default_audio_device_id, M);
        } else {
            config.write_dev_set(devices.front()->device.deviceName, devices.front()->device.id, M);
        }
        return;
    }
    useSystemDefault = false;
    // The flag goes in by reference: if the id is no longer in a fresh list, it comes back true.
    set_default_audio_endpoint_device(entry->device.id, M, config, useSystemDefault);
}

template <typename Info, bool M>
typename NativeAudioDeviceManager<Info, M>::InfoPtr NativeAudioDeviceManager<Info, M>::getSelectedDevice(bool apiView) {
    lazyInit();
    vrl::RecursiveLockGuard lock(mutex_);
    VRL_LOGI(M ? "mic api:%d mode:%d\n" : "speaker api:%d mode:%d\n", apiView ? 1 : 0, useSystemDefault ? 1 : 0);
    if (apiView && useSystemDefault) return devices.empty() ? nullptr : devices.front();
    const VRLDeviceId d = get_default_audio_endpoint_device(M, config, useSystemDefault);
    // Checked again because the call above turns the flag on when the saved device is gone.
    // Without apiView the search goes on with the name of the current system default.
    if (apiView && useSystemDefault) return devices.empty() ? nullptr : devices.front();
    VRL_LOGI(M ? "select mic name %s, list size %zu\n" : "select speaker name %s, list size %zu\n",
             VRLLogText::escape(d.name).c_str(), devices.size());
    if (d.name.empty()) return nullptr;
    for (const auto& e : devices) {
        if (e->device.deviceName == d.name) return e;
    }
    return nullptr;
}

template <typename Info, bool M>
float NativeAudioDeviceManager<Info, M>::getVolume(const VRLDeviceId& device) {
    if (audiounit_get_mute(device.id, M)) {
        VRL_LOGW(M ? "system mic muted" : "system spk muted");
        return 0.0f;
    }
    return audiounit_get_volume(device.id, M);
}

template <typename Info, bool M>
bool NativeAudioDeviceManager<Info, M>::setVolume(const VRLDeviceId& device, float volume) {
    const bool muted = audiounit_get_mute(device.id, M);
    // Already silent, so the stored level is left untouched.
    if (volume < kMuteBelow && muted) return true;
    // The mute state follows the volume: 0.005 mutes, while 0.01 or more unmutes. The level is
    // written in both cases.
    audiounit_set_mute(device.id, volume < kMuteBelow, M);
    return audiounit_set_volume(device.id, volume, M);
}

// The member definitions are in this source, and the header declares these two instantiations
// extern. Another entry type would need its own line here to link.
template class NativeAudioDeviceManager<NativeMicrophoneInfo, true>;
template class NativeAudioDeviceManager<NativeSpeakerInfo, false>;

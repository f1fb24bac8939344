/*
 * Builds the microphone and speaker lists and turns a saved choice into a device that is present
 * now. Each enumeration or default query uses its own short-lived LinuxNativeDeviceManager, so
 * this code keeps no state between calls. Records are copied into shared entries, then marked
 * against the system default; the lookups search such a fresh list. The resolver and the setter
 * change the caller's flag and config in place, so callers must serialise them, as
 * NativeAudioDeviceManager does with its mutex.
 */
#include "VRLKit/DeviceUtil/NativeAudioEndpoints.h"

#include <cstdio>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLLogText.h"

namespace {

template <typename Info>
void fill(std::vector<std::shared_ptr<Info>>& list, const std::vector<LinuxNativeAudioDeviceInfo>& records) {
    list.clear();
    for (const auto& r : records) {
        // A new object for each record leaves entries handed out from an earlier list unchanged.
        auto info = std::make_shared<Info>();
        info->index = r.index;
        info->device.deviceName = r.name;
        info->device.name = r.name;
        info->device.id = r.id;
        info->channelCounts = r.channelCounts;
        info->sampleRates = r.sampleRates;
        info->isBluetooth = r.isBluetooth;
        list.push_back(std::move(info));
    }
}

template <typename Info>
void markDefault(std::vector<std::shared_ptr<Info>>& list, bool isMicrophone) {
    const VRLDeviceId d = linux_get_default_audio_endpoint_device(isMicrophone);
    // With no default name known, the marks are left as they are; comparing would match entries
    // with an empty name.
    if (d.name.empty()) return;
    for (auto& e : list) e->device.isSystemDefault = e->device.name == d.name;
}

// The entry type cannot be deduced from the arguments, so callers name it. The specialisations
// must stand before the lookups below, which would otherwise instantiate the template first.
template <typename Info>
std::vector<std::shared_ptr<Info>> freshList(bool isMicrophone);

template <>
std::vector<std::shared_ptr<NativeMicrophoneInfo>> freshList<NativeMicrophoneInfo>(bool) {
    std::vector<std::shared_ptr<NativeMicrophoneInfo>> l;
    update_microphone_list(l, false);
    return l;
}
template <>
std::vector<std::shared_ptr<NativeSpeakerInfo>> freshList<NativeSpeakerInfo>(bool) {
    std::vector<std::shared_ptr<NativeSpeakerInfo>> l;
    update_speaker_list(l, false);
    return l;
}

// A listed device by id; false when it is not in a fresh list.
template <typename Info>
bool findListed(const std::string& id, VRLDeviceId& out) {
    // The temporary list lives until the loop ends, so the match is copied out.
    for (const auto& e : freshList<Info>(true)) {
        if (e->device.id == id) {
            out = e->device;
            return true;
        }
    }
    return false;
}

// The selection file keeps at most this much of a name; listed names are
// compared under the same cut.
std::string fieldCut(const std::string& name) { return name.substr(0, OXDeviceConfig::kFieldBytes - 1); }

// The saved device in a fresh list. The id is the server's index, which the
// server hands out again after a restart, so it counts only when the device
// listed under it bears the saved name. Other devices of that name do not
// matter: the index tells them apart.
template <typename Info>
bool findSaved(const std::string& savedName, const std::string& savedId, VRLDeviceId& out) {
    for (const auto& e : freshList<Info>(true)) {
        if (e->device.id != savedId) continue;
        // The id now belongs to another device, so the search ends. With "Headset" saved under id
        // 3 and "Speakers" now listed as 3, the result is false even if "Headset" has moved to id
        // 5.
        if (fieldCut(e->device.name) != fieldCut(savedName)) return false;
        out = e->device;
        return true;
    }
    return false;
}

}  // namespace

VRLDeviceId linux_get_default_audio_endpoint_device(bool isMicrophone) {
    LinuxNativeDeviceManager m;
    const LinuxNativeAudioDeviceInfo r = isMicrophone ? m.getDefaultMicrophone() : m.getDefaultSpeaker();
    VRLDeviceId d;
    d.deviceName = r.name;
    d.name = r.name;
    d.id = r.id;
    d.isSystemDefault = true;
    return d;
}

void linux_update_microphone_list(std::vector<std::shared_ptr<NativeMicrophoneInfo>>& list, bool logDetail) {
    list.clear();
    LinuxNativeDeviceManager m;
    m.logDetail = logDetail;
    m.updateMicrophoneList();
    fill(list, m.microphones);
}

void linux_update_speaker_list(std::vector<std::shared_ptr<NativeSpeakerInfo>>& list, bool logDetail) {
    list.clear();
    LinuxNativeDeviceManager m;
    m.logDetail = logDetail;
    m.updateSpeakerList();
    fill(list, m.speakers);
}

void update_microphone_list(std::vector<std::shared_ptr<NativeMicrophoneInfo>>& list, bool logDetail) {
    linux_update_microphone_list(list, logDetail);
    // The default is asked for after the enumeration, in a separate query. If it changed to a
    // device not yet in the list, no entry ends up marked.
    markDefault(list, true);
}

void update_speaker_list(std::vector<std::shared_ptr<NativeSpeakerInfo>>& list, bool logDetail) {
    linux_update_speaker_list(list, logDetail);
    markDefault(list, false);
}

// Resolves in two stages: the saved pair if the caller is not following the default, then the
// system default. The second stage also changes the caller's mode and the file, so this is not a
// pure read.
VRLDeviceId get_default_audio_endpoint_device(bool isMicrophone, OXDeviceConfig& config, bool& useSystemDefault) {
    if (!useSystemDefault) {
        const std::string image = config.read_dev_set();
        const std::string name =
            OXDeviceConfig::fieldOf(image, isMicrophone ? OXDeviceConfig::kMicNameAt : OXDeviceConfig::kSpeakerNameAt);
        const std::string id =
            OXDeviceConfig::fieldOf(image, isMicrophone ? OXDeviceConfig::kMicIdAt : OXDeviceConfig::kSpeakerIdAt);
        // Name and id are both needed, since findSaved() checks one against the other. The
        // follow-default id stands for no concrete device.
        if (!name.empty() && !id.empty() && id != default_audio_device_id) {
            VRLDeviceId found;
            const bool listed = isMicrophone ? findSaved<NativeMicrophoneInfo>(name, id, found)
                                             : findSaved<NativeSpeakerInfo>(name, id, found);
            if (listed) return found;
        }
    }
    VRLDeviceId d = linux_get_default_audio_endpoint_device(isMicrophone);
    VRL_LOGI("get system default device %s\n", VRLLogText::escape(d.name).c_str());
    std::printf("set %s to default mode\n", isMicrophone ? "mic" : "speaker");
    // Later calls with this flag skip the saved pair and go straight to the system default.
    useSystemDefault = true;
    // The follow-default pair is saved, not the device just found. Saving that device would pin
    // the choice to it and stop later changes of the system default from being followed.
    config.write_dev_set(isMicrophone ? default_mic_utf8_name : default_speaker_utf8_name, default_audio_device_id,
                         isMicrophone);
    return d;
}

void set_default_audio_endpoint_device(const std::string& id, bool isMicrophone, OXDeviceConfig& config,
                                       bool& useSystemDefault) {
    VRLDeviceId found;
    const bool ok =
        isMicrophone ? findListed<NativeMicrophoneInfo>(id, found) : findListed<NativeSpeakerInfo>(id, found);
    if (!ok) {
        // The file keeps its earlier choice; only the caller's mode changes.
        useSystemDefault = true;
        return;
    }
    std::printf("%s\n", isMicrophone ? "set mic audio" : "set speaker audio");
    // The flag is not touched on success, so the caller must have turned following off beforehand,
    // as selectDevice() does. The name comes from the fresh entry, so it matches the id saved with
    // it.
    config.write_dev_set(found.name, found.id, isMicrophone);
}

/*
 * Fills plain device lists from the sound server and from V4L2. Microphones and speakers share
 * buildDeviceList, and the two default lookups share defaultRecord; both ask the shared
 * PulseAudioPort anew each time. Cameras come from V4l2CameraReader. An update replaces its whole
 * list, and logDetail has to be set before the call to affect it. No method returns an error: a
 * sound server that does not answer shows as a short list or a blank record.
 */
#include "VRLKit/platform/linux/LinuxNativeDeviceManager.h"

#include "VRLKit/platform/linux/AudioDeviceFunctions.h"
#include "VRLKit/platform/linux/PulseAudioPort.h"
#include "VRLKit/platform/linux/V4l2CameraReader.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLLogText.h"

const char* const default_mic_utf8_name = "default_mic_device";
const char* const default_speaker_utf8_name = "default_speaker_device";

namespace {

constexpr int32_t kFollowDefaultIndex = -1;
constexpr int32_t kDefaultRecordIndex = -99;

std::string trimTrailingSpaces(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

void buildDeviceList(bool isInput, std::vector<LinuxNativeAudioDeviceInfo>& list) {
    list.clear();
    LinuxNativeAudioDeviceInfo follow;
    follow.index = kFollowDefaultIndex;
    follow.name = isInput ? default_mic_utf8_name : default_speaker_utf8_name;
    follow.id = default_audio_device_id;
    list.push_back(follow);
    std::vector<PulseDeviceInfo> devices;
    // The follow-default entry is already in, so a failed listing leaves a list of one rather than
    // an empty list.
    if (!PulseAudioPort::shared()->listDevices(isInput, devices)) return;
    for (size_t i = 0; i < devices.size(); ++i) {
        const PulseDeviceInfo& d = devices[i];
        if (d.isMonitor || d.channels == 0) continue;
        std::string name = trimTrailingSpaces(d.description);
        if (name.empty()) continue;
        LinuxNativeAudioDeviceInfo r;
        // The position counts skipped devices too. With a monitor at 0 and a microphone at 1, the
        // microphone gets index 1, and the id holds the server's own number, which may differ from
        // both.
        r.index = static_cast<int32_t>(i);
        r.name = std::move(name);
        r.id = std::to_string(d.index);
        r.channelCounts.push_back(static_cast<int32_t>(d.channels));
        if (d.sampleRate > 0) r.sampleRates.push_back(static_cast<int32_t>(d.sampleRate));
        r.isBluetooth = d.isBluetooth;
        list.push_back(std::move(r));
    }
}

void logList(const char* kind, const std::vector<LinuxNativeAudioDeviceInfo>& list) {
    VRL_LOGI("print_%s_list:\n", kind);
    VRL_LOGI("get_%s_count : %d", kind, static_cast<int>(list.size()));
    for (const auto& r : list) {
        VRL_LOGI("print_%s_info : %d, name : %s, id : %s\n", kind, r.index, VRLLogText::escape(r.name).c_str(),
                 r.id.c_str());
    }
    VRL_LOGI("end_print_%s_list:\n", kind);
}

LinuxNativeAudioDeviceInfo defaultRecord(bool isInput) {
    LinuxNativeAudioDeviceInfo r;
    std::string name;
    std::vector<PulseDeviceInfo> devices;
    auto port = PulseAudioPort::shared();
    // Each of these failures returns the untouched record, whose index is 0 like that of a real
    // first device, so an empty id is what marks it as unknown.
    if (!port->defaultDeviceName(isInput, name) || name.empty() || !port->listDevices(isInput, devices)) return r;
    for (const auto& d : devices) {
        // The server names its default by device name, so the match is on that and not on the
        // description shown to users.
        if (d.name != name) continue;
        const std::string trimmed = trimTrailingSpaces(d.description);
        // A description made only of spaces is kept as it is here, while buildDeviceList leaves
        // such a device out. The default can therefore be a device that the list does not show.
        r.name = trimmed.empty() ? d.description : trimmed;
        r.id = std::to_string(d.index);
        r.index = kDefaultRecordIndex;
        break;
    }
    return r;
}

}  // namespace

void LinuxNativeDeviceManager::updateMicrophoneList() {
    VRL_LOGI("begin_mac_update_microphone_list, log_detail : %s.\n", logDetail ? "TRUE" : "FALSE");
    buildDeviceList(true, microphones);
    if (logDetail) logList("microphone", microphones);
    VRL_LOGI("end_mac_update_microphone_list.\n");
}

void LinuxNativeDeviceManager::updateSpeakerList() {
    VRL_LOGI("begin_mac_update_speaker_list, log_detail : %s.\n", logDetail ? "TRUE" : "FALSE");
    buildDeviceList(false, speakers);
    if (logDetail) logList("speaker", speakers);
    VRL_LOGI("end_mac_update_speaker_list.\n");
}

LinuxNativeAudioDeviceInfo LinuxNativeDeviceManager::getDefaultMicrophone() { return defaultRecord(true); }
LinuxNativeAudioDeviceInfo LinuxNativeDeviceManager::getDefaultSpeaker() { return defaultRecord(false); }

void LinuxNativeDeviceManager::updateCameraList() {
    VRL_LOGI("begin_mac_update_camera_list, log_detail : %s.\n", logDetail ? "TRUE" : "FALSE");
    cameras = V4l2CameraReader(V4l2Io::shared(), logDetail).readAll();
    if (logDetail) {
        VRL_LOGI("print_camera_list:\n");
        VRL_LOGI("get_camera_count : %d", static_cast<int>(cameras.size()));
        for (const auto& c : cameras) {
            VRL_LOGI("print_camera_device_info : %d, name : %s, id : %s, param_count : %d :\n", c.index,
                     VRLLogText::escape(c.name).c_str(), VRLLogText::escape(c.id).c_str(),
                     static_cast<int>(c.formats.size()));
            for (const auto& f : c.formats) {
                VRL_LOGI("print_camera_param : width : %d, height : %d, fps_max : %d, fps_min : %d\n", f.width,
                         f.height, f.maxFps, f.minFps);
            }
        }
        VRL_LOGI("end_print_camera_list:\n");
    }
    VRL_LOGI("end_mac_update_camera_list.\n");
}

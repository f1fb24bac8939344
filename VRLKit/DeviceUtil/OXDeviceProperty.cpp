#include "VRLKit/DeviceUtil/OXDeviceProperty.h"

#include <mutex>

namespace {

// Camera unique id -> open. Entries are overwritten, never removed.
std::mutex& devStateMutx() {
    static std::mutex m;
    return m;
}
std::map<std::string, bool>& deviceState() {
    static std::map<std::string, bool> m;
    return m;
}

// Caller holds devStateMutx.
bool openLocked(const std::string& id) {
    const auto it = deviceState().find(id);
    return it != deviceState().end() && it->second;
}

VRLDeviceId cameraId(const NativeCameraInfo& c) {
    VRLDeviceId d;
    d.deviceName = c.device.deviceName;
    d.name = c.device.name;
    d.id = c.device.id;
    d.isSystemDefault = false;
    d.inUse = openLocked(c.device.id);
    return d;
}

template <typename List>
std::vector<VRLDeviceId> idsOf(const List& list) {
    std::vector<VRLDeviceId> out;
    out.reserve(list.size());
    for (const auto& e : list) out.push_back(e->device);
    return out;
}

}  // namespace

OXDeviceProperty::OXDeviceProperty(const std::string& dataDir)
    : microphoneManager(std::make_shared<NativeMicrophoneManager>(dataDir)),
      speakerManager(std::make_shared<NativeSpeakerManager>(dataDir)),
      cameraManager(std::make_shared<NativeCameraManager>(dataDir)) {}

std::vector<VRLDeviceId> OXDeviceProperty::getCameraList() {
    cameraManager->updateDeviceInfoList(false);
    const auto list = cameraManager->getDeviceInfoList();
    std::lock_guard<std::mutex> lock(devStateMutx());
    std::vector<VRLDeviceId> out;
    for (const auto& c : list) out.push_back(cameraId(*c));
    return out;
}

bool OXDeviceProperty::selectCamera(const VRLDeviceId& camera) {
    auto c = std::make_shared<NativeCameraInfo>();
    c->device.id = camera.id;
    cameraManager->selectDevice(c);
    return true;
}

bool OXDeviceProperty::selectDefaultCamera() {
    const auto list = cameraManager->getDeviceInfoList();
    if (list.empty()) return false;
    cameraManager->selectDevice(list.front());
    return true;
}

VRLDeviceId OXDeviceProperty::getSelectedCamera() {
    const auto c = cameraManager->getSelectedDevice();
    if (!c) return {};
    std::lock_guard<std::mutex> lock(devStateMutx());
    return cameraId(*c);
}

std::vector<VRLDeviceId> OXDeviceProperty::getSpeakerList() {
    speakerManager->updateDeviceInfoList(false);
    return idsOf(speakerManager->getDeviceInfoList());
}

std::vector<VRLDeviceId> OXDeviceProperty::getMicrophoneList() {
    microphoneManager->updateDeviceInfoList(false);
    return idsOf(microphoneManager->getDeviceInfoList());
}

bool OXDeviceProperty::selectSpeaker(const VRLDeviceId& speaker) {
    auto e = std::make_shared<NativeSpeakerInfo>();
    e->device = speaker;
    speakerManager->selectDevice(e);
    return true;
}

bool OXDeviceProperty::selectMicrophone(const VRLDeviceId& microphone) {
    auto e = std::make_shared<NativeMicrophoneInfo>();
    e->device = microphone;
    microphoneManager->selectDevice(e);
    return true;
}

bool OXDeviceProperty::selectDefaultSpeaker() {
    VRLDeviceId d;
    d.id = default_audio_device_id;
    return selectSpeaker(d);
}

bool OXDeviceProperty::selectDefaultMicrophone() {
    VRLDeviceId d;
    d.id = default_audio_device_id;
    return selectMicrophone(d);
}

VRLDeviceId OXDeviceProperty::getSelectedSpeaker(bool apiView) {
    const auto e = speakerManager->getSelectedDevice(apiView);
    return e ? e->device : VRLDeviceId{};
}

VRLDeviceId OXDeviceProperty::getSelectedMicrophone(bool apiView) {
    const auto e = microphoneManager->getSelectedDevice(apiView);
    return e ? e->device : VRLDeviceId{};
}

bool OXDeviceProperty::speakerUseSystemSetting() { return speakerManager->useSystemDefaultNow(); }
bool OXDeviceProperty::microphoneUseSystemSetting() { return microphoneManager->useSystemDefaultNow(); }

float OXDeviceProperty::getSpeakerVolume(const VRLDeviceId& s) { return speakerManager->getVolume(s); }
bool OXDeviceProperty::setSpeakerVolume(const VRLDeviceId& s, float v) { return speakerManager->setVolume(s, v); }
float OXDeviceProperty::getMicrophoneVolume(const VRLDeviceId& m) { return microphoneManager->getVolume(m); }
bool OXDeviceProperty::setMicrophoneVolume(const VRLDeviceId& m, float v) { return microphoneManager->setVolume(m, v); }

void OXDeviceProperty::onCameraStateChanged(std::shared_ptr<NativeCameraInfo> camera, bool open) {
    if (!camera || camera->device.id.empty()) return;
    std::lock_guard<std::mutex> lock(devStateMutx());
    deviceState()[camera->device.id] = open;
}

bool OXDeviceProperty::cameraInuse(std::shared_ptr<NativeCameraInfo> camera) {
    if (!camera || camera->device.id.empty()) return false;
    std::lock_guard<std::mutex> lock(devStateMutx());
    return openLocked(camera->device.id);
}

std::shared_ptr<NativeCameraInfo> OXDeviceProperty::getFreeCamera() {
    const auto list = cameraManager->getDeviceInfoList();
    std::lock_guard<std::mutex> lock(devStateMutx());
    for (const auto& c : list) {
        if (!openLocked(c->device.id)) return c;
    }
    return nullptr;
}

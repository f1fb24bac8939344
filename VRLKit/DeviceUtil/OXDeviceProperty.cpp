/*
 * Translates between the managers' entries and VRLDeviceId, and records which cameras are open.
 * List calls ask a manager for an unforced update and convert its snapshot; select calls pass an
 * entry down to the manager. Camera results also carry an open flag, looked up by id in one static
 * map that all objects of this class share. The map has its own lock, taken only after the camera
 * manager has answered, so a slow enumeration does not hold up state reports.
 */
#include "VRLKit/DeviceUtil/OXDeviceProperty.h"

#include "VRLSdwan/Utils/VRLMutex.h"

namespace {

// Camera unique id -> open. Entries are overwritten, never removed.
struct CameraStates {
    vrl::Mutex mutex;
    std::map<std::string, bool> open VRL_GUARDED_BY(mutex);
};
CameraStates& cameraStates() {
    // Built on first use, which C++ makes thread-safe, so it is ready whichever object asks first.
    static CameraStates s;
    return s;
}

bool openLocked(const std::string& id) VRL_REQUIRES(cameraStates().mutex) {
    // Uses find because operator[] would add an entry for each id merely asked about. An id
    // without an entry counts as closed.
    const auto it = cameraStates().open.find(id);
    return it != cameraStates().open.end() && it->second;
}

// The caller holds the lock, so a whole list can be converted against one state of the record.
// inUse is the state at that moment and does not follow later changes.
VRLDeviceId cameraId(const NativeCameraInfo& c) VRL_REQUIRES(cameraStates().mutex) {
    VRLDeviceId d;
    d.deviceName = c.device.deviceName;
    d.name = c.device.name;
    d.id = c.device.id;
    d.isSystemDefault = false;
    d.inUse = openLocked(c.device.id);
    return d;
}

// Works for a list of pointers to entries with a device member. Unlike cameraId, it copies device
// as the manager left it.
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
    // Unforced, so calls in quick succession share one enumeration.
    cameraManager->updateDeviceInfoList(false);
    const auto list = cameraManager->getDeviceInfoList();
    vrl::LockGuard lock(cameraStates().mutex);
    std::vector<VRLDeviceId> out;
    for (const auto& c : list) out.push_back(cameraId(*c));
    return out;
}

bool OXDeviceProperty::selectCamera(const VRLDeviceId& camera) {
    auto c = std::make_shared<NativeCameraInfo>();
    // The id is enough: the manager finds its own entry by it and stores the name from there. An
    // id that is not in the list leaves the stored choice as it was.
    c->device.id = camera.id;
    cameraManager->selectDevice(c);
    return true;
}

bool OXDeviceProperty::selectDefaultCamera() {
    // Takes the list as last loaded, without refreshing it, so an update has to come before; the
    // first entry is the default.
    const auto list = cameraManager->getDeviceInfoList();
    if (list.empty()) return false;
    cameraManager->selectDevice(list.front());
    return true;
}

VRLDeviceId OXDeviceProperty::getSelectedCamera() {
    const auto c = cameraManager->getSelectedDevice();
    // Nothing stored, or a stored camera that is not listed now, gives a default-constructed id.
    if (!c) return {};
    vrl::LockGuard lock(cameraStates().mutex);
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
    // Only the id is set; the default then takes the same path as an explicit choice.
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
    // Without an id there is no key; such cameras would all share the entry of the empty string.
    if (!camera || camera->device.id.empty()) return;
    vrl::LockGuard lock(cameraStates().mutex);
    // A flag and not a count: open, open, close leaves the camera closed.
    cameraStates().open[camera->device.id] = open;
}

bool OXDeviceProperty::cameraInuse(std::shared_ptr<NativeCameraInfo> camera) {
    if (!camera || camera->device.id.empty()) return false;
    vrl::LockGuard lock(cameraStates().mutex);
    return openLocked(camera->device.id);
}

std::shared_ptr<NativeCameraInfo> OXDeviceProperty::getFreeCamera() {
    const auto list = cameraManager->getDeviceInfoList();
    vrl::LockGuard lock(cameraStates().mutex);
    for (const auto& c : list) {
        // The first camera not recorded as open wins. It is not reserved: a second call returns
        // the same one until onCameraStateChanged reports it open.
        if (!openLocked(c->device.id)) return c;
    }
    return nullptr;
}

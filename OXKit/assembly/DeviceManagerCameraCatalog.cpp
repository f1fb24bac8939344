/*
 * Translates between the device manager's camera records and the ones FFmpeg capture uses. Cameras
 * going out are copied by toCaptureInfo; a camera coming back is matched by find, so the manager
 * is handed its own record and not capture's copy. Each call that needs the manager locks the weak
 * pointer anew, and once the manager is gone queries answer empty, null or false and changes are
 * dropped.
 */
#include "OXKit/assembly/DeviceManagerCameraCatalog.h"

#include "VRLKit/DeviceUtil/PermissionCheck.h"
#include "VRLKit/DeviceUtil/VRLDeviceManagerImpl.h"

DeviceManagerCameraCatalog::DeviceManagerCameraCatalog(std::weak_ptr<VRLDeviceManagerImpl> manager,
                                                       std::shared_ptr<FFmpegCameraInput> input)
    : m_manager(std::move(manager)), m_input(std::move(input)) {}

// The result is a separate snapshot, so later changes to the manager's record do not show in it.
// Null gives null, which lets callers pass on a missing free or selected camera unchecked.
std::shared_ptr<FFmpegCameraInfo> DeviceManagerCameraCatalog::toCaptureInfo(
    const std::shared_ptr<NativeCameraInfo>& camera) {
    if (!camera) return nullptr;
    auto info = std::make_shared<FFmpegCameraInfo>();
    info->index = camera->index;
    info->name = camera->device.name;
    // The device path travels as deviceName, and find compares the two again; changing this
    // mapping alone would break the match for cameras without an id.
    info->deviceName = camera->devicePath;
    info->uniqueId = camera->device.id;
    info->formats.reserve(camera->params.size());
    for (const NativeCameraSupportParam& p : camera->params) {
        FFmpegCameraFormat f;
        f.frameRate = p.fps;
        f.width = p.width;
        f.height = p.height;
        // The enumeration does not tell the pixel format: the decoder does.
        f.pixelFormat = -1;
        f.codecId = p.codec_id;
        info->formats.push_back(f);
    }
    return info;
}

std::shared_ptr<NativeCameraInfo> DeviceManagerCameraCatalog::find(const FFmpegCameraInfo& camera) const {
    auto m = m_manager.lock();
    if (!m) return nullptr;
    for (const auto& c : m->property().cameras()->getDeviceInfoList()) {
        if (!c) continue;
        // A non-empty id decides alone, even if the path or index has changed. Without one, path
        // and index must both match: "/dev/video2" with index 2 does not match a record at that
        // path with index 3.
        const bool same = camera.uniqueId.empty() ? c->devicePath == camera.deviceName && c->index == camera.index
                                                  : c->device.id == camera.uniqueId;
        if (same) return c;
    }
    return nullptr;
}

std::vector<std::shared_ptr<FFmpegCameraInfo>> DeviceManagerCameraCatalog::updateDeviceInfoList() {
    std::vector<std::shared_ptr<FFmpegCameraInfo>> out;
    auto m = m_manager.lock();
    if (!m) return out;
    auto cameras = m->property().cameras();
    // Asked for before the list is read, so the loop sees the refreshed devices. find requests no
    // such update and works on the list as it stands.
    cameras->updateDeviceInfoList(true);
    for (const auto& c : cameras->getDeviceInfoList())
        if (auto info = toCaptureInfo(c)) out.push_back(std::move(info));
    return out;
}

std::shared_ptr<FFmpegCameraInfo> DeviceManagerCameraCatalog::getFreeCamera() {
    auto m = m_manager.lock();
    return m ? toCaptureInfo(m->getFreeCamera()) : nullptr;
}

// With the manager gone, find gives null and the answer is false.
bool DeviceManagerCameraCatalog::cameraInuse(const FFmpegCameraInfo& camera) { return find(camera) != nullptr; }

int DeviceManagerCameraCatalog::hasCameraPermission(bool request) {
    // Does not go through the manager, so it still answers after the manager is gone.
    return PermissionCheck::hasCameraPermission(request);
}

void DeviceManagerCameraCatalog::selectDevice(const FFmpegCameraInfo& camera) {
    auto m = m_manager.lock();
    // find takes its own lock on the manager and can fail separately, so both results are checked
    // below. A camera that is no longer listed makes no selection call, and `m` keeps the manager
    // alive through the call.
    auto native = find(camera);
    if (m && native) m->property().cameras()->selectDevice(native);
}

std::shared_ptr<FFmpegCameraInfo> DeviceManagerCameraCatalog::getSelectedDevice() {
    auto m = m_manager.lock();
    return m ? toCaptureInfo(m->property().cameras()->getSelectedDevice()) : nullptr;
}

void DeviceManagerCameraCatalog::onCameraStateChanged(const FFmpegCameraInfo& camera, bool opened) {
    auto m = m_manager.lock();
    // Looked up again because the manager takes its own record type, which capture's copy cannot
    // stand in for.
    auto native = find(camera);
    if (m && native) m->onCameraStateChanged(native, opened);
}

void DeviceManagerCameraCatalog::virtualCameraChanged() {
    if (auto m = m_manager.lock()) m->virtualCameraChanged();
}

std::vector<VRLDeviceId> DeviceManagerCameraCatalog::getCameraList() {
    auto m = m_manager.lock();
    return m ? m->getCameraList() : std::vector<VRLDeviceId>{};
}

void DeviceManagerCameraCatalog::addDelegate(std::shared_ptr<VRLDeviceNotify> observer) {
    // Without a manager the observer is not stored anywhere, so it will get no notifications.
    if (auto m = m_manager.lock()) m->addDelegate(std::move(observer));
}

void DeviceManagerCameraCatalog::removeDelegate(std::shared_ptr<VRLDeviceNotify> observer) {
    if (auto m = m_manager.lock()) m->removeDelegate(std::move(observer));
}

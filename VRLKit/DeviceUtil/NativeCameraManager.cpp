/*
 * Keeps a throttled snapshot of the machine's cameras and resolves the stored choice against it.
 * An update enumerates into a fresh list, splits frame rate ranges into single-rate formats, sorts
 * them and swaps the result in under the lock. Readers get a copy of the vector, but its entries
 * are shared. Selecting and querying run initialize first and match by id, so a stored camera that
 * is absent from the snapshot reads as no selection.
 */
#include "VRLKit/DeviceUtil/NativeCameraManager.h"

#include <atomic>

#include "VRLKit/platform/linux/LinuxNativeDeviceManager.h"
#include "VRLSdwan/Utils/KitClock.h"
#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {
// The first camera enumeration of the process is logged in detail.
std::atomic<bool> gCamerasEnumerated{false};
}  // namespace

void linux_update_device_info_list(std::vector<std::shared_ptr<NativeCameraInfo>>& list, bool logDetail) {
    list.clear();
    LinuxNativeDeviceManager m;
    m.logDetail = logDetail;
    m.updateCameraList();
    for (const auto& c : m.cameras) {
        auto info = std::make_shared<NativeCameraInfo>();
        info->index = c.index;
        info->device.deviceName = c.name;
        info->device.name = c.name;
        info->device.id = c.id;
        info->devicePath = c.path;
        for (const auto& f : c.formats) {
            // Both ends count: a range of 28 to 30 gives 30, 29 and 28. The test against 0 stops
            // at 1 fps when minFps is zero or negative.
            for (int32_t fps = f.maxFps; fps >= f.minFps && fps > 0; --fps) {
                NativeCameraSupportParam p;
                p.fps = fps;
                p.width = f.width;
                p.height = f.height;
                info->params.push_back(p);
            }
        }
        list.push_back(std::move(info));
    }
    for (auto& c : list) sortDevideParamList(*c);
    if (logDetail) {
        for (const auto& c : list) VRL_LOGI("%s", c->testToString().c_str());
    } else {
        VRL_LOGI("get_camera_device: %d\n", static_cast<int>(list.size()));
    }
}

NativeCameraManager::NativeCameraManager(const std::string& dataDir) : config(dataDir) {}

void NativeCameraManager::initialize() {
    if (initialized.load()) return;
    updateDeviceInfoList(false);
    // Set after the update, so a thread that sees true does not overtake the first enumeration.
    initialized.store(true);
}

void NativeCameraManager::updateDeviceInfoList(bool force) {
    vrl::RecursiveLockGuard lock(mutex_);
    const int64_t now = vrl::KitClock::wallMs();
    // The unsigned cast makes a clock that was set back look like a huge gap: -5000 ms becomes
    // almost 2^64 and the list is refreshed at once. A gap of exactly 1000 ms still returns; 1001
    // refreshes.
    if (!force && static_cast<uint64_t>(now - lastUpdateMs) <= static_cast<uint64_t>(kThrottleMs)) return;
    lastUpdateMs = now;
    std::vector<std::shared_ptr<NativeCameraInfo>> fresh;
    linux_update_device_info_list(fresh, logDetail.load() || !gCamerasEnumerated.load());
    gCamerasEnumerated.store(true);
    devices.swap(fresh);
}

std::vector<std::shared_ptr<NativeCameraInfo>> NativeCameraManager::getDeviceInfoList() {
    vrl::RecursiveLockGuard lock(mutex_);
    return devices;
}

void NativeCameraManager::cleanDeviceInfoList() {
    vrl::RecursiveLockGuard lock(mutex_);
    // Lets the next unforced update through the throttle.
    lastUpdateMs = 0;
    devices.clear();
}

void NativeCameraManager::selectDevice(std::shared_ptr<NativeCameraInfo> camera) {
    initialize();
    vrl::RecursiveLockGuard lock(mutex_);
    if (!camera) return;
    for (const auto& e : devices) {
        if (e->device.id == camera->device.id) {
            // The name comes from the list entry, so a caller need only fill in the id.
            config.write_camera_set(e->device.name, e->device.id);
            return;
        }
    }
}

std::shared_ptr<NativeCameraInfo> NativeCameraManager::getSelectedDevice() {
    initialize();
    vrl::RecursiveLockGuard lock(mutex_);
    std::string name;
    std::string id;
    if (!config.read_camera_set(name, id) || id.empty()) return nullptr;
    for (const auto& e : devices) {
        if (e->device.id == id) return e;
    }
    return nullptr;
}

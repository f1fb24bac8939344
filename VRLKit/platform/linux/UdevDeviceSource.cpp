/*
 * Listens to a udev monitor limited to the video and sound subsystems and reports each device that
 * is added or removed. start() builds the monitor and gives its descriptor to the watch thread,
 * which runs drain() to empty the queue into the callback. stop() also serves as the cleanup of a
 * start() that failed halfway, so it copes with null pointers.
 */
#include "VRLKit/platform/linux/UdevDeviceSource.h"

#include <libudev.h>

#include <cstring>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"

namespace {
constexpr const char* kVideoSubsystem = "video4linux";
constexpr const char* kSoundSubsystem = "sound";
}  // namespace

UdevDeviceSource::~UdevDeviceSource() { stop(); }

bool UdevDeviceSource::start(Callback callback) {
    if (watch_.running()) return true;
    udev_ = udev_new();
    if (udev_ == nullptr) return false;
    // The "udev" group delivers an event after the udev daemon has processed its rules, unlike the
    // "kernel" group.
    monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
    // Both filters go in before receiving is enabled, so events of other subsystems are not queued
    // in between.
    if (monitor_ == nullptr ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor_, kVideoSubsystem, nullptr) < 0 ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor_, kSoundSubsystem, nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor_) < 0) {
        VRL_LOGW("device hot-plug events are not available here");
        stop();
        return false;
    }
    if (!watch_.start("DeviceHotplug", "device hot-plug watch", udev_monitor_get_fd(monitor_),
                      [this, callback = std::move(callback)] { drain(callback); })) {
        stop();
        return false;
    }
    return true;
}

void UdevDeviceSource::stop() {
    // The watch ends first because drain() reads from the monitor that is let go next.
    watch_.stop();
    if (monitor_ != nullptr) udev_monitor_unref(monitor_);
    monitor_ = nullptr;
    if (udev_ != nullptr) udev_unref(udev_);
    udev_ = nullptr;
}

void UdevDeviceSource::drain(const Callback& callback) {
    // The monitor's socket does not block: every queued device, then back to the wait.
    while (udev_device* dev = udev_monitor_receive_device(monitor_)) {
        const char* subsystem = udev_device_get_subsystem(dev);
        const char* action = udev_device_get_action(dev);
        // Other actions, such as "change" or "bind", do not alter which devices exist and are
        // passed over.
        const bool plug = action != nullptr && (std::strcmp(action, "add") == 0 || std::strcmp(action, "remove") == 0);
        if (plug && subsystem != nullptr) {
            DeviceEvent e;
            // The filter admits two subsystems, so what is not video is sound.
            e.kind = std::strcmp(subsystem, kVideoSubsystem) == 0 ? DeviceEventKind::video : DeviceEventKind::audio;
            callback(e);
        }
        udev_device_unref(dev);
    }
}

#include "VRLKit/platform/linux/UdevDeviceSource.h"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>

#include "VRLSdwan/Utils/VRLFNlog/VRLFNlog.h"
#include "VRLSdwan/Utils/VRLGuardedRun.h"

namespace {
constexpr const char* kVideoSubsystem = "video4linux";
constexpr const char* kSoundSubsystem = "sound";
}  // namespace

UdevDeviceSource::~UdevDeviceSource() { stop(); }

bool UdevDeviceSource::start(Callback callback) {
    if (thread_.joinable()) return true;
    udev_ = udev_new();
    if (udev_ == nullptr) return false;
    monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
    if (monitor_ == nullptr ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor_, kVideoSubsystem, nullptr) < 0 ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor_, kSoundSubsystem, nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor_) < 0) {
        VRL_LOGW("device hot-plug events are not available here");
        stop();
        return false;
    }
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        stop();
        return false;
    }
    thread_ = VRLThread("DeviceHotplug",
                        [this, callback] { vrl::runGuarded("device hot-plug watch", [&] { run(callback); }); });
    return true;
}

void UdevDeviceSource::stop() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
        thread_.join();
    }
    if (wakeFd_ >= 0) ::close(wakeFd_);
    wakeFd_ = -1;
    if (monitor_ != nullptr) udev_monitor_unref(monitor_);
    monitor_ = nullptr;
    if (udev_ != nullptr) udev_unref(udev_);
    udev_ = nullptr;
}

void UdevDeviceSource::run(Callback callback) {
    pollfd fds[2] = {{udev_monitor_get_fd(monitor_), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0) return;
        udev_device* dev = udev_monitor_receive_device(monitor_);
        if (dev == nullptr) continue;
        const char* subsystem = udev_device_get_subsystem(dev);
        const char* action = udev_device_get_action(dev);
        const bool plug = action != nullptr && (std::strcmp(action, "add") == 0 || std::strcmp(action, "remove") == 0);
        if (plug && subsystem != nullptr) {
            DeviceEvent e;
            e.kind = std::strcmp(subsystem, kVideoSubsystem) == 0 ? DeviceEventKind::video : DeviceEventKind::audio;
            callback(e);
        }
        udev_device_unref(dev);
    }
}

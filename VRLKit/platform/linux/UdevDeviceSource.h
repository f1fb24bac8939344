#pragma once
// Camera (video4linux) and sound-card hot-plug from the kernel's device
// events, through libudev, on a thread of its own.

#include "VRLKit/platform/linux/DeviceEventSource.h"
#include "VRLKit/platform/linux/FdWatchThread.h"

struct udev;
struct udev_monitor;

class UdevDeviceSource final : public DeviceEventSource {
public:
    UdevDeviceSource() = default;
    ~UdevDeviceSource() override;
    bool start(Callback callback) override;
    void stop() override;

private:
    void drain(const Callback& callback);

    udev* udev_ = nullptr;
    udev_monitor* monitor_ = nullptr;
    FdWatchThread watch_;
};

#pragma once
// Camera (video4linux) and sound-card hot-plug from the kernel's device
// events, through libudev, on a thread of its own.

#include <atomic>

#include "VRLKit/platform/linux/DeviceEventSource.h"
#include "VRLSdwan/Utils/VRLThread.h"

struct udev;
struct udev_monitor;

class UdevDeviceSource final : public DeviceEventSource {
public:
    UdevDeviceSource() = default;
    ~UdevDeviceSource() override;
    bool start(Callback callback) override;
    void stop() override;

private:
    void run(Callback callback);

    udev* udev_ = nullptr;
    udev_monitor* monitor_ = nullptr;
    int wakeFd_ = -1;
    VRLThread thread_;
};
